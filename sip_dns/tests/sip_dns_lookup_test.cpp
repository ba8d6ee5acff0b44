// Resolve and ResolveHost against a private dnsmasq on a loopback port of its
// own, serving only the records of tests/data/dnsmasq.conf.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sip_dns/sip_dns.h"
#include "tests/harness/process.h"

namespace k2v::sip_dns {

void PrintTo(const ResolvedServer& server, std::ostream* out) {
  *out << '"' << server.address << "\":" << server.port;
}

namespace {

using namespace k2v::testing;

// A UDP socket bound to a free loopback port; it reads nothing, so a DNS
// server there never answers.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentSocket() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that was free a moment ago (for dnsmasq, which binds it itself).
uint16_t FreePort() { return SilentSocket().port(); }

class SipDnsLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test may take the port between the probe and dnsmasq's bind: try a few.
    std::string error;
    for (int attempt = 0; attempt < 5 && !dnsmasq_; ++attempt) {
      port_ = FreePort();
      ASSERT_NE(port_, 0);
      Process::Options options;
      options.argv = {"dnsmasq",
                      "--conf-file=" K2V_SIP_DNS_ZONE,
                      "--keep-in-foreground",
                      "--log-facility=-",
                      "--user=root",
                      "--listen-address=127.0.0.1",
                      "--port=" + std::to_string(port_),
                      "--pid-file=" + dir_ / "dnsmasq.pid"};
      dnsmasq_ = StartService(
          options, [](Process& p) { return p.WaitForLine("started, version", 0ms).has_value(); }, 20s,
          &error);
    }
    ASSERT_TRUE(dnsmasq_) << error;
  }

  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  Resolver Local() const { return Resolver({.servers = Server(), .hosts_file = false}); }

  TempDir dir_{"k2v-sip-dns"};
  uint16_t port_ = 0;
  std::unique_ptr<Process> dnsmasq_;
};

TEST_F(SipDnsLookupTest, Resolve) {
  struct Case {
    std::string name;
    ResolvedServer expected;
    Service service = Service::kUdp;
  };
  const Case cases[] = {
      // SRV targets of a lower priority come first; the weighted pick is checked below.
      {"fallthrough.test", {"127.0.1.3", 5073, "gamma.test"}},  // targets without an IPv4 address are skipped
      // Each transport asks for its own service (RFC 3263 4.1), then the name's address.
      {"streams.test", {"127.0.1.1", 5080, "alpha.test"}, Service::kTcp},
      {"streams.test", {"127.0.1.2", 5081, "beta.test"}, Service::kTls},
      {"streams.test", {"127.0.3.3", 0}, Service::kUdp},
      {"plain.test", {"127.0.3.1", 0}, Service::kTls},
      {"deadtargets.test", {"", 0}},     // the domain's own address is not used
      {"noservice.test", {"", 0}},       // target "." has no address either
      {"plain.test", {"127.0.3.1", 0}},  // no SRV records: the name's address
      {"dual.test", {"127.0.3.2", 0}},   // the IPv4 one of two addresses
      {"v6only.test", {"", 0}},
      {"absent.test", {"", 0}},
      {"127.0.0.42", {"127.0.0.42", 0}},  // a literal needs no DNS answer
      {"999.1.1.1", {"", 0}},             // dotted but not an address, and no such name
      {"", {"", 0}},
  };
  auto resolver = Local();
  for (const auto& c : cases) {
    EXPECT_EQ(resolver.Resolve(c.name, c.service), c.expected) << c.name << " " << int(c.service);
  }
}

TEST_F(SipDnsLookupTest, ResolveHost) {
  const std::map<std::string, std::string> cases = {
      {"plain.test", "127.0.3.1"},
      {"dual.test", "127.0.3.2"},
      {"v6only.test", ""},
      {"missing.test", ""},
      {"weighted.test", ""},  // SRV records only: ResolveHost does not follow them
      {"127.0.0.42", "127.0.0.42"},
      {"fd00::1", ""},
      {"", ""},
  };
  auto resolver = Local();
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolver.ResolveHost(name), expected) << name;
}

// Only the priority-10 targets are ever chosen, by their weights 60 and 40.
TEST_F(SipDnsLookupTest, ResolveFollowsPriorityAndWeight) {
  constexpr int kRounds = 400;
  std::map<ResolvedServer, int,
           decltype([](const ResolvedServer& a, const ResolvedServer& b) { return a.port < b.port; })>
      seen;
  auto resolver = Local();
  for (int i = 0; i < kRounds; ++i) ++seen[resolver.Resolve("weighted.test")];
  ASSERT_EQ(seen.size(), 2u);
  auto first = seen.begin();
  auto second = std::next(first);
  EXPECT_EQ(first->first, (ResolvedServer{"127.0.1.1", 5061, "alpha.test"}));
  EXPECT_EQ(second->first, (ResolvedServer{"127.0.1.2", 5062, "beta.test"}));
  // About 0.6 of the rounds; the bounds are eight standard deviations wide.
  EXPECT_NEAR(first->second / double(kRounds), 0.6, 0.2);
}

// The system's hosts file is read only when asked for.
TEST_F(SipDnsLookupTest, HostsFileOption) {
  EXPECT_EQ(Resolver({.servers = Server(), .hosts_file = true}).ResolveHost("localhost"), "127.0.0.1");
  EXPECT_EQ(Local().ResolveHost("localhost"), "");
}

// Bus method threads resolve at the same time; each call has its own channel.
TEST_F(SipDnsLookupTest, ConcurrentCalls) {
  auto resolver = Local();
  std::vector<std::thread> threads;
  std::vector<std::vector<ResolvedServer>> results(6);
  for (auto& result : results) {
    threads.emplace_back([&resolver, &result] {
      for (int i = 0; i < 20; ++i) {
        result.push_back(resolver.Resolve(i % 2 ? "fallthrough.test" : "plain.test"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 20u);
    for (size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i], (i % 2 ? ResolvedServer{"127.0.1.3", 5073, "gamma.test"} : ResolvedServer{"127.0.3.1", 0}));
    }
  }
}

// The process-wide functions use the options set last.
TEST_F(SipDnsLookupTest, DefaultOptions) {
  SetDefaultResolverOptions({.servers = Server(), .hosts_file = false});
  EXPECT_EQ(Resolve("fallthrough.test"), (ResolvedServer{"127.0.1.3", 5073, "gamma.test"}));
  EXPECT_EQ(ResolveHost("plain.test"), "127.0.3.1");
  SetDefaultResolverOptions({.servers = "not a server list", .hosts_file = false});
  EXPECT_EQ(ResolveHost("plain.test"), "");
  SetDefaultResolverOptions({});
}

// A server that refuses or never answers yields empty results, and every
// call returns (within the resolver's time budget); an address literal needs
// no answer. A server list that cannot be read fails every lookup.
TEST(SipDnsUnreachableTest, FailuresAreEmptyResults) {
  SilentSocket silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    std::string servers;
    std::string literal;  // what ResolveHost("127.0.0.42") gives
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(silent.port()), "127.0.0.42"},
      {"127.0.0.1:" + std::to_string(FreePort()), "127.0.0.42"},  // nothing listens
      {"not a server list", ""},
  };
  for (const auto& c : cases) {
    Resolver resolver({.servers = c.servers, .hosts_file = false});
    EXPECT_EQ(resolver.Resolve("plain.test"), ResolvedServer{}) << c.servers;
    EXPECT_EQ(resolver.ResolveHost("plain.test"), "") << c.servers;
    EXPECT_EQ(resolver.ResolveHost("127.0.0.42"), c.literal) << c.servers;
  }
}

}  // namespace
}  // namespace k2v::sip_dns
