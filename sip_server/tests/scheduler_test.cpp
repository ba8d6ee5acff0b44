// The scheduler's timing decisions and the local ringback of outgoing calls,
// on a server without network or bus: when the next pass is due, that a wake
// ends the sleep, and which status updates start and stop the ringback file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "sip_server/sip_server.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::sip_server {
namespace {

using CaptureWriter = xlog::testing::CaptureWriter;

constexpr int64_t T = 1'700'000'000'000;

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "k2v-sched-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ringback = (dir / "ring.raw").string();
    std::ofstream(ringback, std::ios::binary) << std::string(1600, '\x01');
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A server whose clock reads `now` and counts its reads.
  std::unique_ptr<SIPServer> NewServer() {
    auto server = SIPServer::New(1);
    server->log = xlog::Xlog(log);
    server->log.SetPrefix("[SIPServer-%d] ", 1);
    server->RTPServer->log = xlog::Xlog(log);
    server->RTPServer->log.SetPrefix("[RTPServer-%d] ", 2);
    server->clock = [this] {
      ++clock_reads;
      return now.load();
    };
    return server;
  }

  std::shared_ptr<SIPAccount> Account(int64_t interval, int64_t registered, int64_t attempt,
                                      const std::string& server_address = "127.0.0.1") {
    auto account = std::make_shared<SIPAccount>();
    account->Index = 1;
    account->Name = "alice";
    account->Domain = "example.test";
    account->ServerAddress = server_address;
    account->ServerPort = 5060;
    account->RegisterInterval = interval;
    account->TimeRegistered = registered;
    account->TimeRegisterAttempt = attempt;
    return account;
  }

  std::shared_ptr<SIPDialog> Dialog(SIPServer& server, const std::string& call_id, bool outbound, bool call) {
    SIPPacket message;
    message.CallId = call_id;
    return server.CreateDialog(kNoAccount, message, outbound, false, call);
  }

  std::filesystem::path dir;
  std::string ringback;
  std::atomic<int64_t> now{T};
  std::atomic<int> clock_reads{0};
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
};

// With nothing due, no pass is planned at all (the scheduler sleeps until
// woken), and a far deadline is slept towards however far it is.
TEST_F(SchedulerTest, NextPassComesWhenTheNextThingIsDue) {
  constexpr int64_t kNoPass = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::function<void(SIPServer&)> prepare;
    int64_t next;  // after T
  };
  const Case cases[] = {
      {"nothing to do: no pass at all", [](SIPServer&) {}, kNoPass},
      {"registration refresh", [this](SIPServer& s) { s.StoreAccount(Account(60, T - 59'700, T - 59'700)); },
       300},
      {"retry after a failed attempt",
       [this](SIPServer& s) {
         auto account = Account(60, 0, T - 9'750);
         account->RegisterFailures = 1;
         account->TimeRegisterFailed = T - 9'750;
         s.StoreAccount(account);
       },
       250},
      {"attempt awaiting its answer: the transaction's time-out comes first",
       [this](SIPServer& s) { s.StoreAccount(Account(60, T - 60'000, T - 1'000)); }, 41'000},
      {"granted less than the interval: refreshed at half of it",
       [this](SIPServer& s) {
         auto account = Account(3600, T - 20'000, T - 20'000);
         account->GrantedExpires = 60;
         s.StoreAccount(account);
       },
       10'000},
      {"refresh far off: however far", [this](SIPServer& s) { s.StoreAccount(Account(3600, T, T)); },
       3'600'000},
      {"due within a tick: still a tick away",
       [this](SIPServer& s) { s.StoreAccount(Account(60, T - 59'950, T - 59'950)); }, 100},
      {"no interval: never", [this](SIPServer& s) { s.StoreAccount(Account(0, 0, T - 9'900)); }, kNoPass},
      {"no server address: never", [this](SIPServer& s) { s.StoreAccount(Account(60, 0, T - 9'900, "")); },
       kNoPass},
      {"dialog removal: the first pass after its time",
       [this](SIPServer& s) { Dialog(s, "d-1", true, true)->delete_after = T + 400; }, 401},
      {"earliest of several",
       [this](SIPServer& s) {
         s.StoreAccount(Account(60, T - 59'700, T - 59'700));
         Dialog(s, "d-2", false, true)->delete_after = T + 200;
       },
       201},
      {"file stream: the feeding pace",
       [this](SIPServer& s) {
         s.StoreAccount(Account(60, T - 59'700, T - 59'700));
         ASSERT_TRUE(s.RTPServer->StreamFileStart(ringback, false));
       },
       100},
      // Due now but the REGISTER cannot be written (no socket): the attempt
      // counts, the next one is 10 s later.
      {"registration attempted at this pass", [this](SIPServer& s) { s.StoreAccount(Account(60, 0, 0)); },
       10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = T;
    auto server = NewServer();
    c.prepare(*server);
    EXPECT_EQ(server->SchedulerPass(T), c.next == kNoPass ? kNoPass : T + c.next);
  }
  EXPECT_EQ(log->Count("SchedulerRun - register sip account index: 1"), 1u);

  // The attempt that could not be written is repeated 10 s later, not sooner.
  auto server = NewServer();
  server->StoreAccount(Account(60, 0, 0));
  int64_t at = T;
  while (at < T + 10'000) at = server->SchedulerPass(now = at);
  EXPECT_EQ(at, T + 10'000);
  EXPECT_EQ(log->Count("SchedulerRun - register sip account index: 1"), 2u);
  server->SchedulerPass(now = at);
  EXPECT_EQ(log->Count("SchedulerRun - register sip account index: 1"), 3u);
}

TEST_F(SchedulerTest, WakesEndTheSleep) {
  // With nothing due the scheduler sleeps without end: only wakes bring it
  // back (an idle phone must not wake to look).
  auto server = NewServer();
  std::thread scheduler([&] { server->SchedulerRun(); });
  ASSERT_TRUE(WaitUntil([&] { return clock_reads >= 1; }));  // the first pass, then the endless sleep

  // A dialog's removal is scheduled: a pass plans it.
  Dialog(*server, "d-9", true, true);
  int passes = clock_reads;
  ASSERT_TRUE(server->ScheduleDestroyDialog("d-9"));
  ASSERT_TRUE(WaitUntil([&] { return clock_reads > passes; }));

  // A file stream starts: it is fed at once and then every tick.
  ASSERT_TRUE(server->RTPServer->StreamFileStart(ringback, false));
  ASSERT_TRUE(WaitUntil([&] { return server->RTPServer->PlaybackChannel()->Size() >= 1600; }));
  server->RTPServer->StreamFileStop(false);
  passes = clock_reads;
  ASSERT_TRUE(WaitUntil([&] { return clock_reads > passes; }));  // the long sleep again

  server->Exit();
  ASSERT_TRUE(WaitUntil([&] { return log->Has("INFO [SIPServer-1] SchedulerRun exiting "); }));
  scheduler.join();

  // A stored account is registered at once.
  auto second = NewServer();
  clock_reads = 0;
  std::thread second_scheduler([&] { second->SchedulerRun(); });
  ASSERT_TRUE(WaitUntil([&] { return clock_reads >= 1; }));
  second->StoreAccount(Account(60, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return log->Has("SchedulerRun - register sip account index: 1"); }));
  second->Exit();
  second_scheduler.join();
}

TEST_F(SchedulerTest, RingbackFollowsTheStatusOfAnOutgoingCall) {
  auto server = NewServer();
  auto& engine = *server->RTPServer;
  auto starts = [&] { return log->Count("StreamFileStart - outbound: false, file: " + ringback); };
  auto stops = [&] { return log->Count("StreamFileStop - closing inbound file"); };

  // Without a ringback file nothing is opened.
  auto silent = Dialog(*server, "out-0", true, true);
  server->UpdateCallStatus(*silent, Status::kRinging);
  EXPECT_EQ(starts(), 0u);

  engine.SetRingback(ringback, std::make_shared<const std::string>(1600, '\x01'));
  auto call = Dialog(*server, "out-1", true, true);
  server->UpdateCallStatus(*call, Status::kInviting);
  EXPECT_EQ(starts(), 0u);
  server->UpdateCallStatus(*call, Status::kRinging);  // 180 Ringing
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(engine.LocalRingback);
  EXPECT_TRUE(engine.FileStreamActive());
  server->UpdateCallStatus(*call, Status::kProgress);  // a 183 after the 180: refused, the tone starts afresh
  EXPECT_EQ(starts(), 2u);
  server->UpdateCallStatus(*call, Status::kAnswered);  // answered
  EXPECT_FALSE(engine.LocalRingback);
  EXPECT_FALSE(engine.FileStreamActive());
  EXPECT_EQ(stops(), 1u);
  server->UpdateCallStatus(*call, Status::kEnded);
  EXPECT_EQ(stops(), 1u);

  // A call that fails while ringing stops it too.
  auto failed = Dialog(*server, "out-2", true, true);
  server->UpdateCallStatus(*failed, Status::kRinging);
  server->UpdateCallStatus(*failed, Status::kEnded);
  EXPECT_FALSE(engine.FileStreamActive());
  EXPECT_EQ(stops(), 2u);

  // Incoming calls and registrations never ring locally.
  server->UpdateCallStatus(*Dialog(*server, "in-1", false, true), Status::kRinging);
  server->UpdateCallStatus(*Dialog(*server, "reg-1", true, false), Status::kRinging);
  EXPECT_EQ(starts(), 3u);
  EXPECT_FALSE(engine.FileStreamActive());

  // The tone was read when it was set: the ringing opens no file, so one
  // gone from the disk since (or replaced by a FIFO) still rings.
  std::filesystem::remove(ringback);
  auto gone = Dialog(*server, "out-3", true, true);
  server->UpdateCallStatus(*gone, Status::kRinging);
  EXPECT_TRUE(engine.LocalRingback);
  EXPECT_TRUE(engine.FileStreamActive());
  EXPECT_EQ(starts(), 4u);
  EXPECT_FALSE(log->Has("StreamFileStart - error opening file"));
  server->UpdateCallStatus(*gone, Status::kAnswered);
  EXPECT_EQ(stops(), 3u);

  // Turned off: nothing starts.
  engine.SetRingback("", nullptr);
  server->UpdateCallStatus(*Dialog(*server, "out-4", true, true), Status::kRinging);
  EXPECT_EQ(starts(), 4u);
  EXPECT_FALSE(engine.LocalRingback);
}

}  // namespace
}  // namespace k2v::sip_server
