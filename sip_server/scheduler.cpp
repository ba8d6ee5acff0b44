// The periodic worker: registration refreshes and retries, the time-out of
// unanswered INVITEs, dialog clean-up and feeding the ringback file.
//
// It sleeps until the next of these is due instead of ticking all the time:
// an idle phone wakes about once a second (a safety net), not ten times.
// While a file stream plays it keeps the 100 ms pace the stream is fed at.
// Whatever adds work it could not foresee (a new account, a file stream,
// Exit) wakes it through SchedulerWake.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "rtp_server/udp_address.h"
#include "sip_server/network_monitor.h"
#include "sip_server/sip_server.h"
#include "sip_server/wake_timer.h"

namespace k2v::sip_server {

namespace {

constexpr int64_t kTickMs = 100;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Address and route events come in bursts (an address goes, another comes,
// the default route follows): they are looked at once this long after the
// first of them.
constexpr int64_t kNetworkSettleMs = 300;
// After a network change, an established call's re-INVITE waits at most
// this long for the registrar to tell us our new public address.
constexpr int64_t kMoveReinviteWaitMs = 1000;

// a + b, held at the largest value instead of overflowing (intervals come
// from the bus unchecked).
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kNever : sum;
}

}  // namespace

void SIPServer::SchedulerRun() {
  log.Info("SchedulerRun - sheduler thread active");
  // The pace is measured on CLOCK_BOOTTIME, which goes on counting while
  // the phone is suspended; `clock` only tells the pass what time it is.
  int64_t last_pass = BootMs();
  int64_t next_pass = last_pass + kTickMs;
  // With nothing due the sleep has no end: only new work (SchedulerWake),
  // a change of the wall clock or Exit ends it, so an idle phone's
  // scheduler never wakes to look.
  bool idle = false;
  bool sleep_failed = false;
  while (RunServer) {
    const int64_t boot = BootMs();
    if (!idle && boot >= next_pass) {
      last_pass = boot;
      const int64_t now = Now();
      const int64_t next = SchedulerPass(now);
      idle = next == kNever;
      if (!idle) next_pass = SaturatingAdd(last_pass, next - now);
      continue;
    }
    const WakeTimer::Reason reason = wake_timer->Sleep(idle ? WakeTimer::kNever : next_pass - boot);
    if (reason == WakeTimer::Reason::kDeadline) continue;
    if (reason == WakeTimer::Reason::kError) {
      // Without the timer descriptors the scheduler keeps the old tick:
      // more wake-ups, but nothing missed.
      if (!std::exchange(sleep_failed, true))
        log.Error("SchedulerRun - timer unusable, ticking every 100 ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      idle = false;
      next_pass = std::min(next_pass, BootMs());
      continue;
    }
    if (reason == WakeTimer::Reason::kClockChanged) {
      log.Info("SchedulerRun - wall clock set, deadlines looked at again");
    }
    // The new work is looked at in the next pass, which still comes no
    // sooner than a tick after the last one: the file stream is fed one
    // tick of audio per pass, and a burst of wakes must not flood it.
    next_pass = idle ? last_pass + kTickMs : std::min(next_pass, last_pass + kTickMs);
    idle = false;
  }
  log.Info("SchedulerRun exiting ");
}

void SIPServer::SchedulerWake() {
  if (wake_timer) wake_timer->Wake();
}

int64_t SIPServer::SchedulerPass(int64_t now) {
  // Two overlapping passes would both find an account due before either
  // Register has stamped its attempt time, and register it twice.
  std::lock_guard pass(scheduler_mutex);
  // Due accounts are collected first and registered after the account lock
  // is released: Register sends and takes other locks.
  const auto accounts = AccountsSnapshot();
  std::vector<std::shared_ptr<SIPAccount>> due;
  if (int64_t change = network_change_at; change != 0 && now >= change && !shutting_down) {
    network_change_at = 0;
    HandleNetworkChange();
  }
  // Replaced records' bindings removed (or given up on) release the new
  // records before these are looked at.
  const int64_t rebind = RebindPass(now);
  for (const auto& account : accounts) {
    // Claimed as the bus's Register claims it: whichever of the two takes
    // the attempt time first sends; the other finds it taken.
    int64_t seen = account->TimeRegisterAttempt;
    if (shutting_down || now < RegistrationDue(*account) || RebindHeld(account->Index)) continue;
    if (account->TimeRegisterAttempt.compare_exchange_strong(seen, now)) due.push_back(account);
  }
  for (const auto& account : due) {
    int64_t sent = account->TimeRegisterSent;
    log.Debug("SchedulerRun - register sip account index: ", account->Index, ", account: ", account->Name,
              ", time: ", now, ", register interval: ", account->RegisterInterval,
              ", timeout:", SaturatingAdd(sent, kRegisterGapMs), ", register sent: ", sent);
    ReloadCaFile(*account);
    Register(account->Index, nullptr);
  }
  Retransmit(now);
  if (int64_t moved = move_reinvite_at; moved != 0 && now >= moved) MovedCallsReinvite();
  const int64_t keepalive = SendKeepalives(now);
  int64_t call_timer = 0;
  if (DialogCount() > 0) {
    InviteTimeouts(now);
    RingTimeouts(now);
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
  for (const auto& account : accounts) {
    // A held record is looked at again when its removal ends (`rebind`).
    if (!RebindHeld(account->Index)) next = std::min(next, RegistrationDue(*account));
  }
  next = std::min(next, rebind);
  if (int64_t timeout = NextInviteTimeout(); timeout != 0) next = std::min(next, timeout);
  if (int64_t repeat = NextRetransmission(); repeat != 0) next = std::min(next, repeat);
  if (call_timer != 0) next = std::min(next, call_timer);
  next = std::min(next, keepalive);
  if (int64_t change = network_change_at; change != 0) next = std::min(next, change);
  if (int64_t moved = move_reinvite_at; moved != 0) next = std::min(next, moved);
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

// --- Keep-alives and network changes ---

bool SIPServer::BehindNat() const {
  std::lock_guard lock(address_mutex);
  if (addresses.external_address.empty()) return false;
  return addresses.external_address != addresses.local_address ||
         (addresses.external_port != 0 && addresses.external_port != addresses.bind_port);
}

void SIPServer::NoteServerExchange(uint32_t address, uint16_t port) {
  if (address == 0) return;
  const int64_t now = Now();
  for (const auto& account : AccountsSnapshot()) {
    if (account->ServerPort == port && IPuint32(account->ServerAddress) == address)
      account->LastServerExchange = now;
  }
}

int64_t SIPServer::SendKeepalives(int64_t now) {
  const int64_t interval = keepalive_interval_ms;
  // Without a NAT between us and the registrar nothing forgets the way in,
  // and every packet would only cost the phone battery.
  if (interval <= 0 || sip_socket < 0 || !BehindNat()) return kNever;
  int64_t next = kNever;
  for (const auto& account : AccountsSnapshot()) {
    const int64_t registered = account->TimeRegistered;
    if (registered == 0 || account->ServerAddress.empty() || account->RegisterFailures > 0) continue;
    // A connection keeps itself alive (the transports' CRLF ping).
    if (account->Transport != transport::Kind::kUdp) continue;
    // A binding that ran out is not kept open.
    if (now >= SaturatingAdd(registered, int64_t{account->GrantedExpires} * 1000)) continue;
    const int64_t last = account->LastServerExchange;
    // Due within a tick counts as due: the stamp of the last send is taken
    // a moment after the pass's `now`, and waking again a millisecond later
    // for it would double the idle phone's wake-ups.
    if (now + kTickMs - last < interval) {
      next = std::min(next, SaturatingAdd(last, interval));
      continue;
    }
    transport::Route route;
    sockaddr_in& destination = route.destination;
    destination.sin_family = AF_INET;
    destination.sin_port = htons(account->ServerPort);
    destination.sin_addr.s_addr = htonl(IPuint32(account->ServerAddress));
    // A double CRLF (RFC 5626 section 3.5.1): registrars take it for what it
    // is and drop it, while it renews the NAT's mapping on its way out.
    static constexpr char kPing[] = "\r\n\r\n";
    if (SendDatagram(std::string(kPing, sizeof kPing - 1), route)) {
      log.Trace("SendKeepalives - keep-alive to ", account->ServerAddress, ":", account->ServerPort,
                ", account: ", account->Name);
    }
    // Sent or not, the next one is due an interval later: a failed send is
    // the registration's business, not a reason to spin.
    account->LastServerExchange = now;
    next = std::min(next, SaturatingAdd(now, interval));
  }
  return next;
}

void SIPServer::NoteNetworkChange() {
  // The first event of a burst sets the time; the rest fall inside it.
  {
    // The subnets IsOutside knows may be the old network's.
    std::lock_guard lock(subnets_mutex);
    subnets_read = 0;
  }
  int64_t expected = 0;
  if (network_change_at.compare_exchange_strong(expected, Now() + kNetworkSettleMs)) SchedulerWake();
}

void SIPServer::HandleNetworkChange() {
  const AddressSettings settings = Addresses();
  const bool wildcard = settings.bind_address.empty() || settings.bind_address == "0.0.0.0";
  std::string routed;
  std::string before;
  if (!wildcard) {
    // A socket bound to one address only works while the phone has it.
    const bool present = NetworkMonitor::AddressPresent(settings.bind_address);
    if (!present) {
      if (!bind_address_lost.exchange(true)) {
        log.Error("NetworkChange - the address bound, ", settings.bind_address,
                  ", is gone: no calls or registrations until it comes back");
      }
      return;
    }
    if (!bind_address_lost.exchange(false)) return;
    log.Info("NetworkChange - the address bound, ", settings.bind_address, ", is back");
    SendSignalNetworkReady();
    routed = before = settings.bind_address;
  } else {
    // Where packets to the registrar (or the far side of a call) leave
    // from now: the kernel's choice of source address for that route.
    std::string target;
    for (const auto& account : AccountsSnapshot()) {
      if (!account->ServerAddress.empty()) {
        target = account->ServerAddress;
        break;
      }
    }
    if (target.empty()) {
      for (const auto& dialog : dialogsSnapshot()) {
        if (dialog->Call && dialog->CallStatus == Status::kAnswered) {
          target = dialog->RemoteAddress;
          break;
        }
      }
    }
    if (target.empty()) return;
    routed = rtp_server::RouteAddress(IPuint32(target), 0);
    before = settings.local_address;
    if (routed.empty()) {
      log.Info("NetworkChange - no route to ", target, " for now");
      return;
    }
    if (routed == before) return;
    log.Info("NetworkChange - our address is ", routed, " now (was ", before.empty() ? "unknown" : before,
             "), registering again");
    std::lock_guard lock(address_mutex);
    addresses.local_address = routed;
    // What the old network's registrar saw of us says nothing about the new
    // one: learned again from the next answer. One given to StartServer stays.
    if (!addresses.external_address_static) {
      addresses.external_address.clear();
      addresses.external_port = 0;
    }
  }
  for (const auto& account : AccountsSnapshot()) {
    if (account->Name.empty() || account->ServerAddress.empty()) continue;
    if (account->TimeRegistered == 0 && account->RegisterInterval <= 0) continue;
    // A new network is a new chance: no back-off left over from the old one.
    ResetRegisterBackoff(*account);
    Register(account->Index, nullptr);
  }
  bool in_call = false;
  for (const auto& dialog : dialogsSnapshot())
    in_call = in_call || (dialog->Call && dialog->CallStatus == Status::kAnswered);
  if (in_call) {
    move_reinvite_at = Now() + kMoveReinviteWaitMs;
    SchedulerWake();
  }
}

void SIPServer::MovedCallsReinvite() {
  if (move_reinvite_at.exchange(0) == 0) return;
  for (const auto& dialog : dialogsSnapshot()) {
    if (!dialog->Call || dialog->CallStatus != Status::kAnswered) continue;
    {
      // A fresh description: the address in the last one is gone.
      std::lock_guard lock(dialog->mutex);
      dialog->LastLocal.reset();
    }
    log.Info("MovedCallsReinvite [", dialog->CallId, "] - telling the far side our new address");
    if (!SendReinvite(dialog, false)) {
      log.Warn("MovedCallsReinvite [", dialog->CallId, "] - re-INVITE not sent (one is under way)");
    }
  }
}

}  // namespace k2v::sip_server
