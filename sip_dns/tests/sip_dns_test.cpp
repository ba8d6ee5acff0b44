// The dotted-quad pattern, the RFC 2782 order of SRV records, and lookups
// that need no DNS server.
#include "sip_dns/sip_dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sip_dns/srv_order.h"

namespace k2v::sip_dns {
namespace {

TEST(IsDottedQuadTest, AcceptsFourShortDigitGroupsOnly) {
  const std::map<std::string, bool> cases = {
      {"127.0.0.1", true},   {"0.0.0.0", true},      {"255.255.255.255", true},
      {"999.1.1.1", true},   {"1.2.3.4", true},      {"001.002.003.004", true},
      {"", false},           {"1.2.3", false},       {"1.2.3.4.5", false},
      {"1234.1.1.1", false}, {"1.2.3.", false},      {".1.2.3", false},
      {"1..2.3", false},     {"a.b.c.d", false},     {"1.2.3.4 ", false},
      {" 1.2.3.4", false},   {"1.2.3.4\n", false},   {"1.2.3.4:5060", false},
      {"::1", false},        {"example.com", false}, {"1.2.3.4a", false},
      {"１.2.3.4", false},  // full-width digit: only ASCII digits count
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(IsDottedQuad(text), expected) << '"' << text << '"';
  EXPECT_FALSE(IsDottedQuad(std::string_view("1.2.3.4\0", 8)));
}

// With the system's configuration: an IPv4 literal is its own address and
// asks no server.
TEST(ResolveHostTest, LiteralsNeedNoServer) {
  EXPECT_EQ(ResolveHost("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(Resolver({.servers = "", .hosts_file = false}).ResolveHost("10.1.2.3"), "10.1.2.3");
}

// Replays `draws` in turn and records the upper bound of every draw asked for.
struct ScriptedRandom {
  std::vector<uint64_t> draws;
  std::vector<uint64_t> bounds;
  size_t next = 0;
  RandomSource Source() {
    return [this](uint64_t max) {
      bounds.push_back(max);
      return next < draws.size() ? draws[next++] : 0;
    };
  }
};

std::vector<std::string> Targets(const std::vector<SRVRecord>& records) {
  std::vector<std::string> targets;
  for (const auto& r : records) targets.push_back(r.target);
  return targets;
}

TEST(OrderSRVRecordsTest, PriorityThenRunningWeightSum) {
  struct Case {
    std::string name;
    std::vector<SRVRecord> records;  // priority, weight, port, target
    std::vector<uint64_t> draws;
    std::vector<std::string> order;
    std::vector<uint64_t> bounds;  // the sums of the remaining weights at each draw
  };
  const Case cases[] = {
      {"draw picks the first record whose running sum reaches it",
       {{10, 10, 1, "a"}, {10, 20, 2, "b"}, {10, 30, 3, "c"}},
       {25, 40, 0},
       {"b", "c", "a"},
       {60, 40, 10}},
      {"running sum equal to the draw selects",
       {{10, 10, 1, "a"}, {10, 20, 2, "b"}},
       {10, 0},
       {"a", "b"},
       {30, 20}},
      {"weight 0 goes first and is taken only on a draw of 0",
       {{10, 5, 1, "a"}, {10, 0, 2, "z"}, {10, 5, 3, "b"}},
       {0, 6, 5},
       {"z", "b", "a"},
       {10, 10, 5}},
      {"weight 0 is passed over by any other draw",
       {{10, 0, 1, "z"}, {10, 3, 2, "b"}},
       {1, 0},
       {"b", "z"},
       {3, 0}},
      {"ascending priority whatever the weights",
       {{20, 100, 1, "x"}, {10, 1, 2, "y"}, {10, 1, 3, "z"}, {5, 0, 4, "w"}},
       {0, 2, 0, 100},
       {"w", "z", "y", "x"},
       {0, 2, 1, 100}},
      {"all weights 0 keep their order", {{10, 0, 1, "a"}, {10, 0, 2, "b"}}, {0, 0}, {"a", "b"}, {0, 0}},
      {"maximal weights", {{1, 65535, 1, "a"}, {1, 65535, 2, "b"}}, {65536, 0}, {"b", "a"}, {131070, 65535}},
      {"a draw above the bound counts as the bound",
       {{10, 1, 1, "a"}, {10, 1, 2, "b"}},
       {99, 99},
       {"b", "a"},
       {2, 1}},
      {"no records", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    ScriptedRandom random;
    random.draws = c.draws;
    auto ordered = OrderSRVRecords(c.records, random.Source());
    EXPECT_EQ(Targets(ordered), c.order) << c.name;
    EXPECT_EQ(random.bounds, c.bounds) << c.name;
    for (const auto& record : ordered) {
      auto given = std::find_if(c.records.begin(), c.records.end(),
                                [&](const SRVRecord& r) { return r.target == record.target; });
      ASSERT_NE(given, c.records.end()) << c.name;
      EXPECT_EQ(record, *given) << c.name << ": fields travel with their record";
    }
  }
}

// With the thread's own random source, a record's chance to come first in
// its priority is about its share of the weights (a draw from 0 to the sum
// S has S + 1 values: here 1, 60 and 40 of 101). The bounds are six standard
// deviations wide or more, so the test does not flake.
TEST(OrderSRVRecordsTest, FirstChoiceFollowsWeights) {
  const std::vector<SRVRecord> records = {
      {10, 60, 1, "heavy"}, {10, 40, 2, "light"}, {10, 0, 3, "zero"}, {20, 1000, 4, "later"}};
  constexpr int kRounds = 20000;
  std::map<std::string, int> first;
  for (int i = 0; i < kRounds; ++i) {
    auto ordered = OrderSRVRecords(records);
    ASSERT_EQ(ordered.size(), records.size());
    EXPECT_EQ(ordered.back().target, "later");
    ++first[ordered.front().target];
  }
  EXPECT_NEAR(first["heavy"] / double(kRounds), 0.60, 0.03);
  EXPECT_NEAR(first["light"] / double(kRounds), 0.39, 0.03);
  EXPECT_GT(first["zero"], 0);
  EXPECT_LT(first["zero"] / double(kRounds), 0.03);
  EXPECT_EQ(first["later"], 0);
}

}  // namespace
}  // namespace k2v::sip_dns
