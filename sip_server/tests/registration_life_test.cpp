// A registration over a day of a phone's life, on the test clock: what the
// registrar grants, 423, failures in a row and Retry-After, keep-alives
// behind a NAT. The registrar is a raw UDP peer on loopback.
#include <gtest/gtest.h>
#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>
#include <functional>

#include "sip_server/sip_server.h"
#include "sip_server/testing/user_agent_fixture.h"
#include "sip_server/wake_timer.h"

namespace k2v::sip_server {
namespace {

using namespace testing;
using k2v::testing::WaitUntil;

struct ReadRequest {
  std::string request, call_id, cseq;
};

// The next REGISTER the registrar receives (empty when none comes in time).
ReadRequest ReadRegister(k2v::testing::UdpPeer& peer, int timeout_ms = 5000) {
  ReadRequest r;
  r.request = peer.Receive(timeout_ms);
  r.call_id = Header(r.request, "Call-ID");
  r.cseq = Header(r.request, "CSeq");
  return r;
}

class RegistrationLifeTest : public UserAgentTest {
 protected:
  std::shared_ptr<SIPAccount> Alice() { return server->SipAccountByIndex(1); }

  // Answers the REGISTER in `r` and waits until the answer was handled.
  void Answer(const ReadRequest& r, const std::string& status, const std::string& extra = "") {
    const int64_t registered = Alice()->TimeRegistered;
    const uint32_t failures = Alice()->RegisterFailures;
    peer.SendTo(sip_port, Respond(r.request, status, extra));
    if (status.starts_with("200")) {
      ASSERT_TRUE(WaitUntil([&] { return Alice()->TimeRegistered != registered; }, 5s));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Alice()->RegisterFailures != failures; }, 5s));
    }
  }

  // Moves the test clock to the account's next registration and runs a
  // pass; returns the REGISTER it sent.
  ReadRequest NextRegister() {
    now = SIPServer::RegistrationDue(*Alice());
    server->SchedulerPass(now);
    return ReadRegister(peer);
  }
};

TEST_F(RegistrationLifeTest, RefreshesBeforeTheGrantRunsOutWithOneCallId) {
  Start();
  AddAccount(1, "alice", peer.port(), /*interval=*/3600);
  server->SchedulerPass(now);
  auto first = ReadRegister(peer);
  EXPECT_EQ(Header(first.request, "Expires"), "3600");
  const std::string ours = "sip:alice@127.0.0.1:" + std::to_string(sip_port);
  EXPECT_EQ(Header(first.request, "Contact"), "<" + ours + ">");

  // The registrar lists every binding; ours got 60 s, whatever the header says.
  Answer(first, "200 OK",
         "Contact: <sip:alice@192.0.2.9:5060>;expires=3000\r\nContact: <" + ours +
             ">;expires=60\r\nExpires: 3000\r\n");
  EXPECT_EQ(Alice()->GrantedExpires, 60u);
  const int64_t registered = Alice()->TimeRegistered;
  EXPECT_EQ(SIPServer::RegistrationDue(*Alice()), registered + 30'000);
  now = registered + 29'000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(200), "");

  // Refreshes keep the Call-ID and raise the CSeq (RFC 3261 10.2.4).
  auto refresh = NextRegister();
  EXPECT_EQ(refresh.call_id, first.call_id);
  EXPECT_GT(std::stoul(refresh.cseq), std::stoul(first.cseq));
  // Only the Expires header this time: long grants are refreshed ten
  // minutes before their end.
  Answer(refresh, "200 OK", "Expires: 1800\r\n");
  EXPECT_EQ(SIPServer::RegistrationDue(*Alice()), Alice()->TimeRegistered + 1'200'000);

  // 423: asked again at once with the registrar's minimum, same Call-ID.
  auto next = NextRegister();
  peer.SendTo(sip_port, Respond(next.request, "423 Interval Too Brief", "Min-Expires: 7200\r\n"));
  auto raised = ReadRegister(peer);
  EXPECT_EQ(raised.call_id, first.call_id);
  EXPECT_EQ(Header(raised.request, "Expires"), "7200");
  Answer(raised, "200 OK", "Contact: <" + ours + ">;expires=7200\r\n");
  // Granted more than the interval asks for: the interval decides.
  EXPECT_EQ(SIPServer::RegistrationDue(*Alice()), Alice()->TimeRegistered + 3'600'000);

  // Two hours in suspend: the refresh is overdue and goes at the first pass.
  now += 7'200'000;
  server->SchedulerPass(now);
  EXPECT_EQ(ReadRegister(peer).call_id, first.call_id);
}

// Failures in a row back off from 10 s to half an hour; a Retry-After holds
// longer; a success or the dialer's Register starts again from 10 s.
TEST_F(RegistrationLifeTest, FailuresBackOffOnTheTestClock) {
  Start();
  AddAccount(1, "alice", peer.port(), /*interval=*/3600);
  server->SchedulerPass(now);
  auto r = ReadRegister(peer);
  std::vector<int64_t> gaps;
  for (int i = 0; i < 10; ++i) {
    Answer(r, "403 Forbidden");
    gaps.push_back((SIPServer::RegistrationDue(*Alice()) - Alice()->TimeRegisterFailed) / 1000);
    if (i == 0) {
      // Not a moment before.
      now = SIPServer::RegistrationDue(*Alice()) - 1;
      server->SchedulerPass(now);
      EXPECT_EQ(peer.Receive(200), "");
    }
    r = NextRegister();
    ASSERT_FALSE(r.request.empty()) << "attempt " << i + 2;
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800}));

  // The registrar's own wish, beyond the back-off.
  Answer(r, "503 Service Unavailable", "Retry-After: 7200\r\n");
  EXPECT_EQ(SIPServer::RegistrationDue(*Alice()), Alice()->TimeRegisterFailed + 7'200'000);

  // The dialer's Register goes at once and starts the back-off over.
  server->ResetRegisterBackoff(*Alice());
  server->Register(1, nullptr);
  Answer(ReadRegister(peer), "403 Forbidden");
  EXPECT_EQ(SIPServer::RegistrationDue(*Alice()), Alice()->TimeRegisterFailed + 10'000);

  // So does a success.
  Answer(NextRegister(), "200 OK");
  EXPECT_EQ(Alice()->RegisterFailures, 0u);
  now = Alice()->TimeRegistered + 3'600'000;
  Answer(NextRegister(), "480 Temporarily Unavailable");
  EXPECT_EQ(SIPServer::RegistrationDue(*Alice()), Alice()->TimeRegisterFailed + 10'000);
}

// Moving an account to another registrar port takes its binding back first,
// on the registration's Call-ID, and the new registrar hears from it only
// once the old one has answered that, or a second has passed. The removal
// tells the dialer nothing: register_status comes from the new
// registration alone.
TEST_F(RegistrationLifeTest, ANewServerIsRegisteredOnceTheOldBindingIsRemoved) {
  Start();
  k2v::testing::UdpPeer second;
  const std::string ours = "sip:alice@127.0.0.1:" + std::to_string(sip_port);
  const std::string challenge = "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n";
  struct Case {
    const char* name;
    // Answers the removal in `r` at registrar `old`; the new REGISTER is
    // then due without moving the clock, unless the case runs it out.
    std::function<void(k2v::testing::UdpPeer& old, const ReadRequest& r)> answer;
  };
  const Case cases[] = {
      {"200", [&](auto& old, const ReadRequest& r) { old.SendTo(sip_port, Respond(r.request, "200 OK")); }},
      {"challenged, then 200",
       [&](auto& old, const ReadRequest& r) {
         old.SendTo(sip_port, Respond(r.request, "401 Unauthorized", challenge));
         auto again = ReadRegister(old);
         EXPECT_EQ(again.call_id, r.call_id);
         EXPECT_EQ(Header(again.request, "Expires"), "0");
         EXPECT_NE(Header(again.request, "Authorization").find("username=\"alice\""), std::string::npos)
             << again.request;
         old.SendTo(sip_port, Respond(again.request, "200 OK"));
       }},
      {"refused",
       [&](auto& old, const ReadRequest& r) { old.SendTo(sip_port, Respond(r.request, "403 Forbidden")); }},
      {"unanswered for a second, the dialer asking meanwhile",
       [&](auto& old, const ReadRequest&) {
         const int64_t sent = now;
         server->Register(1, nullptr);  // held, not sent
         now = sent + SIPServer::kUnregisterWaitMs - 1;
         server->SchedulerPass(now);
         while (!old.Receive(100).empty()) {  // the removal's repetitions
         }
         now = sent + SIPServer::kUnregisterWaitMs;
       }},
  };
  // Registered at `peer` first; every case moves alice to the other one.
  k2v::testing::UdpPeer* from = &peer;
  k2v::testing::UdpPeer* to = &second;
  AddAccount(1, "alice", from->port(), /*interval=*/3600);
  server->SchedulerPass(now);
  ReadRequest registration = ReadRegister(*from);
  Answer(registration, "200 OK");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = signals->Count();
    AddAccount(1, "alice", to->port(), /*interval=*/3600);
    auto removal = ReadRegister(*from);
    EXPECT_EQ(removal.call_id, registration.call_id);
    EXPECT_GT(std::stoull(removal.cseq), std::stoull(registration.cseq));
    EXPECT_EQ(Header(removal.request, "Expires"), "0");
    EXPECT_EQ(Header(removal.request, "Contact"), "<" + ours + ">;expires=0");
    server->SchedulerPass(now);
    EXPECT_EQ(to->Receive(200), "") << "the new registrar was registered before the removal ended";

    c.answer(*from, removal);
    server->SchedulerPass(now);
    registration = ReadRegister(*to);
    ASSERT_FALSE(registration.request.empty()) << "the new registrar was not registered";
    EXPECT_NE(registration.call_id, removal.call_id);
    EXPECT_EQ(Header(registration.request, "Expires"), "3600");
    EXPECT_EQ(to->Receive(200), "") << "registered twice";
    const int64_t registered = Alice()->TimeRegistered;
    to->SendTo(sip_port, Respond(registration.request, "200 OK"));
    ASSERT_TRUE(WaitUntil([&] { return Alice()->TimeRegistered != registered; }, 5s));

    std::vector<std::string> statuses;
    ASSERT_TRUE(WaitUntil(
        [&] {
          statuses.clear();
          const auto all = signals->All();
          for (size_t i = mark; i < all.size(); ++i) {
            if (all[i].member == "register_status" && all[i].args[0] == "1")
              statuses.push_back(all[i].args[1]);
            EXPECT_NE(all[i].member, "call_event") << all[i].args[1];
          }
          return !statuses.empty() && statuses.back() == "5";
        },
        5s));
    EXPECT_EQ(statuses, (std::vector<std::string>{"2", "5"}));
    // The removal given up on is not repeated any more.
    now += 10'000;
    server->SchedulerPass(now);
    EXPECT_EQ(from->Receive(200), "");
    std::swap(from, to);
  }
}

// New settings that bind the same Contact at the same registrar (a new
// password, another interval) refresh that binding: no removal, the same
// Call-ID.
TEST_F(RegistrationLifeTest, TheSameBindingIsRefreshedNotRemoved) {
  Start();
  AddAccount(1, "alice", peer.port(), /*interval=*/3600);
  server->SchedulerPass(now);
  auto first = ReadRegister(peer);
  Answer(first, "200 OK");
  AddAccount(1, "alice", peer.port(), /*interval=*/600);
  server->SchedulerPass(now);
  auto refresh = ReadRegister(peer);
  EXPECT_EQ(Header(refresh.request, "Expires"), "3600") << refresh.request;
  EXPECT_EQ(refresh.call_id, first.call_id);
  EXPECT_GT(std::stoull(refresh.cseq), std::stoull(first.cseq));
}

// Behind a NAT an idle registration sends a double CRLF to its registrar
// whenever nothing else went there for the keep-alive interval; without a
// NAT it sends nothing.
TEST_F(RegistrationLifeTest, KeepAlivesOnlyBehindNatAndOnlyInSilence) {
  Start();
  AddAccount(1, "alice", peer.port(), /*interval=*/3600);
  const auto minute = [&](const std::string& via_params) {
    server->Register(1, nullptr);
    auto r = ReadRegister(peer);
    std::string answer = Respond(r.request, "200 OK");
    const std::string via = Header(r.request, "Via");
    answer.replace(answer.find(via), via.size(), via + via_params);
    const size_t registrations = log->Count("registered account: alice");
    peer.SendTo(sip_port, answer);
    EXPECT_TRUE(WaitUntil([&] { return log->Count("registered account: alice") > registrations; }, 5s));
    // Our Contact may move to the public address at once: that REGISTER is
    // answered like the first.
    if (log->Count("registering again from our address") > 0) {
      auto again = ReadRegister(peer);
      peer.SendTo(sip_port, Respond(again.request, "200 OK"));
      EXPECT_TRUE(WaitUntil([&] { return log->Count("registered account: alice") > registrations + 1; }, 5s));
      // Repetitions sent before the answer came are not keep-alives.
      while (!peer.Receive(100).empty()) {
      }
    }
    std::string received;
    for (int second = 1; second <= 60; ++second) {
      now += 1000;
      server->SchedulerPass(now);
      received += peer.Receive(20);
    }
    return received;
  };
  EXPECT_EQ(minute(";received=127.0.0.1;rport=" + std::to_string(sip_port)), "") << "no NAT";
  EXPECT_EQ(minute(";received=198.51.100.7;rport=40000"), "\r\n\r\n\r\n\r\n") << "NAT: at 25 and 50 s";
}

// The scheduler's sleep ends at its deadline, on a wake, and when the wall
// clock is set (which needs CAP_SYS_TIME: the suite runs as root).
TEST(WakeTimerTest, EndsOnDeadlineWakeAndWallClockChange) {
  WakeTimer timer;
  ASSERT_TRUE(timer.Valid());
  EXPECT_EQ(timer.Sleep(20), WakeTimer::Reason::kDeadline);
  EXPECT_EQ(timer.Sleep(0), WakeTimer::Reason::kDeadline);
  timer.Wake();
  EXPECT_EQ(timer.Sleep(WakeTimer::kNever), WakeTimer::Reason::kWoken);

  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set to what it reads: a jump of nothing still counts as setting it.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_settime(CLOCK_REALTIME, &wall);
  });
  timespec probe{};
  clock_gettime(CLOCK_REALTIME, &probe);
  const bool may_set = clock_settime(CLOCK_REALTIME, &probe) == 0;
  timer.Wake();  // the probe above set the clock too; start from a clean state
  timer.Sleep(WakeTimer::kNever);
  if (!may_set) {
    setter.join();
    GTEST_SKIP() << "setting the wall clock needs CAP_SYS_TIME";
  }
  EXPECT_EQ(timer.Sleep(WakeTimer::kNever), WakeTimer::Reason::kClockChanged);
  setter.join();
}

}  // namespace
}  // namespace k2v::sip_server
