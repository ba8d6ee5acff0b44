// RFC 2782 ordering of SRV records: the order in which a client tries the
// targets of one SRV lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace k2v::sip_dns {

struct SRVRecord {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const SRVRecord&) const = default;
};

// Returns a number drawn uniformly from 0 to `max` inclusive.
using RandomSource = std::function<uint64_t(uint64_t max)>;

// Orders `records` by ascending priority and, within one priority, by the
// weighted random selection of RFC 2782: records of weight 0 are put first,
// then repeatedly a number from 0 to the sum of the remaining weights is
// drawn and the first record whose running weight sum reaches it is taken
// next. A record of weight 0 is therefore taken early only rarely, and
// records of equal weight equally often. Records of one priority otherwise
// keep their given order before each draw. Thread-safe as long as `random` is.
std::vector<SRVRecord> OrderSRVRecords(std::vector<SRVRecord> records, const RandomSource& random);

// The same with a randomly seeded source private to the calling thread.
std::vector<SRVRecord> OrderSRVRecords(std::vector<SRVRecord> records);

}  // namespace k2v::sip_dns
