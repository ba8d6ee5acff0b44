// The scheduler's sleep: until a deadline on a clock that keeps counting
// while the phone is suspended, until another thread has new work, or until
// somebody sets the wall clock.
//
// A phone spends most of the day in system suspend. The monotonic clock
// stops there, so a refresh due in one hour, slept towards on it, would
// still be an hour away after two hours of suspend, with the registration
// long lapsed. CLOCK_BOOTTIME counts the suspended time: the timer fires at
// once on resume when its deadline passed meanwhile. Setting the wall clock
// (by hand, NTP, the network's time) wakes the sleep as well, so anything
// that reads the wall clock is looked at again.
#pragma once

#include <cstdint>
#include <limits>

namespace k2v::sip_server {

// Milliseconds on CLOCK_BOOTTIME: since boot, suspended time included.
int64_t BootMs();
// Milliseconds since the Unix epoch (the wall clock), for what is shown.
int64_t WallMs();

class WakeTimer {
 public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  enum class Reason { kDeadline, kWoken, kClockChanged, kError };

  WakeTimer();
  ~WakeTimer();
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  // False when the kernel refused one of the descriptors; Sleep then only
  // reports kError and the caller has to fall back on something else.
  bool Valid() const { return valid_; }
  // Ends a Sleep under way, or the next one, from any thread. Never blocks.
  void Wake();
  // Sleeps for `ms` milliseconds of CLOCK_BOOTTIME (kNever: no deadline),
  // or until Wake or a change of the wall clock, whichever comes first.
  Reason Sleep(int64_t ms);

 private:
  void ArmClockWatch();
  int boot_fd_ = -1;
  int wall_fd_ = -1;
  int event_fd_ = -1;
  bool valid_ = false;
};

}  // namespace k2v::sip_server
