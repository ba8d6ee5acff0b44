// Test harness: a UDP relay that stands between two parties and treats
// their datagrams the way a bad network would. It drops, delays, duplicates
// and reorders them at set rates, decided by a seeded random generator for
// each direction, so the n-th datagram of a direction meets the same fate on
// every run with the same seed, whatever the other direction does.
//
// Party A sends to `port_for_a()` and sees B there; party B sends to
// `port_for_b()` and sees A there. A datagram that reaches the port of one
// party is sent on to the other from the port that party knows. A party
// given without a port is learned from the source of its latest datagram.
//
// One thread of the relay's own does the work; the destructor stops and
// joins it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace k2v::testing {

class LossyRelay {
 public:
  // What happens to the datagrams of one direction.
  struct Impairment {
    double loss = 0;       // share dropped, 0 to 1
    double duplicate = 0;  // share sent twice (the copy goes out 1 ms later)
    double reorder = 0;    // share held back long enough for the next ones to overtake
    int delay_min_ms = 0;  // every datagram waits a uniform random time in
    int delay_max_ms = 0;  // [min, max] milliseconds
  };
  struct Options {
    std::string listen_address = "127.0.0.1";  // both relay ports bind here
    uint16_t port_for_a = 0;                   // 0: any free port
    uint16_t port_for_b = 0;
    std::string a_address = "127.0.0.1";
    uint16_t a_port = 0;  // 0: learned from A's datagrams
    std::string b_address = "127.0.0.1";
    uint16_t b_port = 0;  // 0: learned from B's datagrams
    Impairment a_to_b;
    Impairment b_to_a;
    uint64_t seed = 1;
  };
  // Datagrams of one direction so far.
  struct Counts {
    uint64_t received = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t sent = 0;  // copies included
  };

  // Binds both ports and starts the relay; nullptr (with the reason in
  // `error`) when an address does not parse or a port cannot be bound.
  static std::unique_ptr<LossyRelay> Start(const Options& options, std::string* error = nullptr);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  uint16_t port_for_a() const { return port_for_a_; }
  uint16_t port_for_b() const { return port_for_b_; }
  Counts a_to_b() const;
  Counts b_to_a() const;

 private:
  LossyRelay() = default;
  void Run();

  Options options_;
  int socket_for_a_ = -1;
  int socket_for_b_ = -1;
  int stop_fd_ = -1;
  uint16_t port_for_a_ = 0;
  uint16_t port_for_b_ = 0;
  mutable std::mutex counts_mutex_;
  Counts counts_[2];  // guarded by counts_mutex_: [0] A to B, [1] B to A
  std::thread thread_;
};

}  // namespace k2v::testing
