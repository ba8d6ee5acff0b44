// The periodic worker: registration refreshes and retries, the time-out of
// unanswered INVITEs, dialog clean-up and feeding the ringback file.
//
// It sleeps until the next of these is due instead of ticking all the time:
// an idle phone wakes about once a second (a safety net), not ten times.
// While a file stream plays it keeps the 100 ms pace the stream is fed at.
// Whatever adds work it could not foresee (a new account, a file stream,
// Exit) wakes it through SchedulerWake.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int64_t kTickMs = kTick.count();
constexpr int64_t kRegisterGapMs = 10000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// a + b, held at the largest value instead of overflowing (intervals come
// from the bus unchecked).
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kNever : sum;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kNever : product;
}

// When the scheduler registers `account` next: once its interval has passed
// since the last registration and 10 s since the last attempt; never without
// an interval, a name or a server address.
int64_t RegistrationDue(const SIPAccount& account) {
  if (account.RegisterInterval <= 0 || account.Name.empty() || account.ServerAddress.empty()) return kNever;
  return std::max(SaturatingAdd(account.TimeRegistered, SaturatingMul(account.RegisterInterval, 1000)),
                  SaturatingAdd(account.TimeRegisterAttempt, kRegisterGapMs));
}

}  // namespace

void SIPServer::SchedulerRun() {
  using Clock = std::chrono::steady_clock;
  log.Info("SchedulerRun - sheduler thread active");
  // The sleep is measured on the monotonic clock; `clock` only tells the
  // pass what time it is.
  Clock::time_point last_pass = Clock::now();
  Clock::time_point next_pass = last_pass + kTick;
  // With nothing due the sleep has no end: only new work (SchedulerWake)
  // or Exit ends it, so an idle phone's scheduler never wakes to look.
  bool idle = false;
  std::unique_lock lock(scheduler_wake_mutex);
  while (RunServer) {
    if (scheduler_woken) {
      scheduler_woken = false;
      // The new work is looked at in the next pass, which still comes no
      // sooner than a tick after the last one: the file stream is fed one
      // tick of audio per pass, and a burst of wakes must not flood it.
      next_pass = idle ? last_pass + kTick : std::min(next_pass, last_pass + kTick);
      idle = false;
    }
    const auto woken = [this] { return scheduler_woken || !RunServer; };
    if (idle) {
      scheduler_wake.wait(lock, woken);
      continue;
    }
    if (Clock::now() < next_pass) {
      scheduler_wake.wait_until(lock, next_pass, woken);
      continue;
    }
    lock.unlock();
    last_pass = Clock::now();
    const int64_t now = Now();
    const int64_t next = SchedulerPass(now);
    lock.lock();
    idle = next == kNever;
    if (!idle) next_pass = last_pass + std::chrono::milliseconds(next - now);
  }
  lock.unlock();
  log.Info("SchedulerRun exiting ");
}

void SIPServer::SchedulerWake() {
  {
    std::lock_guard lock(scheduler_wake_mutex);
    scheduler_woken = true;
  }
  scheduler_wake.notify_all();
}

int64_t SIPServer::SchedulerPass(int64_t now) {
  // Two overlapping passes would both find an account due before either
  // Register has stamped its attempt time, and register it twice.
  std::lock_guard pass(scheduler_mutex);
  // Due accounts are collected first and registered after the account lock
  // is released: Register sends and takes other locks.
  const auto accounts = AccountsSnapshot();
  std::vector<std::shared_ptr<SIPAccount>> due;
  for (const auto& account : accounts) {
    if (!shutting_down && now >= RegistrationDue(*account)) due.push_back(account);
  }
  for (const auto& account : due) {
    int64_t sent = account->TimeRegisterSent;
    log.Debug("SchedulerRun - register sip account index: ", account->Index, ", account: ", account->Name,
              ", time: ", now, ", register interval: ", account->RegisterInterval,
              ", timeout:", SaturatingAdd(sent, kRegisterGapMs), ", register sent: ", sent);
    Register(account->Index, nullptr);
  }
  Retransmit(now);
  int64_t call_timer = 0;
  if (DialogCount() > 0) {
    InviteTimeouts(now);
    call_timer = CallTimers(now);
    CleanupCallsDialogs();
  }
  if (RTPServer) RTPServer->HandleFileStreams();

  // When to come back. Register has stamped its attempts by now, so an
  // account just tried is due again 10 s later, not at once.
  const int64_t earliest = SaturatingAdd(now, kTickMs);
  int64_t next =
      scheduler_idle_limit_ms > 0 ? SaturatingAdd(now, std::max(scheduler_idle_limit_ms, kTickMs)) : kNever;
  if (RTPServer && RTPServer->FileStreamActive()) return earliest;
  for (const auto& account : accounts) next = std::min(next, RegistrationDue(*account));
  if (int64_t timeout = NextInviteTimeout(); timeout != 0) next = std::min(next, timeout);
  if (int64_t repeat = NextRetransmission(); repeat != 0) next = std::min(next, repeat);
  if (call_timer != 0) next = std::min(next, call_timer);
  for (const auto& dialog : dialogsSnapshot()) {
    // Removed by the first pass after its removal time.
    if (int64_t after = dialog->delete_after; after > 0) next = std::min(next, SaturatingAdd(after, 1));
  }
  // Nothing due at all: no pass until new work wakes the scheduler.
  if (next == kNever) return kNever;
  // Something still due now (its REGISTER not even attempted) is tried again
  // at the old pace.
  return std::max(next, earliest);
}

}  // namespace k2v::sip_server
