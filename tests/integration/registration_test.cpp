// Registration driven only over the bus, against kamailio as registrar.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "tests/harness/bus.h"
#include "tests/harness/lossy_relay.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";

class RegistrationTest : public K2vFixture {
 protected:
  void SetUp() override {
    StartDaemon();
    StartSip();
  }

  // With `rport`, the daemon asks for answers where its requests came from.
  void StartSip(bool rport = false) {
    sip_port = FreeUdpPort();
    const size_t mark = signals->Count();
    bool started = false;
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << sip_port << std::string("") << std::string("") << uint16_t{0}
             << rport;
         }) >>
        started;
    ASSERT_TRUE(started);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s, mark));
  }

  void StartRegistrar(const std::vector<std::string>& defines = {}) {
    registrar_port = FreeUdpPort();
    std::string error;
    kamailio = StartKamailio(kamailio_dir, registrar_port, defines, &error);
    ASSERT_TRUE(kamailio) << error;
    reported.push_back(kamailio.get());
  }

  void UpdateAccount(const std::string& password, uint16_t port, int64_t interval) {
    bool stored = false;
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << password
             << std::string("example.test") << std::string("127.0.0.1") << port << interval;
         }) >>
        stored;
    ASSERT_TRUE(stored);
  }

  // The registrar's bindings as kamailio's control tool lists them.
  std::string Bindings() {
    auto dump = Process::Start({.argv = {"kamcmd", "-s", "unix:" + kamailio_dir / "ctl", "ul.dump"},
                                .env = {},
                                .cwd = kamailio_dir.path(),
                                .name = "kamcmd"});
    if (!dump || dump->WaitExit(10s) != 0) return "kamcmd failed";
    std::string text;
    for (const auto& line : dump->Lines()) text += line + "\n";
    return text;
  }

  std::vector<std::string> Values(const std::string& member, size_t arg) {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == member) out.push_back(s.args[arg]);
    }
    return out;
  }

  uint16_t sip_port = 0;
  uint16_t registrar_port = 0;
  TempDir kamailio_dir{"k2v-kamailio"};
  std::unique_ptr<Process> kamailio;
  // More registrars of one test, each in its own directory.
  std::vector<std::unique_ptr<TempDir>> registrar_dirs;
  std::vector<std::unique_ptr<Process>> registrars;
};

TEST_F(RegistrationTest, RegistersWithDigestAndRefreshes) {
  StartRegistrar();
  UpdateAccount("alicepw", registrar_port, /*interval=*/2);
  // A response's sip_response signal follows the status change it causes.
  ASSERT_TRUE(WaitUntil(
      [&] { return Values("register_status", 1).size() >= 4 && Values("sip_response", 4).size() >= 2; },
      10s));
  EXPECT_EQ(Values("register_status", 1), (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(Values("sip_response", 4), (std::vector<std::string>{"401", "200"}));
  for (const auto& s : signals->All()) {
    if (s.member == "sip_response") {
      EXPECT_EQ(s.args[0], "1") << "account index";
    }
  }
  // The refresh: due after the 2 s interval, sent once 10 s have passed
  // since the last REGISTER; the same Call-ID (RFC 3261 10.2.4).
  ASSERT_TRUE(WaitUntil(
      [&] { return Values("register_status", 1).size() >= 8 && Values("sip_response", 2).size() >= 4; },
      20s));
  auto call_ids = Values("sip_response", 2);
  ASSERT_GE(call_ids.size(), 4u);
  EXPECT_EQ(call_ids[0], call_ids[1]);
  EXPECT_EQ(call_ids[2], call_ids[0]);
  EXPECT_TRUE(k2v->WaitForLine("HandleResponseOK [" + call_ids[2] + "] - registered account: alice", 5s));
}

// Registrars that challenge in SHA-256, with and without qop, and one in
// MD5 with qop: each REGISTER is answered in the registrar's own algorithm,
// with a client nonce of the phone's own, and kamailio, which computes the
// response itself, registers the phone.
TEST_F(RegistrationTest, RegistersInTheRegistrarsDigestAlgorithm) {
  struct Case {
    std::vector<std::string> defines;
    const char* algorithm;
    bool qop;
  } cases[] = {
      {{"AUTH_SHA256", "WITH_QOP"}, "SHA-256", true},
      {{"AUTH_SHA256"}, "SHA-256", false},
      {{"WITH_QOP"}, "MD5", true},
  };
  uint8_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + (c.qop ? " with qop" : " without qop"));
    ++index;
    const uint16_t port = FreeUdpPort();
    std::string error;
    registrar_dirs.push_back(std::make_unique<TempDir>("k2v-kamailio"));
    registrars.push_back(StartKamailio(*registrar_dirs.back(), port, c.defines, &error));
    Process* registrar = registrars.back().get();
    ASSERT_TRUE(registrar) << error;
    reported.push_back(registrar);
    bool stored = false;
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& m) {
           m << index << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << port << int64_t{0};
         }) >>
        stored;
    ASSERT_TRUE(stored);
    bool sent = false;
    Call(kSip, "Register", [&](sdbus::MethodCall& m) { m << index; }) >> sent;
    ASSERT_TRUE(sent);
    auto statuses = [&] {
      std::vector<std::string> out;
      for (const auto& s : signals->All()) {
        if (s.member == "register_status" && s.args[0] == std::to_string(index)) out.push_back(s.args[1]);
      }
      return out;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto got = statuses();
          return !got.empty() && (got.back() == "5" || got.back() == "20");
        },
        10s));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"2", "3", "4", "5"}));
    const auto credentials = registrar->WaitForLine("REGISTER credentials: Digest ", 5s);
    ASSERT_TRUE(credentials);
    EXPECT_NE(credentials->find(std::string(",algorithm=") + c.algorithm), std::string::npos) << *credentials;
    std::smatch m;
    const bool has_qop = std::regex_search(
        *credentials, m,
        std::regex("nonce=\"([^\"]*)\".*,qop=\"auth\",cnonce=\"([0-9a-f]{32})\",nc=00000001"));
    EXPECT_EQ(has_qop, c.qop) << *credentials;
    if (has_qop) EXPECT_NE(m[1].str(), m[2].str()) << "the client nonce is the phone's own";
  }
}

// 30% of the datagrams lost in each direction between the phone and its
// registrar (seeded, so a failure can be replayed): the REGISTER and its
// authenticated re-send are repeated until kamailio's answers get through.
// The daemon asks for rport, so that kamailio answers the relay the
// requests came from rather than the address in the Via.
class LossyRegistrationTest : public RegistrationTest {
 protected:
  void SetUp() override {
    StartDaemon();
    StartSip(/*rport=*/true);
  }
};

TEST_F(LossyRegistrationTest, RegistersThroughThirtyPercentLoss) {
  StartRegistrar();
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string error;
    auto relay = LossyRelay::Start({.a_port = sip_port,
                                    .b_port = registrar_port,
                                    .a_to_b = {.loss = 0.3},
                                    .b_to_a = {.loss = 0.3},
                                    .seed = seed},
                                   &error);
    ASSERT_TRUE(relay) << error;
    const size_t mark = signals->Count();
    UpdateAccount("alicepw", relay->port_for_a(), 3600);
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto all = signals->All();
          return std::any_of(all.begin() + static_cast<long>(mark), all.end(), [](const ReceivedSignal& s) {
            return s.member == "register_status" && s.args[1] == "5";
          });
        },
        90s));
    std::cout << "seed " << seed << ": " << relay->a_to_b().dropped << " of " << relay->a_to_b().received
              << " lost on the way to kamailio, " << relay->b_to_a().dropped << " of "
              << relay->b_to_a().received << " on the way back\n";
  }
  EXPECT_NE(Bindings().find("AoR: alice"), std::string::npos) << Bindings();
}

// A phone that goes away takes its binding with it, whether it is ended by
// a signal or by the Exit method: callers then reach voicemail at once
// instead of a dead phone for the rest of the hour.
TEST_F(RegistrationTest, ShutdownRemovesTheBinding) {
  StartRegistrar();
  for (bool by_exit : {false, true}) {
    if (by_exit) {
      StartDaemon();
      StartSip();
    }
    const size_t mark = signals->Count();
    UpdateAccount("alicepw", registrar_port, 3600);
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto all = signals->All();
          return std::any_of(all.begin() + mark, all.end(), [](const ReceivedSignal& s) {
            return s.member == "register_status" && s.args[1] == "5";
          });
        },
        10s));
    ASSERT_NE(Bindings().find("AoR: alice"), std::string::npos) << Bindings();
    if (by_exit) {
      bool replied = false;
      Call(kSip, "Exit") >> replied;
      EXPECT_TRUE(replied);
    } else {
      ASSERT_TRUE(k2v->Signal(SIGTERM));
    }
    EXPECT_EQ(k2v->WaitExit(20s), 0);
    // The un-REGISTER was challenged and answered with credentials.
    EXPECT_TRUE(k2v->WaitForLine("] - registration removed, account index: 1", 0s)) << by_exit;
    const std::string left = Bindings();
    EXPECT_EQ(left.find("AoR: alice"), std::string::npos) << left;
  }
}

// The session bus going away is a shutdown too: nobody can reach the daemon
// any more, and a registered orphan holding the SIP port would keep the
// daemon started on the next bus from binding it. The binding is taken back
// and the process exits with 75, which its user unit restarts.
TEST_F(RegistrationTest, LostBusRemovesTheBindingAndExitsForARestart) {
  StartRegistrar();
  UpdateAccount("alicepw", registrar_port, 3600);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& s : signals->All()) {
          if (s.member == "register_status" && s.args[1] == "5") return true;
        }
        return false;
      },
      10s));
  ASSERT_NE(Bindings().find("AoR: alice"), std::string::npos) << Bindings();
  // The test's own connection leaves first: its loop would end the test
  // with the bus's end.
  proxy.reset();
  client->leaveEventLoop();
  signals.reset();
  client.reset();
  ASSERT_TRUE(bus->process().Signal(SIGKILL));
  EXPECT_EQ(k2v->WaitExit(20s), 75);
  EXPECT_TRUE(k2v->WaitForLine("] - registration removed, account index: 1", 0s));
  const std::string left = Bindings();
  EXPECT_EQ(left.find("AoR: alice"), std::string::npos) << left;
  EXPECT_FALSE(UdpBound(sip_port));
}

TEST_F(RegistrationTest, ProxyChallengeGetsProxyAuthorization) {
  StartRegistrar({"WITH_REGISTER_PROXY_AUTH"});
  UpdateAccount("alicepw", registrar_port, 0);
  bool sent = false;
  Call(kSip, "Register", [](sdbus::MethodCall& c) { c << uint8_t{1}; }) >> sent;
  EXPECT_TRUE(sent);
  // A response's sip_response signal follows the status change it causes.
  ASSERT_TRUE(WaitUntil(
      [&] { return Values("register_status", 1).size() >= 4 && Values("sip_response", 4).size() >= 2; },
      10s));
  EXPECT_EQ(Values("register_status", 1), (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(Values("sip_response", 4), (std::vector<std::string>{"407", "200"}));
}

// A wrong password: the attempt answers two challenges and gives up at the
// third. kamailio challenges statelessly, so a REGISTER repeated because its
// challenge was slow to come gets a challenge of its own; that copy is not
// another challenge. The scheduler's next attempt comes 10 s on, after the
// test has looked.
TEST_F(RegistrationTest, WrongPasswordIsBounded) {
  StartRegistrar();
  UpdateAccount("wrong", registrar_port, 3600);
  ASSERT_TRUE(WaitUntil([&] { return Values("register_status", 1).size() >= 4; }, 10s));
  EXPECT_TRUE(k2v->WaitForLine(
      "registration refused after 2 challenges, check the credentials of account: alice", 5s));
  // What more the attempt would do comes now.
  std::this_thread::sleep_for(1s);
  const auto statuses = Values("register_status", 1);
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 4),
            (std::vector<std::string>{"2", "3", "4", "20"}));
  const std::string attempt = Values("sip_response", 2).front();
  std::vector<std::string> codes;
  for (const auto& s : signals->All()) {
    if (s.member == "sip_response" && s.args[2] == attempt) codes.push_back(s.args[4]);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"401", "401", "401"}));
  size_t refusals = 0;
  for (const auto& line : k2v->Lines())
    refusals += line.find("[" + attempt + "] - registration refused") != std::string::npos;
  EXPECT_EQ(refusals, 1u);
}

// A registrar that never answers: the REGISTER is repeated as it was (on
// UDP any copy may be the one that arrives) until its transaction gives up
// (32 s), and the next attempt, with the next CSeq under the same Call-ID,
// comes 10 s after that failure.
TEST_F(RegistrationTest, SilentRegistrarGetsRepeatsThenABackedOffAttempt) {
  UdpPeer silent;
  UpdateAccount("alicepw", silent.port(), 3600);
  auto first = silent.Receive(5000);
  ASSERT_FALSE(first.empty());
  auto started = std::chrono::steady_clock::now();
  std::string second;
  int copies = 0;
  // The copies come up to 4 s apart (T2), the new attempt 10 s after the last.
  for (std::string got; !(got = silent.Receive(15000)).empty();) {
    if (got != first) {
      second = got;
      break;
    }
    ++copies;
  }
  ASSERT_FALSE(second.empty());
  auto gap = std::chrono::steady_clock::now() - started;
  EXPECT_GE(gap, 41s);
  // Timer E: 0.5, 1.5, 3.5 and 7.5 s after the first, then every 4 s until
  // timer F ends the transaction at 32 s.
  EXPECT_GE(copies, 9);
  EXPECT_LE(copies, 10);
  EXPECT_NE(second.find("CSeq: 2 REGISTER"), std::string::npos) << second;
  auto call_id = [](const std::string& message) {
    const size_t at = message.find("\r\nCall-ID: ");
    return at == std::string::npos ? std::string() : message.substr(at, message.find("\r\n", at + 2) - at);
  };
  EXPECT_EQ(call_id(second), call_id(first));
  EXPECT_TRUE(k2v->WaitForLine("registration failed, attempt 1 in a row, account: alice", 5s));
}

// A REGISTER the socket refuses ends its attempt at 20 at once.
TEST_F(RegistrationTest, UnsendableRegisterEndsAtTwenty) {
  // 0.0.0.0 is no destination; a broadcast needs SO_BROADCAST.
  const std::string servers[] = {"0.0.0.0", "255.255.255.255"};
  for (uint8_t i = 0; i < std::size(servers); ++i) {
    bool stored = false;
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t(i + 1) << std::string("alice") << std::string("") << std::string("pw")
             << std::string("example.test") << servers[i] << uint16_t{0} << int64_t{3600};
         }) >>
        stored;
    ASSERT_TRUE(stored) << servers[i];
  }
  auto of_account = [&](const std::string& index) {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == "register_status" && s.args[0] == index) out.push_back(s.args[1]);
    }
    return out;
  };
  for (uint8_t i = 0; i < std::size(servers); ++i) {
    const std::string index = std::to_string(i + 1);
    ASSERT_TRUE(WaitUntil([&] { return of_account(index).size() >= 2; }, 10s)) << servers[i];
    EXPECT_EQ(of_account(index), (std::vector<std::string>{"2", "20"})) << servers[i];
    EXPECT_TRUE(k2v->WaitForLine("REGISTER could not be sent, registration failed - account: alice (index " +
                                     index + "), server: " + servers[i] + ":5060",
                                 5s));
  }
}

// Account texts from the bus go into From, To, Contact, the Request-URI
// and the digest as they are: each one that is not valid where it goes is
// refused, and the account stored before stays, sends nothing of the
// refused one and registers as it was.
TEST_F(RegistrationTest, AccountTextsThatWouldChangeTheMessageAreRefused) {
  UdpPeer registrar;
  UpdateAccount("alicepw", registrar.port(), 0);
  struct Case {
    std::string name, auth_name, domain, server;
    const char* error;
  };
  const char* const kName = "com.velmora.k2v.Error.NameError: No account name specified";
  const char* const kAddress = "com.velmora.k2v.Error.AddressError: Address error";
  const Case cases[] = {
      {"eve;tag=x", "", "example.test", "127.0.0.1", kName},
      {"eve?Subject=x", "", "example.test", "127.0.0.1", kName},
      {"eve/x", "", "example.test", "127.0.0.1", kName},
      {"eve@evil.test", "", "example.test", "127.0.0.1", kName},
      {"eve:pw", "", "example.test", "127.0.0.1", kName},
      {"eve>", "", "example.test", "127.0.0.1", kName},
      {"<eve", "", "example.test", "127.0.0.1", kName},
      {"\"eve\"", "", "example.test", "127.0.0.1", kName},
      {"eve bob", "", "example.test", "127.0.0.1", kName},
      {"eve\r\nX-Injected: 1", "", "example.test", "127.0.0.1", kName},
      {"eve%2", "", "example.test", "127.0.0.1", kName},
      {"eve%zz", "", "example.test", "127.0.0.1", kName},
      {"J\xC3\xBCrgen", "", "example.test", "127.0.0.1", kName},
      {"alice", "al\"ice", "example.test", "127.0.0.1", kName},
      {"alice", "al\\ice", "example.test", "127.0.0.1", kName},
      {"alice", "al ice", "example.test", "127.0.0.1", kName},
      {"alice", "alice\r\n", "example.test", "127.0.0.1", kName},
      {"alice", "", "example.test;lr", "127.0.0.1", kAddress},
      {"alice", "", "example.test>", "127.0.0.1", kAddress},
      {"alice", "", "eve@example.test", "127.0.0.1", kAddress},
      {"alice", "", "example.test:5060", "127.0.0.1", kAddress},
      {"alice", "", "exa mple.test", "127.0.0.1", kAddress},
      {"alice", "", "example..test", "127.0.0.1", kAddress},
      {"alice", "", "-example.test", "127.0.0.1", kAddress},
      {"alice", "", "ex_ample.test", "127.0.0.1", kAddress},
      {"alice", "", std::string(64, 'a') + ".test", "127.0.0.1", kAddress},
      {"alice", "", "example.test", "127.0.0.1;maddr=10.0.0.1", kAddress},
      {"alice", "", "example.test", "127.0.0.1\r\n", kAddress},
      {"alice", "", "", "127.0.0.1>", kAddress},
  };
  for (const Case& c : cases) {
    std::string error = "accepted";
    try {
      Call(kSip, "UpdateSipAccount", [&](sdbus::MethodCall& m) {
        // A registering account: stored, it would send a REGISTER at once.
        m << uint8_t{1} << c.name << c.auth_name << std::string("pw") << c.domain << c.server
          << registrar.port() << int64_t{3600};
      });
    } catch (const sdbus::Error& e) {
      error = e.getName() + ": " + e.getMessage();
    }
    EXPECT_EQ(error, c.error) << c.name << " / " << c.auth_name << " / " << c.domain << " / " << c.server;
  }
  // What each of the valid forms allows is still taken.
  for (const char* name : {"alice", "+4930123456", "a.b-c_d!~*'()&=+$,%41"}) {
    bool stored = false;
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& m) {
           m << uint8_t{2} << std::string(name) << std::string("alice@example.test") << std::string("pw")
             << std::string("sip-1.example.test.") << std::string("127.0.0.1") << registrar.port()
             << int64_t{0};
         }) >>
        stored;
    EXPECT_TRUE(stored) << name;
  }
  bool sent = false;
  Call(kSip, "Register", [](sdbus::MethodCall& m) { m << uint8_t{1}; }) >> sent;
  ASSERT_TRUE(sent);
  // The REGISTER has left before the reply: the first datagram is it.
  const std::string request = registrar.Receive();
  EXPECT_EQ(request.rfind("REGISTER sip:example.test;transport=UDP SIP/2.0\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nFrom: <sip:alice@example.test;"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContact: <sip:alice@127.0.0.1:"), std::string::npos) << request;
  EXPECT_EQ(request.find("eve"), std::string::npos) << request;
}

// However fast the dialer asks, an account makes one registration attempt
// in 10 s: of a hundred Register calls served at once, one sends and the
// others are refused, and the registrar sees one REGISTER (and its repeats).
TEST_F(RegistrationTest, RegisterBurstMakesOneAttempt) {
  UdpPeer registrar;
  UpdateAccount("alicepw", registrar.port(), 0);
  constexpr int kCalls = 100;
  std::mutex mutex;
  int accepted = 0;
  std::map<std::string, int> refused;
  int replies = 0;
  for (int i = 0; i < kCalls; ++i) {
    proxy->callMethodAsync("Register")
        .onInterface(kSip)
        .withArguments(uint8_t{1})
        .uponReplyInvoke([&](const sdbus::Error* error, bool sent) {
          std::lock_guard lock(mutex);
          ++replies;
          if (error) {
            ++refused[error->getName() + ": " + error->getMessage()];
          } else if (sent) {
            ++accepted;
          }
        });
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return replies == kCalls;
      },
      60s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused,
            (std::map<std::string, int>{
                {"org.freedesktop.DBus.Error.LimitsExceeded: Last registration attempt less than 10 s ago",
                 kCalls - 1}}));
  // Every REGISTER of the burst was written before its reply: what the
  // registrar has received by now is all of them.
  std::set<std::string> cseqs;
  for (std::string got = registrar.Receive(); !got.empty(); got = registrar.Receive(100)) {
    const size_t at = got.find("\r\nCSeq: ");
    if (got.rfind("REGISTER ", 0) == 0 && at != std::string::npos)
      cseqs.insert(got.substr(at, got.find("\r\n", at + 2) - at));
  }
  EXPECT_EQ(cseqs.size(), 1u);
}

TEST_F(RegistrationTest, AccountErrors) {
  auto error_of = [&](const std::function<void(sdbus::MethodCall&)>& fill, const char* method) {
    try {
      Call(kSip, method, fill);
    } catch (const sdbus::Error& e) {
      return e.getName() + ": " + e.getMessage();
    }
    return std::string();
  };
  auto account = [](uint8_t index, std::string name, std::string domain, std::string address) {
    return [=](sdbus::MethodCall& c) {
      c << index << name << std::string("") << std::string("pw") << domain << address << uint16_t{0}
        << int64_t{0};
    };
  };
  EXPECT_EQ(error_of(account(2, "", "", "127.0.0.1"), "UpdateSipAccount"),
            "com.velmora.k2v.Error.NameError: No account name specified");
  EXPECT_EQ(error_of(account(2, "bob\r\nX: 1", "", "127.0.0.1"), "UpdateSipAccount"),
            "com.velmora.k2v.Error.NameError: No account name specified");
  EXPECT_EQ(error_of(account(2, "bob", "example.test>", "127.0.0.1"), "UpdateSipAccount"),
            "com.velmora.k2v.Error.AddressError: Address error");
  // Four digit groups that are no IPv4 address would reach another host.
  EXPECT_EQ(error_of(account(3, "bob", "", "999.1.1.1"), "UpdateSipAccount"),
            "com.velmora.k2v.Error.AddressError: Address error");
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SipServerDbus-3] UpdateSipAccount - address error: 999.1.1.1", 5s));
  EXPECT_EQ(error_of([](sdbus::MethodCall& c) { c << uint8_t{3}; }, "Register"),
            "com.velmora.k2v.Error.AccountError: No SIP account");
  EXPECT_EQ(error_of([](sdbus::MethodCall& c) { c << uint8_t{9}; }, "Register"),
            "com.velmora.k2v.Error.AccountError: No SIP account");
  // 255 means "no account": a complete account under it is refused, stores
  // nothing, and there is nothing to register.
  EXPECT_EQ(error_of(
                [](sdbus::MethodCall& c) {
                  c << uint8_t{255} << std::string("carol") << std::string("") << std::string("pw")
                    << std::string("example.test") << std::string("127.0.0.1") << uint16_t{0} << int64_t{60};
                },
                "UpdateSipAccount"),
            "com.velmora.k2v.Error.AccountError: No SIP account");
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SipServerDbus-3] UpdateSipAccount - reserved account index: 255", 5s));
  EXPECT_EQ(error_of([](sdbus::MethodCall& c) { c << uint8_t{255}; }, "Register"),
            "com.velmora.k2v.Error.AccountError: No SIP account");
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SipServerDbus-3] Register - no sip account index: 255", 5s));
  // The nameless account was stored all the same, and cannot register.
  EXPECT_EQ(error_of([](sdbus::MethodCall& c) { c << uint8_t{2}; }, "Register"),
            "com.velmora.k2v.Error.AccountError: No SIP account");
  EXPECT_TRUE(k2v->WaitForLine("ERROR [SipServerDbus-3] UpdateSipAccount - no account name specified", 5s));

  // A second StartServer changes nothing.
  bool again = false;
  Call(kSip, "StartServer",
       [](sdbus::MethodCall& c) {
         c << std::string("127.0.0.1") << uint16_t{1} << std::string("") << std::string("") << uint16_t{0}
           << false;
       }) >>
      again;
  EXPECT_TRUE(again);
  EXPECT_TRUE(k2v->WaitForLine("StartServer - server already running, ignoring duplicate start request", 5s));
}

}  // namespace
}  // namespace k2v::testing
