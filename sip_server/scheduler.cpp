// The periodic worker: registration refreshes and retries, dialog clean-up.
#include <chrono>
#include <limits>
#include <thread>

#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int64_t kRegisterGapMs = 10000;

// a + b, held at the largest value instead of overflowing (intervals come
// from the bus unchecked).
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<int64_t>::max() : product;
}

}  // namespace

void SIPServer::SchedulerRun() {
  log.Info("SchedulerRun - sheduler thread active");
  while (RunServer) {
    std::this_thread::sleep_for(kTick);
    if (!RunServer) break;
    SchedulerPass(Now());
  }
  log.Info("SchedulerRun exiting ");
}

void SIPServer::SchedulerPass(int64_t now) {
  // Two overlapping passes would both find an account due before either
  // Register has stamped its attempt time, and register it twice.
  std::lock_guard pass(scheduler_mutex);
  // Due accounts are collected first and registered after the account lock
  // is released: Register sends and takes other locks.
  std::vector<std::shared_ptr<SIPAccount>> due;
  for (const auto& account : AccountsSnapshot()) {
    if (account->RegisterInterval <= 0) continue;
    if (now < SaturatingAdd(account->TimeRegistered, SaturatingMul(account->RegisterInterval, 1000)))
      continue;
    if (now < SaturatingAdd(account->TimeRegisterAttempt, kRegisterGapMs)) continue;
    if (account->Name.empty() || account->ServerAddress.empty()) continue;
    due.push_back(account);
  }
  for (const auto& account : due) {
    int64_t sent = account->TimeRegisterSent;
    log.Debug("SchedulerRun - register sip account index: ", account->Index, ", account: ", account->Name,
              ", time: ", now, ", register interval: ", account->RegisterInterval,
              ", timeout:", SaturatingAdd(sent, kRegisterGapMs), ", register sent: ", sent);
    Register(account->Index, nullptr);
  }
  if (DialogCount() > 0) CleanupCallsDialogs();
}

}  // namespace k2v::sip_server
