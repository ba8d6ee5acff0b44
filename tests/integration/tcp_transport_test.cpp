// SIP over TCP against the daemon's listener: a call whose INVITE is too big
// for one datagram, answered on its connection, and hostile streams (a slow
// sender, an endless header, a Content-Length past the cap) that each lose
// their own connection while the daemon keeps serving the others, in
// bounded memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/harness/bus.h"
#include "tests/harness/sip_peers.h"
#include "tests/harness/sipp_calls.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A plain TCP client of the daemon's SIP port.
class Stream {
 public:
  explicit Stream(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Stream() { ::close(fd_); }
  bool connected() const { return connected_; }
  // False once the daemon has closed the connection.
  bool Write(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }
  // Waits (generously) for the daemon to close the connection.
  bool ClosedByPeer() {
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    while (true) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;  // time-out
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class TcpTransportTest : public K2vFixture {
 protected:
  void StartPhone() {
    StartDaemon();
    sip_port = FreeUdpPort();
    bool ok = false;
    Call(kRtp, "Setup",
         [&](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << FreeUdpPort() << std::string("127.0.0.1") << uint32_t{0}
             << uint32_t{0};
         }) >>
        ok;
    ASSERT_TRUE(ok);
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
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << uint16_t{9} << int64_t{0};
         }) >>
        ok;
    ASSERT_TRUE(ok);
    Call(kSip, "SetAutoAnswerMode", [&](sdbus::MethodCall& c) { c << uint8_t{1}; }) >> ok;
    ASSERT_TRUE(ok);
  }

  // One call from SIPp over TCP with the big INVITE; its result.
  SippResult BigCall() {
    std::string error;
    auto sipp = SippCalls::Start({.scenario = "uac_big_invite.xml",
                                  .remote_port = sip_port,
                                  .args = {"-t", "t1", "-m", "1", "-timeout", "60s", "-timeout_error"}},
                                 &error);
    EXPECT_TRUE(sipp) << error;
    if (!sipp) return {};
    return sipp->Finish(90s);
  }

  uint16_t sip_port = 0;
};

TEST_F(TcpTransportTest, BigInviteIsAnsweredOnItsConnection) {
  StartPhone();
  const SippResult result = BigCall();
  ASSERT_EQ(result.exit_code, 0) << result.Describe();
  // SIPp over TCP reads its connection only: the answers came back on it.
  // The INVITE is the scenario's 30 padding headers (about 2 kB), and the
  // answers that set up the dialog say how to reach us.
  EXPECT_NE(result.messages.find("X-Padding-29"), std::string::npos) << result.Describe();
  EXPECT_NE(result.messages.find(";transport=tcp>"), std::string::npos) << result.Describe();
}

TEST_F(TcpTransportTest, HostileStreamsLoseOnlyTheirOwnConnection) {
  StartPhone();
  // Warm up once, so that what the first call allocates is not counted.
  ASSERT_EQ(BigCall().exit_code, 0);
  const long before = ResidentKb(k2v->pid());

  // A slow sender: half a header, then nothing. It must not hold up others.
  Stream slow(sip_port);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Write("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;bra"));

  // An endless header: the daemon closes the connection once it passes the
  // cap, long before this loop ends.
  Stream endless(sip_port);
  ASSERT_TRUE(endless.connected());
  endless.Write("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n");
  const std::string filler = "X-Filler: " + std::string(1000, 'x') + "\r\n";
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) refused = !endless.Write(filler);
  EXPECT_TRUE(refused || endless.ClosedByPeer());

  // A Content-Length past the cap: closed at once, the body never waited for.
  Stream huge(sip_port);
  ASSERT_TRUE(huge.connected());
  ASSERT_TRUE(
      huge.Write("MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK1\r\n"
                 "Content-Length: 2000000000\r\n\r\n"));
  EXPECT_TRUE(huge.ClosedByPeer());

  // Garbage is no SIP: closed too.
  Stream garbage(sip_port);
  ASSERT_TRUE(garbage.connected());
  ASSERT_TRUE(garbage.Write(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", 13)));
  EXPECT_TRUE(garbage.ClosedByPeer());

  // Meanwhile the daemon still serves another connection and UDP.
  const SippResult again = BigCall();
  EXPECT_EQ(again.exit_code, 0) << again.Describe();
  bool ok = false;
  Call(kSip, "Ping") >> ok;
  EXPECT_TRUE(ok);

  // A generous bound: the endless header alone was 100 MB if it had been kept.
  const long after = ResidentKb(k2v->pid());
  EXPECT_LT(after - before, 20 * 1024) << before << " kB before, " << after << " kB after";
}

}  // namespace
}  // namespace k2v::testing
