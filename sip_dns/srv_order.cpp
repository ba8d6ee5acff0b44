/*
 * Sorts SRV records by priority, then empties each group of equal priority by repeated weighted
 * draws, moving each pick to the result. The one-argument overload draws from a per-thread engine,
 * so concurrent callers share no random state.
 */
#include "sip_dns/srv_order.h"

#include <algorithm>
#include <random>

namespace k2v::sip_dns {

std::vector<SRVRecord> OrderSRVRecords(std::vector<SRVRecord> records, const RandomSource& random) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SRVRecord& a, const SRVRecord& b) { return a.priority < b.priority; });
  std::vector<SRVRecord> ordered;
  ordered.reserve(records.size());
  auto group = records.begin();
  while (group != records.end()) {
    auto group_end =
        std::find_if(group, records.end(), [&](const SRVRecord& r) { return r.priority != group->priority; });
    std::vector<SRVRecord> pending(std::make_move_iterator(group), std::make_move_iterator(group_end));
    std::stable_partition(pending.begin(), pending.end(), [](const SRVRecord& r) { return r.weight == 0; });
    while (!pending.empty()) {
      uint64_t sum = 0;
      for (const auto& r : pending) sum += r.weight;
      // The clamp keeps the draw within the sum, so the loop below always stops on a record.
      uint64_t draw = std::min(random(sum), sum);
      uint64_t running = 0;
      auto chosen = pending.begin();
      // Weights 0, 60 and 40 sum to 100: draw 0 takes the first, 1 to 60 the second, 61 to 100 the
      // third.
      for (; chosen != pending.end(); ++chosen) {
        running += chosen->weight;
        if (running >= draw) break;
      }
      ordered.push_back(std::move(*chosen));
      pending.erase(chosen);
    }
    group = group_end;
  }
  return ordered;
}

std::vector<SRVRecord> OrderSRVRecords(std::vector<SRVRecord> records) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return OrderSRVRecords(std::move(records), [](uint64_t max) {
    return std::uniform_int_distribution<uint64_t>(0, max)(engine);
  });
}

}  // namespace k2v::sip_dns
