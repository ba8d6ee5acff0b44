// The harness's lossy relay: what the loss and call tests rely on it for.
// Its fates must be the same on every run with the same seed (a failure
// found at 20% loss can be replayed), and with no impairment it must pass
// everything both ways, in order.
#include "tests/harness/lossy_relay.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

// Sends `count` numbered datagrams from A through the relay and returns the
// numbers B received, in arrival order, and what B's answers to A brought.
struct RelayRun {
  std::vector<int> at_b;
  int answers_at_a = 0;
  LossyRelay::Counts a_to_b, b_to_a;
};

RelayRun Relay(const LossyRelay::Impairment& impairment, uint64_t seed, int count) {
  UdpPeer a, b;
  std::string error;
  auto relay = LossyRelay::Start(
      {.b_port = b.port(), .a_to_b = impairment, .b_to_a = impairment, .seed = seed}, &error);
  EXPECT_TRUE(relay) << error;
  RelayRun run;
  if (!relay) return run;
  for (int i = 0; i < count; ++i) a.SendTo(relay->port_for_a(), std::to_string(i));
  // B learns nothing of A's port: it answers the relay, which knows A.
  for (std::string got; !(got = b.Receive(300)).empty();) {
    run.at_b.push_back(std::stoi(got));
    b.SendTo(relay->port_for_b(), "re " + got);
  }
  while (!a.Receive(300).empty()) ++run.answers_at_a;
  run.a_to_b = relay->a_to_b();
  run.b_to_a = relay->b_to_a();
  return run;
}

TEST(LossyRelayTest, ACleanRelayPassesEverythingBothWaysInOrder) {
  RelayRun run = Relay({}, 1, 50);
  ASSERT_EQ(run.at_b.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(run.at_b[i], i);
  EXPECT_EQ(run.answers_at_a, 50);
  EXPECT_EQ(run.a_to_b.sent, 50u);
  EXPECT_EQ(run.b_to_a.sent, 50u);
}

TEST(LossyRelayTest, TheSameSeedGivesTheSameFates) {
  const LossyRelay::Impairment bad{.loss = 0.2, .duplicate = 0.1, .reorder = 0.1, .delay_max_ms = 5};
  RelayRun first = Relay(bad, 7, 200), second = Relay(bad, 7, 200), other = Relay(bad, 8, 200);
  // The set of numbers that got through, and their copies, do not depend on
  // timing; the arrival order within a few milliseconds may.
  std::multiset<int> one(first.at_b.begin(), first.at_b.end()), two(second.at_b.begin(), second.at_b.end());
  EXPECT_EQ(one, two);
  EXPECT_NE(one, std::multiset<int>(other.at_b.begin(), other.at_b.end()));
  EXPECT_EQ(first.a_to_b.dropped, second.a_to_b.dropped);
  EXPECT_EQ(first.a_to_b.received, 200u);
  // Roughly the rates asked for (200 draws: well inside these bounds).
  EXPECT_GT(first.a_to_b.dropped, 20u);
  EXPECT_LT(first.a_to_b.dropped, 65u);
  EXPECT_GT(first.a_to_b.duplicated, 5u);
  EXPECT_EQ(first.at_b.size(), first.a_to_b.received - first.a_to_b.dropped + first.a_to_b.duplicated);
  // Held-back datagrams are overtaken.
  bool out_of_order = false;
  for (size_t i = 1; i < first.at_b.size(); ++i) out_of_order |= first.at_b[i] < first.at_b[i - 1];
  EXPECT_TRUE(out_of_order);
}

}  // namespace
}  // namespace k2v::testing
