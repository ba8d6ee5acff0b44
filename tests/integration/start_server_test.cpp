// StartServer over the bus: a start that cannot bind or that is given
// addresses unfit for SIP headers comes back as an error, starts nothing and
// leaves the next StartServer free to try; a good start answers and registers.
#include <gtest/gtest.h>

#include "tests/harness/bus.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";
constexpr const char* kAddressError = "com.velmora.k2v.Error.AddressError";

std::string Header(const std::string& message, const std::string& name) {
  const size_t start = message.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "";
  const size_t value = start + name.size() + 4;
  return message.substr(value, message.find("\r\n", value) - value);
}

class StartServerTest : public K2vFixture {
 protected:
  void SetUp() override { StartDaemon(); }

  // "true" or "false" as replied, or the name of the error.
  std::string StartServer(const std::string& bind, uint16_t port, const std::string& local = "",
                          const std::string& external = "") {
    try {
      bool started = false;
      Call(kSip, "StartServer",
           [&](sdbus::MethodCall& c) { c << bind << port << local << external << uint16_t{0} << false; }) >>
          started;
      return started ? "true" : "false";
    } catch (const sdbus::Error& e) {
      return e.getName();
    }
  }

  void SetupRtp(uint16_t port) {
    bool done = false;
    Call(kRtp, "Setup",
         [&](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << port << std::string("127.0.0.1") << uint32_t{0} << uint32_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
  }
};

TEST_F(StartServerTest, FailedBindsStartNothingAndTheNextStartWorks) {
  // Ports another program holds.
  UdpPeer sip_taken;
  UdpPeer rtp_taken;
  EXPECT_EQ(StartServer("127.0.0.1", sip_taken.port()), kAddressError);
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SIPServer-1] StartServer - bind error: SIP 127.0.0.1:" +
                                   std::to_string(sip_taken.port()) + ": Address already in use",
                               5s));

  EXPECT_EQ(StartServer(std::string(100'000, 'a'), FreeUdpPort()), kAddressError);
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SIPServer-1] StartServer - bind address error: " +
                                   std::string(64, 'a') + "... (100000 bytes) (too long)",
                               5s));

  // The SIP socket is bound first; the RTP socket's failure closes it again.
  SetupRtp(rtp_taken.port());
  const uint16_t sip_port = FreeUdpPort();
  EXPECT_EQ(StartServer("127.0.0.1", sip_port), kAddressError);
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SIPServer-1] StartServer - bind error: RTP 127.0.0.1:" +
                                   std::to_string(rtp_taken.port()) + ": Address already in use",
                               5s));
  EXPECT_NE(UdpPeer(sip_port).port(), 0) << "the SIP port was left bound";
  EXPECT_FALSE(signals->WaitFor("network_ready", 0s));

  // The wildcard bind of the README, and nothing learned yet: the REGISTER
  // carries the address that reaches the registrar.
  SetupRtp(FreeUdpPort());
  EXPECT_EQ(StartServer("0.0.0.0", sip_port), "true");
  ASSERT_TRUE(signals->WaitFor("network_ready", 10s));
  UdpPeer registrar;
  bool done = false;
  Call(kSip, "UpdateSipAccount",
       [&](sdbus::MethodCall& c) {
         c << uint8_t{1} << std::string("alice") << std::string("") << std::string("pw")
           << std::string("example.test") << std::string("127.0.0.1") << registrar.port() << int64_t{0};
       }) >>
      done;
  Call(kSip, "Register", [](sdbus::MethodCall& c) { c << uint8_t{1}; }) >> done;
  const std::string request = registrar.Receive();
  const std::string own = "127.0.0.1:" + std::to_string(sip_port);
  EXPECT_EQ(request.rfind("REGISTER sip:example.test;transport=UDP SIP/2.0\r\n", 0), 0u) << request;
  EXPECT_EQ(Header(request, "Via").rfind("SIP/2.0/UDP " + own + ";", 0), 0u) << request;
  EXPECT_EQ(Header(request, "Contact"), "<sip:alice@" + own + ">");
  EXPECT_EQ(request.find("0.0.0.0"), std::string::npos) << request;
  EXPECT_TRUE(SipAnswers(sip_port));
  // One start, one announcement; a further start changes nothing.
  EXPECT_EQ(StartServer("127.0.0.1", FreeUdpPort()), "true");
  EXPECT_TRUE(k2v->WaitForLine("StartServer - server already running, ignoring duplicate start request", 5s));
  size_t announced = 0;
  for (const auto& s : signals->All()) announced += s.member == "network_ready";
  EXPECT_EQ(announced, 1u);
}

TEST_F(StartServerTest, AddressesThatCouldInjectHeadersAreRefused) {
  struct Case {
    std::string bind, local, external;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1\r\nX-Injected: yes", ""},
      {"127.0.0.1", "", "127.0.0.1\r\nX-Injected: yes"},
      {"127.0.0.1\n", "", ""},
      {"127.0.0.1", "10.0.0.1 ", ""},
      {"127.0.0.1", "\"10.0.0.1", ""},
      {"127.0.0.1", "", "203.0.113.1>"},
      {"127.0.0.1", "<10.0.0.1", ""},
      {"127.0.0.1", "10.0.0.1\t", ""},
      {"127.0.0.1", "", std::string(300, '1')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartServer(c.bind, FreeUdpPort(), c.local, c.external), kAddressError)
        << c.bind << "|" << c.local << "|" << c.external;
  }
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SIPServer-1] StartServer - local address error: ", 5s));
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SIPServer-1] StartServer - external address error: ", 5s));
  EXPECT_FALSE(signals->WaitFor("network_ready", 0s));
  // Nothing was started by any of them.
  const uint16_t port = FreeUdpPort();
  EXPECT_EQ(StartServer("127.0.0.1", port), "true");
  ASSERT_TRUE(signals->WaitFor("network_ready", 10s));
  EXPECT_TRUE(SipAnswers(port));
}

}  // namespace
}  // namespace k2v::testing
