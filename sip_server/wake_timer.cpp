#include "sip_server/wake_timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace k2v::sip_server {

namespace {

int64_t ClockMs(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Far enough that it never fires in practice; re-armed if it ever does.
constexpr time_t kClockWatchSeconds = 365 * 24 * 3600;

}  // namespace

int64_t BootMs() { return ClockMs(CLOCK_BOOTTIME); }

int64_t WallMs() { return ClockMs(CLOCK_REALTIME); }

WakeTimer::WakeTimer() {
  boot_fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  wall_fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  valid_ = boot_fd_ >= 0 && wall_fd_ >= 0 && event_fd_ >= 0;
  if (valid_) ArmClockWatch();
}

WakeTimer::~WakeTimer() {
  for (int fd : {boot_fd_, wall_fd_, event_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void WakeTimer::ArmClockWatch() {
  // An absolute wall-clock timer with TFD_TIMER_CANCEL_ON_SET: the kernel
  // cancels it, and a read reports ECANCELED, whenever the clock is set.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec setting{};
  setting.it_value.tv_sec = now.tv_sec + kClockWatchSeconds;
  timerfd_settime(wall_fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &setting, nullptr);
}

void WakeTimer::Wake() {
  if (event_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (never in practice) still leaves the descriptor readable.
  [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
}

WakeTimer::Reason WakeTimer::Sleep(int64_t ms) {
  if (!valid_) return Reason::kError;
  itimerspec setting{};
  if (ms != kNever) {
    // Zero would disarm the timer: an overdue deadline fires after 1 ns.
    const int64_t wait = ms > 0 ? ms : 0;
    setting.it_value.tv_sec = static_cast<time_t>(wait / 1000);
    setting.it_value.tv_nsec = static_cast<long>(wait % 1000) * 1'000'000 + (wait == 0 ? 1 : 0);
  }
  if (timerfd_settime(boot_fd_, 0, &setting, nullptr) != 0) return Reason::kError;
  pollfd fds[3] = {{event_fd_, POLLIN, 0}, {wall_fd_, POLLIN, 0}, {boot_fd_, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(fds, 3, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Reason::kError;
  uint64_t count = 0;
  if (fds[0].revents & POLLIN) {
    [[maybe_unused]] ssize_t got = ::read(event_fd_, &count, sizeof count);
    return Reason::kWoken;
  }
  if (fds[1].revents & POLLIN) {
    const ssize_t got = ::read(wall_fd_, &count, sizeof count);
    ArmClockWatch();
    if (got < 0 && errno == ECANCELED) return Reason::kClockChanged;
    // The far timer itself ran out: nothing changed, sleep on.
    return Reason::kWoken;
  }
  [[maybe_unused]] ssize_t got = ::read(boot_fd_, &count, sizeof count);
  return Reason::kDeadline;
}

}  // namespace k2v::sip_server
