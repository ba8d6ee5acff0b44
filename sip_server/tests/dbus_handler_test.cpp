// The bus service inside one process: signals on the wire, opening, closing
// and the calls it makes to the dialer, against a real dbus-daemon.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "sip_server/sip_server.h"
#include "sip_server/testing/server_fixture.h"
#include "tests/harness/bus.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::sip_server {
namespace {

using namespace std::chrono_literals;
using k2v::testing::PrivateBus;
using k2v::testing::SignalRecorder;

using CaptureWriter = xlog::testing::CaptureWriter;

class DbusHandlerTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    StartBus();
    ConnectClient(/*record_signals=*/true);
    server = NewServer();
  }
};

TEST_F(DbusHandlerTest, EverySignalCarriesItsWireTypes) {
  ASSERT_TRUE(server->DbusOpen());
  server->SendSignalReady();
  server->SendSignalNetworkReady();
  server->SendSignalExit();
  server->SendSignalRegisterStatus(3, Status::kRegistered);
  server->SendSignalCallStatus(255, Status::kAnswered, true, 12345678901234ull);
  server->SendSignalSipResponse(1, 7, "abc@host", 0, 486, "Busy Here");
  server->SendSignalCallEvent(2, "call_ringing", "alice", "Alice A", "bob", "", false, 9);
  server->SendSignalDtmfReceived(9, "#");
  server->SendSignalVMWaiting(4, "alice", "sip:*97@example.test", true, 2, 8, 1, 0);
  server->SendSignalRemoteKeepalive(255, "proxy", "10.0.0.1", -1, 1765780000000);
  server->SendSignalAudioFrame(65535, false);
  server->SendSignalRecordingSaved("abc@host", "/tmp/rec/1_rx.wav", 16000);

  struct Expected {
    const char* interface;
    const char* member;
    const char* signature;
    std::vector<std::string> args;
  };
  const Expected expected[] = {
      {"com.velmora.k2v.sip_server", "ready", "", {}},
      {"com.velmora.k2v.sip_server", "network_ready", "", {}},
      {"com.velmora.k2v.sip_server", "exiting", "", {}},
      {"com.velmora.k2v.sip_server", "register_status", "yy", {"3", "5"}},
      {"com.velmora.k2v.sip_server", "call_status", "yybt", {"255", "17", "true", "12345678901234"}},
      {"com.velmora.k2v.sip_server",
       "sip_response",
       "ytsyqs",
       {"1", "7", "abc@host", "0", "486", "Busy Here"}},
      {"com.velmora.k2v.sip_server",
       "call_event",
       "ysssssbt",
       {"2", "call_ringing", "alice", "Alice A", "bob", "", "false", "9"}},
      {"com.velmora.k2v.sip_server", "dtmf_received", "ts", {"9", "#"}},
      {"com.velmora.k2v.sip_server",
       "vm_waiting",
       "yssbuuuu",
       {"4", "alice", "sip:*97@example.test", "true", "2", "8", "1", "0"}},
      {"com.velmora.k2v.sip_server",
       "keepalive",
       "ybssxx",
       {"255", "true", "proxy", "10.0.0.1", "-1", "1765780000000"}},
      {"com.velmora.k2v.rtp_server", "audio_frame_stat", "qb", {"65535", "false"}},
      {"com.velmora.k2v.rtp_server", "recording_saved", "sst", {"abc@host", "/tmp/rec/1_rx.wav", "16000"}},
  };
  ASSERT_TRUE(k2v::testing::WaitUntil([&] { return signals->Count() >= std::size(expected); }, 10s));
  auto received = signals->All();
  ASSERT_EQ(received.size(), std::size(expected));
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].interface, expected[i].interface) << i;
    EXPECT_EQ(received[i].member, expected[i].member) << i;
    EXPECT_EQ(received[i].signature, expected[i].signature) << expected[i].member;
    EXPECT_EQ(received[i].args, expected[i].args) << expected[i].member;
  }
  EXPECT_TRUE(log->Has("DEBUG [SIPServer-1] SendSignalExit - sending exit signal"));
}

TEST_F(DbusHandlerTest, EmissionFailsBeforeOpenAndAfterClose) {
  EXPECT_FALSE(server->DbusEmit("com.velmora.k2v.sip_server.ready"));
  EXPECT_TRUE(log->Has("ERROR [SIPServer-1] DbusEmit - bus closed"));
  server->ActivateUI();
  EXPECT_TRUE(log->Has("ERROR [SIPServer-1] ActivateUI - no session bus"));

  ASSERT_TRUE(server->DbusOpen());
  EXPECT_TRUE(server->DbusEmit("com.velmora.k2v.sip_server.ready"));
  server->DbusClose();
  server->DbusClose();
  EXPECT_EQ(log->Count("DEBUG [SIPServer-1] DbusClose - closing dbus interface"), 1u);
  EXPECT_FALSE(server->DbusEmit("com.velmora.k2v.sip_server.ready"));
  EXPECT_TRUE(log->Has("ERROR [SIPServer-1] DbusEmit - signal error: "));
}

TEST_F(DbusHandlerTest, OpenFailures) {
  ASSERT_TRUE(server->DbusOpen());
  auto second = NewServer();
  EXPECT_FALSE(second->DbusOpen());
  EXPECT_TRUE(log->Has("ERROR [SIPServer-1] DbusOpen - dbus name already taken"));

  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto third = NewServer();
  EXPECT_FALSE(third->DbusOpen());
  EXPECT_TRUE(log->Has("ERROR [SIPServer-1] DbusOpen - could not open session bus: "));
}

TEST_F(DbusHandlerTest, ActivateUINeverWaitsForTheDialer) {
  ASSERT_TRUE(server->DbusOpen());
  // No dialer on the bus: the error comes back as the reply.
  server->ActivateUI();
  EXPECT_TRUE(k2v::testing::WaitUntil(
      [&] {
        return log->Has(
            "ERROR [SIPServer-1] ActivateUI - call error: org.freedesktop.DBus.Error.ServiceUnknown");
      },
      10s));

  k2v::testing::DialerStandIn dialer(bus->address(), std::nullopt);
  // Asks again and again until raise `n` reached the dialer: each ask while
  // one is in flight must be a no-op.
  auto raise_until = [&](size_t n) {
    return k2v::testing::WaitUntil(
        [&] {
          server->ActivateUI();
          return dialer.Raised() == n;
        },
        10s);
  };
  server->ui_activation_timeout = 10min;  // the test decides when the dialer answers
  server->ActivateUI();
  ASSERT_TRUE(k2v::testing::WaitUntil([&] { return dialer.Raised() == 1; }, 10s));
  // While the dialer sits on the call, the connection serves everyone else:
  // a second raise is not sent (the signal after it arrives, the raise does
  // not), signals go out and methods are answered.
  server->ActivateUI();
  ASSERT_TRUE(server->DbusEmit("com.velmora.k2v.sip_server.ready"));
  ASSERT_TRUE(dialer.signals->WaitFor("ready", 10s));
  EXPECT_EQ(dialer.Raised(), 1u);
  auto proxy = sdbus::createProxy(*client, "com.velmora.k2v", "/");
  bool pong = false;
  proxy->callMethod("Ping").onInterface("com.velmora.k2v.sip_server").withTimeout(10s).storeResultsTo(pong);
  EXPECT_TRUE(pong);

  // A late answer ends the raise; the next one goes out.
  dialer.Answer(0);
  EXPECT_TRUE(raise_until(2));
  EXPECT_EQ(log->Count("ActivateUI - call error"), 1u);

  // A dialer that never answers: the raise times out, and only then does the
  // next one go out. The answer that comes after the time-out changes nothing.
  server->ui_activation_timeout = 200ms;
  dialer.Answer(1);
  ASSERT_TRUE(raise_until(3));
  ASSERT_TRUE(k2v::testing::WaitUntil(
      [&] {
        return log->Has("ERROR [SIPServer-1] ActivateUI - call error: org.freedesktop.DBus.Error.NoReply");
      },
      10s));
  ASSERT_TRUE(raise_until(4));
  dialer.Answer(2);
  EXPECT_TRUE(server->DbusEmit("com.velmora.k2v.sip_server.network_ready"));
  EXPECT_TRUE(dialer.signals->WaitFor("network_ready", 10s));
}

TEST_F(DbusHandlerTest, SendTermNeverSignalsAProcessGroup) {
  server->SendTerm();  // MainPid still 0: kill(0, ...) would hit the whole group
  EXPECT_TRUE(log->Has("ERROR [SIPServer-1] SendTerm - signal error: "));
}

}  // namespace
}  // namespace k2v::sip_server
