// Keep-alive OPTIONS from a real SIP peer (SIPp) to the daemon.
#include <gtest/gtest.h>

#include "tests/harness/bus.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

// Starts the daemon's SIP server on a free loopback port, registers one account over the bus, then
// has SIPp send a burst of OPTIONS to it. SIPp's exit code shows whether the scenario succeeded
// for each call, and the recorded bus signals show whether each one was reported.
constexpr const char* kSip = "com.velmora.k2v.sip_server";

using KeepaliveTest = K2vFixture;

TEST_F(KeepaliveTest, SippOptionsAreAllAnsweredAndSignalled) {
  StartDaemon();
  uint16_t sip_port = FreeUdpPort();
  bool ok = false;
  Call(kSip, "StartServer",
       [&](sdbus::MethodCall& c) {
         c << std::string("127.0.0.1") << sip_port << std::string("") << std::string("") << uint16_t{0}
           << false;
       }) >>
      ok;
  ASSERT_TRUE(ok);
  ASSERT_TRUE(signals->WaitFor("network_ready", 10s));
  Call(kSip, "UpdateSipAccount",
       [&](sdbus::MethodCall& c) {
         c << uint8_t{4} << std::string("alice") << std::string("") << std::string("pw")
           << std::string("example.test") << std::string("127.0.0.1") << uint16_t{9} << int64_t{0};
       }) >>
      ok;
  ASSERT_TRUE(ok);

  constexpr int kCalls = 500;
  TempDir sipp_dir("k2v-sipp");
  // At 200 calls a second, 500 calls take about 2.5 s to start. SIPp's own 60 s limit ends before
  // the 90 s wait below, so a stall shows up as a nonzero exit code.
  auto sipp = Process::Start(
      {.argv = {"sipp", "127.0.0.1:" + std::to_string(sip_port), "-sf", K2V_TEST_DATA "/sipp/options_uac.xml",
                "-s", "alice", "-m", std::to_string(kCalls), "-r", "200", "-i", "127.0.0.1", "-p",
                std::to_string(FreeUdpPort()), "-timeout", "60s", "-timeout_error", "-nostdin", "-trace_err"},
       .env = {},
       .cwd = sipp_dir.path(),
       .name = "sipp"});
  ASSERT_TRUE(sipp);
  EXPECT_EQ(sipp->WaitExit(90s), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t n = 0;
        for (const auto& s : signals->All()) n += s.member == "keepalive";
        return n == kCalls;
      },
      20s));
  // Only the first keepalive is checked in detail; its "4" and "alice" are the account id and user
  // set through UpdateSipAccount.
  for (const auto& s : signals->All()) {
    if (s.member != "keepalive") continue;
    EXPECT_EQ(s.signature, "ybssxx");
    EXPECT_EQ(s.args[0], "4");
    EXPECT_EQ(s.args[1], "true");
    EXPECT_EQ(s.args[2], "alice");
    break;
  }
}

}  // namespace
}  // namespace k2v::testing
