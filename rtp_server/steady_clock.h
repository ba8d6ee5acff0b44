// The monotonic clock as the media engine and the call timers read it: it
// never jumps with the wall clock, so deadlines and silences measured on it
// stay right when the time of day is set.
#pragma once

#include <chrono>
#include <cstdint>

namespace k2v::rtp_server {

// Steady-clock milliseconds: deadlines, LastReceived, silences.
inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Now on an 8000 Hz clock, the rate of the RTP timestamps of every codec
// played here, as the jitter buffer and the RTCP jitter figure measure
// transit times. It wraps after some six days, which their arithmetic
// allows for.
inline uint32_t ArrivalClock() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 125);
}

}  // namespace k2v::rtp_server
