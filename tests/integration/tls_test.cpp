// Registration over TCP and TLS, against kamailio listening on UDP, TCP and
// TLS with a CA made for the test (tests/harness/tlslab.*). The daemon
// verifies the registrar's certificate for the account's domain against the
// CA file it is given, and refuses a server it cannot verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "tests/harness/bus.h"
#include "tests/harness/sip_peers.h"
#include "tests/harness/sipp_calls.h"
#include "tests/harness/tlslab.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";
// Not 127.0.0.1: the registrar's address, on one host.
constexpr const char* kK2vAddress = "127.0.0.2";

class TlsTest : public K2vFixture {
 protected:
  void SetUp() override {
    std::string error;
    lab = TlsLab::Up(FreePorts(4), {}, &error);
    ASSERT_TRUE(lab) << error;
    StartDaemon();
    const size_t mark = signals->Count();
    bool started = false;
    // Media for the calls some cases answer; its RTCP takes the port above.
    Call(kRtp, "Setup",
         [&](sdbus::MethodCall& c) {
           c << std::string(kK2vAddress) << FreePorts(2) << std::string(kK2vAddress) << uint32_t{0}
             << uint32_t{0};
         }) >>
        started;
    ASSERT_TRUE(started);
    sip_port = FreeUdpPort();
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string(kK2vAddress) << sip_port << std::string(kK2vAddress) << std::string("")
             << uint16_t{0} << false;
         }) >>
        started;
    ASSERT_TRUE(started);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s, mark));
  }

  void TearDown() override {
    if (HasFailure() && lab) std::cerr << "kamailio:\n" << lab->Log() << '\n';
    K2vFixture::TearDown();
  }

  // Account 1, alice, on `port` of the lab over `transport`, trusting
  // `ca_file`; registered at once, after `before_registering` ran.
  void RegisterAlice(uint16_t port, const std::string& transport, const std::string& ca_file,
                     const std::function<void()>& before_registering = {}) {
    bool done = false;
    // No interval yet: the account's first REGISTER must go out on its own
    // transport, not over UDP to a stream port.
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << port << int64_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
    Call(kSip, "SetAccountTransport",
         [&](sdbus::MethodCall& c) { c << uint8_t{1} << transport << ca_file; }) >>
        done;
    ASSERT_TRUE(done) << transport;
    if (before_registering) before_registering();
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << port << int64_t{3600};
         }) >>
        done;
    ASSERT_TRUE(done);
  }

  // The register_status values of account 1 since `mark`.
  std::vector<std::string> Statuses(size_t mark = 0) {
    std::vector<std::string> out;
    const auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].member == "register_status" && all[i].args[0] == "1") out.push_back(all[i].args[1]);
    }
    return out;
  }
  bool WaitStatus(const std::string& status, size_t mark = 0, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil(
        [&] {
          const auto statuses = Statuses(mark);
          return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
        },
        timeout);
  }

  std::unique_ptr<TlsLab> lab;
  uint16_t sip_port = 0;
};

TEST_F(TlsTest, RegistersOverTcpAndTls) {
  struct Case {
    std::string transport;
    uint16_t port;
  };
  for (const Case& c : {Case{"tcp", lab->tcp_port()}, Case{"tls", lab->tls_port()}}) {
    SCOPED_TRACE(c.transport);
    const size_t mark = signals->Count();
    RegisterAlice(c.port, c.transport, c.transport == "tls" ? lab->ca_file() : "");
    ASSERT_TRUE(WaitStatus("5", mark)) << "alice was not registered over " << c.transport;
    // kamailio saved the binding on the socket the REGISTER came in on,
    // with the connection it will send alice's calls back on.
    const std::string socket = c.transport + ":127.0.0.1:" + std::to_string(c.port);
    EXPECT_TRUE(WaitUntil([&] { return lab->Bindings().find(socket) != std::string::npos; }, 10s))
        << lab->Bindings();
  }
}

// The registrar goes away and comes back, its connection and its bindings
// gone with it: the phone notices the dropped connection and registers
// again on a new one, without the dialer doing anything.
TEST_F(TlsTest, ADroppedConnectionIsOpenedAgainAndTheRegistrationRenewed) {
  RegisterAlice(lab->tls_port(), "tls", lab->ca_file());
  ASSERT_TRUE(WaitStatus("5")) << "alice was not registered over TLS";
  const size_t mark = signals->Count();
  const size_t lines = k2v->LineCount();
  std::string error;
  ASSERT_TRUE(lab->Restart(&error)) << error;
  EXPECT_TRUE(k2v->WaitForLine("dropped, registering again", 30s, lines));
  // Attempts keep at least 10 s apart, and one may meet the registrar
  // still down and back off: well within a minute either way.
  ASSERT_TRUE(WaitStatus("5", mark, 90s)) << "alice did not register again";
  EXPECT_TRUE(WaitUntil([&] { return lab->Bindings().find("alice") != std::string::npos; }, 10s))
      << lab->Bindings();
}

// Intercom headers answer a call without the user, so they count only where
// the sender cannot be forged. On the account's own TLS connection to its
// server they do; the very same INVITE over UDP from the server's address,
// which one datagram forges, rings, unless the user has said the network is
// trusted (auto-answer mode bit 16).
TEST_F(TlsTest, AutoAnswerHeadersCountOnTheServersConnectionNotOverUdp) {
  RegisterAlice(lab->tls_port(), "tls", lab->ca_file());
  ASSERT_TRUE(WaitStatus("5")) << "alice was not registered over TLS";
  struct Case {
    const char* name;
    uint8_t mode;
    bool through_server;  // else straight to the phone, from 127.0.0.1, the server's address
    bool answered;
  };
  const Case cases[] = {
      {"on the server's TLS connection", 2, true, true},
      {"over UDP from the server's address", 2, false, false},
      {"over UDP from the server's address, the network trusted", 18, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool done = false;
    Call(kSip, "SetAutoAnswerMode", [&](sdbus::MethodCall& m) { m << c.mode; }) >> done;
    ASSERT_TRUE(done);
    const size_t mark = signals->Count();
    std::string error;
    auto sipp = SippCalls::Start({.scenario = c.answered ? "uac_answered.xml" : "uac_ringing.xml",
                                  .remote_port = c.through_server ? lab->udp_port() : sip_port,
                                  .args = {"-set", "hdr1", "Answer-Mode: Auto", "-d", "0", "-m", "1",
                                           "-timeout", "30s", "-timeout_error"},
                                  .remote_address = c.through_server ? "127.0.0.1" : kK2vAddress},
                                 &error);
    ASSERT_TRUE(sipp) << error;
    const SippResult result = sipp->Finish(40s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    std::vector<std::string> statuses;
    const auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].member == "call_status") statuses.push_back(all[i].args[1]);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "17"), c.answered ? 1 : 0)
        << ::testing::PrintToString(statuses);
  }
}

// The CA file is read when it is given and again before each registration
// attempt, never on the SIP loop. Replaced by a FIFO in between (which an
// open() there would wait on for a writer, with every SIP message behind
// it), it leaves the certificates read before in use: alice registers.
TEST_F(TlsTest, ACaFileReplacedByAFifoKeepsTheCertificatesReadBefore) {
  const std::string ca_file = dir / "ca.pem";
  std::filesystem::copy_file(lab->ca_file(), ca_file);
  const size_t lines = k2v->LineCount();
  RegisterAlice(lab->tls_port(), "tls", ca_file, [&] {
    std::filesystem::remove(ca_file);
    ASSERT_EQ(::mkfifo(ca_file.c_str(), 0600), 0);
  });
  ASSERT_TRUE(WaitStatus("5")) << "alice was not registered over TLS";
  EXPECT_TRUE(k2v->WaitForLine("ReloadCaFile - CA file not usable now, keeping the certificates read before",
                               10s, lines));
}

// Every change of alice's server port or transport takes her old binding
// away (over the old transport) before the new one is made, so the
// registrar never forks her calls to a connection or port she has left:
// after each change it holds exactly one binding for her, the new one.
TEST_F(TlsTest, EachChangeOfTransportOrPortLeavesOneBinding) {
  // Nothing listens for UDP on the TLS port: a REGISTER sent there by the
  // previous transport (UDP) would arrive here and nowhere else.
  UdpPeer stray_sink(lab->tls_port());
  const std::string password_file = dir / "alice.password";
  std::ofstream(password_file) << "alicepw\n";
  struct Step {
    const char* name;
    std::string transport;
    uint16_t port;
    bool by_k2vctl;  // else the dialer's bus calls
  };
  const Step steps[] = {
      {"udp", "udp", lab->udp_port(), false},
      {"udp to tcp", "tcp", lab->tcp_port(), false},
      {"tcp to tls", "tls", lab->tls_port(), false},
      {"tls to udp", "udp", lab->udp_port(), false},
      {"udp to the tls port with k2vctl account add", "tls", lab->tls_port(), true},
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t mark = signals->Count();
    const std::string ca_file = step.transport == "tls" ? lab->ca_file() : "";
    if (step.by_k2vctl) {
      std::vector<std::string> argv = K2vCommand();
      argv.back() = K2VCTL_BINARY;
      argv.insert(argv.end(), {"account", "add", "1", "alice", "example.test", "127.0.0.1", "--port",
                               std::to_string(step.port), "--interval", "3600", "--password-file",
                               password_file, "--transport", step.transport});
      if (!ca_file.empty()) argv.insert(argv.end(), {"--ca-file", ca_file});
      std::string error;
      auto k2vctl = Process::Start(
          {.argv = argv, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}, .name = "k2vctl"}, &error);
      ASSERT_TRUE(k2vctl) << error;
      ASSERT_EQ(k2vctl->WaitExit(60s), 0) << ::testing::PrintToString(k2vctl->Lines());
    } else {
      RegisterAlice(step.port, step.transport, ca_file);
    }
    ASSERT_TRUE(WaitStatus("5", mark)) << "alice was not registered";
    // The new binding, on the socket the REGISTER came in on, and no other.
    const std::string socket = "Socket: " + step.transport + ":127.0.0.1:" + std::to_string(step.port);
    std::string bindings;
    EXPECT_TRUE(WaitUntil(
        [&] {
          bindings = lab->Bindings();
          return count(bindings, socket) == 1 && count(bindings, "Address: sip:alice@") == 1;
        },
        20s))
        << bindings;
  }
  EXPECT_EQ(stray_sink.Receive(100), "") << "a REGISTER went by UDP to the TLS port";
}

TEST_F(TlsTest, AServerThatCannotBeVerifiedIsRefused) {
  struct Case {
    std::string name;
    uint16_t port;
    std::string ca_file;
    std::string reason;  // in the daemon's ERROR line
  };
  const std::vector<Case> cases = {
      {"a CA that signed nothing here", lab->tls_port(), lab->rogue_ca_file(), "unable to get local issuer"},
      {"a certificate for another name", lab->tls_other_name_port(), lab->ca_file(), "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = signals->Count();
    const size_t lines = k2v->LineCount();
    RegisterAlice(c.port, "tls", c.ca_file);
    ASSERT_TRUE(WaitStatus("20", mark)) << "the registration did not fail";
    EXPECT_TRUE(k2v->WaitForLine(c.reason, 10s, lines)) << "no line naming the reason";
    const auto statuses = Statuses(mark);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "5"), 0);
    EXPECT_EQ(lab->Bindings().find("alice"), std::string::npos) << lab->Bindings();
  }
}

}  // namespace
}  // namespace k2v::testing
