// Registration of accounts and the answers to digest challenges.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "sip_server/dialer_files.h"
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

// A registrar that keeps challenging (a wrong password) gets this many
// answers per attempt; the next challenge ends the attempt.
constexpr int kMaxChallengesPerRegistration = 2;

}  // namespace

SIPPacket SIPServer::RegisterRequest(const SIPAccount& account) {
  namespace sip = network_packet::sip;
  const std::string own_address = OwnSIPAddress(account.ServerAddress);
  const uint16_t own_port = OwnSIPPort(account.ServerAddress);
  SIPPacket request = sip::NewRequest(sip::kRequestRegister, own_address, own_port, account.ServerAddress,
                                      account.ServerPort);
  if (account.Transport != transport::Kind::kUdp) request.Transport = transport::UriName(account.Transport);
  request.ContactPeer = account.Name;
  request.FromPeer = account.Name;
  request.ToPeer = account.Name;
  request.FromPeerAddress = account.Domain;
  request.ToPeerAddress = account.Domain;
  request.CseqSequence = NewCseqSequence();
  request.CseqMethod = "REGISTER";
  request.RequestURI = "sip:" + account.Domain + ";transport=" + request.Transport;
  request.MaxForwards = 69;
  if (Addresses().use_rport) {
    request.Vias = {"SIP/2.0/UDP " + own_address + ":" + std::to_string(own_port) +
                    ";branch=" + request.Branch + ";rport"};
  }
  return request;
}

std::string SIPServer::OwnContactURI(const SIPAccount& account) {
  std::string uri = "sip:" + account.Name + "@" + OwnSIPAddress(account.ServerAddress) + ":" +
                    std::to_string(OwnSIPPort(account.ServerAddress));
  // The registrar reaches us by the transport we registered over.
  if (account.Transport != transport::Kind::kUdp) {
    uri += std::string(";transport=") + transport::UriName(account.Transport);
  }
  return uri;
}

int64_t SIPServer::RegisterBackoffMs(uint32_t failures) {
  if (failures == 0) return 0;
  // 10 s doubling with every failure in a row, at most 30 minutes: a
  // wrong password or a registrar that is down is not hammered, and one
  // phone does not get the whole shared public address banned.
  const uint32_t doublings = std::min<uint32_t>(failures - 1, 16);
  return std::min<int64_t>(kRegisterGapMs << doublings, kRegisterBackoffMaxMs);
}

int64_t SIPServer::RegisterRefreshMs(int64_t interval_s, uint32_t granted_s) {
  if (interval_s <= 0) return -1;
  const int64_t interval_ms =
      interval_s > kMaxRegisterIntervalS ? kMaxRegisterIntervalS * 1000 : interval_s * 1000;
  // The binding ends after what the registrar granted, whatever the
  // account's interval: refreshed at half of a short grant, and ten
  // minutes before the end of a long one.
  if (granted_s == 0 || int64_t{granted_s} * 1000 > interval_ms) return interval_ms;
  if (granted_s < 1200) return int64_t{granted_s} * 500;
  return (int64_t{granted_s} - 600) * 1000;
}

int64_t SIPServer::RegistrationDue(const SIPAccount& account) {
  if (account.RegisterInterval <= 0 || account.Name.empty() || account.ServerAddress.empty()) return kNeverMs;
  const int64_t attempt = account.TimeRegisterAttempt;
  const int64_t registered = account.TimeRegistered;
  const int64_t failed = account.TimeRegisterFailed;
  const uint32_t failures = account.RegisterFailures;
  int64_t due;
  if (attempt == 0) {
    due = 0;  // never tried
  } else if (attempt > registered && attempt > failed) {
    // An attempt still waits for its answer; its transaction gives up after
    // 32 s and counts as a failure. This is only the net below that.
    due = attempt + kTransactionTimeoutMs + kRegisterGapMs;
  } else if (account.ConnectionLost) {
    due = 0;  // the binding went with the connection
  } else if (failures > 0) {
    due = std::max<int64_t>(failed + RegisterBackoffMs(failures), account.RetryAfterUntil);
  } else {
    due = registered + RegisterRefreshMs(account.RegisterInterval, account.GrantedExpires);
  }
  // Never two attempts of one account within 10 s, whatever a registrar
  // grants.
  return std::max(due, attempt + kRegisterGapMs);
}

void SIPServer::ResetRegisterBackoff(SIPAccount& account) {
  account.RegisterFailures = 0;
  account.RetryAfterUntil = 0;
}

void SIPServer::RegistrationFailed(SIPAccount& account, const std::string& call_id,
                                   const SIPPacket* response) {
  const int64_t now = Now();
  const uint32_t failures = ++account.RegisterFailures;
  account.TimeRegisterFailed = now;
  int64_t next = now + RegisterBackoffMs(failures);
  if (response != nullptr && response->RetryAfterSeconds > 0) {
    // The registrar says when it wants to hear from us again; held at a day
    // so that a silly value does not silence the phone for good (the
    // dialer's Register still goes at once).
    const int64_t wait =
        static_cast<int64_t>(std::min<uint64_t>(response->RetryAfterSeconds, kMaxRetryAfterS));
    account.RetryAfterUntil = now + wait * 1000;
    next = std::max(next, now + wait * 1000);
  }
  log.Info("Register [", call_id, "] - registration failed, attempt ", failures,
           " in a row, account: ", account.Name, " (index ", account.Index, ")",
           account.RegisterInterval > 0 ? ", next attempt in " + std::to_string((next - now) / 1000) + " s"
                                        : std::string(", no automatic retry"));
  SchedulerWake();
}

namespace {

// The challenges of a response: those of its header lines, or the one its
// Auth fields hold when it was put together rather than received.
std::vector<network_packet::sip::DigestChallenge> ChallengesOf(const SIPPacket& challenge) {
  if (!challenge.AuthChallenges.empty()) return challenge.AuthChallenges;
  return {{challenge.AuthProxy, challenge.AuthAlgorithm, challenge.AuthRealm, challenge.AuthNonce,
           challenge.AuthQOP, challenge.AuthOpaque}};
}

}  // namespace

std::optional<network_packet::sip::DigestChallenge> SIPServer::ChosenChallenge(const SIPPacket& request,
                                                                               SIPAccount& account,
                                                                               const SIPPacket& challenge,
                                                                               std::string* why) {
  namespace sip = network_packet::sip;
  if (!challenge.Response || (challenge.PacketType != 401 && challenge.PacketType != 407)) {
    *why = "it is not a challenge";
    return std::nullopt;
  }
  if (!IsStrictIPv4(account.ServerAddress) || request.DestinationAddress != IPuint32(account.ServerAddress)) {
    *why = request.CseqMethod + " goes to " + sip::AddressToString(request.DestinationAddress) +
           ", not to the server of account " + account.Name + " (" + account.ServerAddress + ")";
    return std::nullopt;
  }
  std::function<bool(const sip::DigestChallenge&)> ours;
  if (request.CseqMethod != "REGISTER") {
    std::string registrar_realm;
    {
      std::lock_guard lock(account.mutex);
      registrar_realm = account.registrar_realm;
    }
    ours = [&account, registrar_realm](const sip::DigestChallenge& c) {
      return c.Realm == account.Domain || c.Realm == registrar_realm;
    };
  }
  const auto challenges = ChallengesOf(challenge);
  const sip::DigestChallenge* chosen = sip::StrongestChallenge(challenges, ours);
  if (chosen == nullptr) {
    *why = "realm \"" + challenge.AuthRealm + "\" is not that of account " + account.Name;
    return std::nullopt;
  }
  if (!sip::IsAnswerable(*chosen)) {
    // A response this phone cannot compute right would only be refused,
    // and would count as an attempt the registrar saw.
    if (sip::ReadDigestAlgorithm(chosen->Algorithm).hash == sip::DigestHash::kUnknown) {
      *why = "digest algorithm \"" + chosen->Algorithm + "\" is not one this phone computes";
    } else {
      *why = "qop \"" + chosen->QOP + "\" is not one this phone computes";
    }
    return std::nullopt;
  }
  why->clear();
  return *chosen;
}

std::string SIPServer::CredentialsRefusal(const SIPPacket& request, SIPAccount& account,
                                          const SIPPacket& challenge) {
  std::string why;
  ChosenChallenge(request, account, challenge, &why);
  return why;
}

bool SIPServer::AddCredentials(SIPPacket& request, SIPAccount& account, const SIPPacket& challenge) {
  // A challenge without a nonce cannot be answered; the request goes as it is.
  if (challenge.AuthNonce.empty()) return true;
  std::string why;
  const auto chosen = ChosenChallenge(request, account, challenge, &why);
  if (!chosen) return false;
  request.AuthUsername = account.AuthName;
  request.AuthAlgorithm = chosen->Algorithm;
  request.AuthRealm = chosen->Realm;
  request.AuthNonce = chosen->Nonce;
  request.AuthQOP = chosen->QOP;
  request.AuthOpaque = chosen->Opaque;
  request.AuthURI = request.RequestURI;
  request.AuthProxy = chosen->Proxy;
  request.AuthResponse = request.CreateAuthResponse(chosen->Nonce, account.Password);
  if (request.AuthResponse.empty()) {
    log.Error("AddCredentials [", request.CallId, "] - no digest computed (random source or digest failed)");
    request.AuthNonce.clear();
    return false;
  }
  return true;
}

void SIPServer::ReloadCaFile(const SIPAccount& account) {
  if (!account.CaCertificates || account.CaFile.empty()) return;
  std::string reason;
  auto certificates = ReadCaFile(account.CaFile, &reason);
  if (!certificates) {
    log.Warn("ReloadCaFile - CA file not usable now, keeping the certificates read before - index: ",
             account.Index, ", file: ", account.CaFile, ": ", reason);
    return;
  }
  account.CaCertificates->Set(std::move(certificates));
}

void SIPServer::Register(uint8_t index, const SIPPacket* challenge) {
  std::shared_ptr<SIPAccount> account;
  std::shared_ptr<SIPDialog> dialog;
  if (index != kNoAccount) {
    account = SipAccountByIndex(index);
    if (!account) {
      log.Error("Register - SIP account not found - index: ", index);
      return;
    }
    if (HoldRegister(*account)) {
      log.Debug("Register - account ", account->Name, " (index ", index,
                ") registers once the binding of its previous settings is removed");
      return;
    }
  } else {
    if (challenge == nullptr) {
      log.Error("Register - SIP account not provided and no response packet to match");
      return;
    }
    dialog = DialogByCallId(challenge->CallId);
    if (!dialog) {
      log.Error("Register [", challenge->CallId, "] - SIP dialog not found");
      return;
    }
    account = dialog->SipAccount;
    if (!account) {
      log.Error("Register [", challenge->CallId, "] - SIP dialog not associated with any SIP account");
      return;
    }
  }

  SIPPacket request = RegisterRequest(*account);
  request.Expires = static_cast<uint16_t>(std::min<uint32_t>(account->RegisterExpires, 0xFFFF));
  request.ExpiresPresent = true;
  // Our Contact, and the one bound before when our address has changed
  // since (a new network, a public address learned): removed in the same
  // request, so the registrar never forks calls to a dead address.
  const std::string contact = OwnContactURI(*account);
  std::string previous;
  {
    std::lock_guard lock(account->mutex);
    account->pending_contact = contact;
    request.Contact = "<" + contact + ">";
    if (!account->bound_contact.empty() && account->bound_contact != contact) {
      request.Contact += ", <" + account->bound_contact + ">;expires=0";
    }
    if (challenge != nullptr) {
      request.CallId = challenge->CallId;
    } else {
      // Every refresh keeps the Call-ID (RFC 3261 section 10.2.4); its
      // CSeq rises with the server-wide counter.
      previous = account->last_register_call_id;
      if (previous.empty()) {
        account->last_register_call_id = request.CallId;
      } else {
        request.CallId = previous;
      }
    }
  }
  account->RegisterCseq = request.CseqSequence;

  if (challenge == nullptr) {
    if (!previous.empty()) {
      // The previous attempt of this account that got no final answer is
      // not waited for any more: its REGISTER is not repeated next to the
      // new one, and the new dialog takes the Call-ID over.
      auto old = DialogByCallId(previous);
      if (old && IsRegisterPending(old->CallStatus)) StopRetransmissions(previous);
    }
    FindUpdateDialog(request);
    dialog = CreateDialog(account->Index, request, true, false, false);
  }

  if (challenge != nullptr && !AddCredentials(request, *account, *challenge)) {
    // Credentials that cannot be right (an algorithm this phone does not
    // compute) or must not go there: the attempt ends as a refused one
    // rather than with a REGISTER the registrar can only challenge again.
    log.Warn("Register [", request.CallId, "] - challenge from ", challenge->SourceIP(), ":",
             challenge->SourcePort, " not answered, ", CredentialsRefusal(request, *account, *challenge),
             ": registration refused, account: ", account->Name, " (index ", account->Index, ")");
    UpdateCallStatus(*dialog, Status::kEnded);
    ScheduleDestroyDialog(request.CallId);
    RegistrationFailed(*account, request.CallId, challenge);
    return;
  }

  log.Debug("Register [", request.CallId, "] - from: ", request.FromPeer, " (", request.SourceIP(), ":",
            request.SourcePort, "), ua: ", request.UserAgent, ", to: ", request.ToPeer);
  account->TimeRegisterAttempt = Now();
  account->ConnectionLost = false;
  // Its retry is due 10 s from now, maybe sooner than the scheduler's sleep
  // ends (a Register from the bus, or after a challenge).
  SchedulerWake();
  // Raised before the write: the registrar's answer is handled on the
  // receive thread and can overtake this thread between the write and the
  // rise, and the rise-only rule would then swallow the status (2 or 4)
  // the dialer is told about.
  UpdateCallStatus(*dialog, request.AuthResponse.empty() ? Status::kRegistering : Status::kRegisteringAuth);
  if (WritePacket(request)) {
    account->TimeRegisterSent = Now();
    return;
  }
  // Nothing can answer a REGISTER that never left: the attempt has failed,
  // and the dialer must hear so instead of waiting at 2 or 4 for ever. The
  // scheduler tries again 10 s after this attempt.
  log.Error("Register [", request.CallId,
            "] - REGISTER could not be sent, registration failed - account: ", account->Name, " (index ",
            account->Index, "), server: ", account->ServerAddress, ":", account->ServerPort);
  UpdateCallStatus(*dialog, Status::kEnded);
  ScheduleDestroyDialog(request.CallId);
  RegistrationFailed(*account, request.CallId, nullptr);
}

void SIPServer::AnswerChallenge(SIPPacket& packet, const char* handler, const char* text) {
  log.Debug(handler, " [", packet.CallId, "] - ", text, " - from: ", packet.FromPeer, " (", packet.SourceIP(),
            ":", packet.SourcePort, "), ua: ", packet.UserAgent, ", to: ", packet.ToPeer);
  auto dialog = FindUpdateDialog(packet);
  if (!dialog) {
    log.Error(handler, " [", packet.CallId, "] - dialog not found");
    return;
  }
  auto account = dialog->SipAccount;
  if (!account) {
    log.Error(handler, " [", packet.CallId, "] - no associated SIP account");
    return;
  }
  if (packet.FromPeer != account->Name) {
    log.Debug(handler, " [", packet.CallId, "] - no such account: ", packet.FromPeer);
    return;
  }
  if (packet.CseqMethod == "REGISTER") {
    int answered;
    {
      std::lock_guard lock(dialog->mutex);
      answered = ++dialog->challenges_answered;
    }
    if (answered > kMaxChallengesPerRegistration) {
      UpdateCallStatus(*dialog, Status::kEnded);
      log.Error(
          handler, " [", packet.CallId, "] - registration refused after ", kMaxChallengesPerRegistration,
          " challenges, check the credentials of account: ", account->Name, " (index ", account->Index, ")");
      ScheduleDestroyDialog(packet.CallId);
      if (!IsUnregistration(packet.CallId)) RegistrationFailed(*account, packet.CallId, &packet);
      return;
    }
    UpdateCallStatus(*dialog, Status::kRegisterChallenged);
    if (IsStrictIPv4(account->ServerAddress) && packet.SourceAddress == IPuint32(account->ServerAddress)) {
      std::lock_guard lock(account->mutex);
      account->registrar_realm = packet.AuthRealm;
    }
    if (!HandleUnregisterChallenge(packet, *dialog)) Register(kNoAccount, &packet);
  } else if (packet.CseqMethod == "INVITE") {
    AnswerInviteChallenge(packet, *dialog, handler);
  } else if (packet.CseqMethod == "BYE" && packet.PacketType == 401) {
    AnswerByeChallenge(packet, *dialog, handler);
  }
}

void SIPServer::HandleResponseUnauthorized(SIPPacket& packet) {
  AnswerChallenge(packet, "HandleResponseUnauthorized", "401 - unauthorized");
}

void SIPServer::HandleResponseAuthenticationRequired(SIPPacket& packet) {
  AnswerChallenge(packet, "HandleResponseAuthenticationRequired", "407 - authentication required");
}

void SIPServer::HandleResponseOK(SIPPacket& packet) {
  log.Debug("HandleResponseOK [", packet.CallId, "] - OK - from: ", packet.FromPeer, " (", packet.SourceIP(),
            ":", packet.SourcePort, "), ua: ", packet.UserAgent, ", to: ", packet.ToPeer);
  auto dialog = FindUpdateDialog(packet);
  if (!dialog) {
    log.Debug("HandleResponseOK [", packet.CallId, "] - dialog not found");
    return;
  }
  if (packet.CseqMethod == "REGISTER") {
    if (dialog->SipAccount && packet.CseqSequence < dialog->SipAccount->RegisterCseq) {
      // An answer overtaken by a newer REGISTER of the same registration
      // (a refresh, or the removal that followed it on its Call-ID).
      log.Debug("HandleResponseOK [", packet.CallId, "] - stale answer to REGISTER, CSeq ", packet.Cseq);
      return;
    }
    UpdateCallStatus(*dialog, Status::kRegistered);
    log.Debug("HandleResponseOK [", packet.CallId, "] - registered account: ", packet.ToPeer);
    ScheduleDestroyDialog(packet.CallId);
    if (dialog->SipAccount && !IsUnregistration(packet.CallId)) Registered(*dialog->SipAccount, packet);
  } else if (packet.CseqMethod == "INVITE") {
    HandleInviteOK(packet, *dialog);
  } else if (packet.CseqMethod == "BYE") {
    HandleByeOK(packet, *dialog);
  } else if (packet.CseqMethod == "CANCEL") {
    HandleCancelOK(packet, *dialog);
  }
}

uint32_t SIPServer::GrantedExpires(SIPAccount& account, const SIPPacket& ok) {
  std::string ours;
  {
    std::lock_guard lock(account.mutex);
    ours = account.pending_contact;
  }
  // The registrar lists every binding of the address-of-record; ours is
  // the one with our URI. A registrar that rewrote it (one binding only)
  // still means ours.
  std::optional<uint32_t> granted;
  for (const auto& value : ok.Contacts) {
    if (network_packet::sip::ExtractURI(value) == ours)
      granted = network_packet::sip::ExtractContactExpires(value);
  }
  if (!granted && ok.Contacts.size() == 1)
    granted = network_packet::sip::ExtractContactExpires(ok.Contacts[0]);
  if (!granted && ok.ExpiresReceived >= 0) granted = static_cast<uint32_t>(ok.ExpiresReceived);
  return granted.value_or(account.RegisterExpires);
}

void SIPServer::Registered(SIPAccount& account, const SIPPacket& ok) {
  const uint32_t granted = GrantedExpires(account, ok);
  const int64_t now = Now();
  std::string bound;
  bool moved;
  {
    std::lock_guard lock(account.mutex);
    bound = account.pending_contact;
    account.bound_contact = bound;
    moved = OwnContactURI(account) != bound;
  }
  // Twice in a row is a network that moved under a registration; more is
  // a registrar that sees us differently every time: the next refresh
  // carries whatever it saw last.
  moved = moved && ++account.MovedInARow <= 2;
  if (!moved) account.MovedInARow = 0;
  account.GrantedExpires = granted;
  account.TimeRegistered = now;
  account.LastServerExchange = now;
  ResetRegisterBackoff(account);
  const int64_t refresh = RegisterRefreshMs(account.RegisterInterval, granted);
  // What the registrar told us about our address (received/rport of this
  // very answer) may make our Contact another one: bound again at once.
  log.Info("HandleResponseOK [", ok.CallId, "] - registered account: ", account.Name, " (index ",
           account.Index, "), granted ", granted, " s",
           refresh > 0 ? ", refresh in " + std::to_string(refresh / 1000) + " s" : std::string(),
           moved ? ", registering again from our address as the registrar sees it" : "");
  SchedulerWake();
  if (moved) Register(account.Index, nullptr);
  MovedCallsReinvite();
}

void SIPServer::HandleResponseIntervalTooBrief(SIPPacket& packet) {
  auto dialog = DialogByCallId(packet.CallId);
  auto account = dialog ? dialog->SipAccount : nullptr;
  if (!dialog || dialog->Call || !account || packet.CseqMethod != "REGISTER" ||
      IsUnregistration(packet.CallId)) {
    HandleResponseTerminatedOther(packet);
    return;
  }
  const uint32_t asked = account->RegisterExpires;
  const uint32_t minimum = packet.MinExpires;
  // A registrar that wants more than it said before, within reason, gets
  // it at once; anything else (no Min-Expires, the same again, weeks) is a
  // failure like any other.
  if (minimum <= asked || minimum > kMaxRegisterIntervalS) {
    log.Warn("HandleResponseIntervalTooBrief [", packet.CallId, "] - 423 with Min-Expires ", minimum,
             " after asking for ", asked, " s, registration failed, account: ", account->Name);
    HandleResponseTerminatedOther(packet);
    return;
  }
  log.Info("HandleResponseIntervalTooBrief [", packet.CallId, "] - registrar wants at least ", minimum,
           " s, registering ", account->Name, " again with it");
  account->RegisterExpires = minimum;
  ScheduleDestroyDialog(packet.CallId);
  Register(account->Index, nullptr);
}

bool SIPServer::IsUnregistration(const std::string& call_id) {
  std::lock_guard lock(unregister_mutex);
  return unregistrations.contains(call_id);
}

// --- Removing the registrations on shutdown ---

namespace {

// A binding lives for the Expires of the REGISTER that made it.
constexpr int64_t kBindingLifetimeMs = 3600 * 1000;
// How long the shutdown waits, in all, for the registrars' answers.
constexpr auto kUnregisterWait = std::chrono::seconds(1);
constexpr auto kUnregisterPoll = std::chrono::milliseconds(10);

}  // namespace

std::shared_ptr<SIPDialog> SIPServer::Unregister(const std::shared_ptr<SIPAccount>& account,
                                                 const SIPPacket* challenge, const std::string& call_id) {
  SIPPacket request = RegisterRequest(*account);
  // Answers to anything older on its Call-ID are stale from now on.
  account->RegisterCseq = request.CseqSequence;
  // The Contact the registration bound, with expires 0 on it as well: a
  // registrar goes by the Contact's parameter before the Expires header.
  std::string bound;
  {
    std::lock_guard lock(account->mutex);
    bound = account->bound_contact;
  }
  // The binding we made, even from an address we have since left.
  if (bound.empty()) {
    bound = "sip:" + account->Name + "@" + request.SourceIP() + ":" + std::to_string(request.SourcePort);
  }
  request.Contact = "<" + bound + ">;expires=0";
  request.Expires = 0;
  request.ExpiresPresent = true;

  std::shared_ptr<SIPDialog> dialog;
  if (challenge != nullptr) {
    request.CallId = challenge->CallId;
    dialog = DialogByCallId(challenge->CallId);
    if (dialog && !AddCredentials(request, *account, *challenge)) {
      log.Warn("Unregister [", request.CallId, "] - challenge from ", challenge->SourceIP(), ":",
               challenge->SourcePort, " not answered, ", CredentialsRefusal(request, *account, *challenge),
               ": registration not removed, account index: ", account->Index);
      UpdateCallStatus(*dialog, Status::kEnded);
      return nullptr;
    }
  } else {
    if (!call_id.empty()) request.CallId = call_id;
    // Known as a removal before its dialog can be seen: its statuses are
    // not the dialer's registration statuses.
    {
      std::lock_guard lock(unregister_mutex);
      unregistrations[request.CallId] = false;
    }
    dialog = CreateDialog(account->Index, request, true, false, false, account);
  }
  if (!dialog) return nullptr;

  log.Debug("Unregister [", request.CallId, "] - from: ", request.FromPeer, " (", request.SourceIP(), ":",
            request.SourcePort, "), ua: ", request.UserAgent, ", to: ", request.ToPeer);
  // Raised before the write, as Register does: the answer may overtake it.
  UpdateCallStatus(*dialog, request.AuthResponse.empty() ? Status::kRegistering : Status::kRegisteringAuth);
  if (!WritePacket(request)) return nullptr;
  return dialog;
}

bool SIPServer::HandleUnregisterChallenge(SIPPacket& packet, SIPDialog& dialog) {
  bool answered = false;
  {
    std::lock_guard lock(unregister_mutex);
    auto found = unregistrations.find(packet.CallId);
    if (found == unregistrations.end()) {
      if (!shutting_down) return false;
      // A registration under way when the shutdown began: answering would
      // renew the binding that is being taken back.
      log.Debug("HandleUnregisterChallenge [", packet.CallId, "] - shutting down, challenge not answered");
      return true;
    }
    if (dialog.SipAccount && packet.CseqSequence < dialog.SipAccount->RegisterCseq) {
      // To the REGISTER the removal followed on the same Call-ID.
      log.Debug("HandleUnregisterChallenge [", packet.CallId, "] - stale challenge, CSeq ", packet.Cseq);
      return true;
    }
    answered = std::exchange(found->second, true);
  }
  if (answered) {
    // The credentials were refused; the binding is left to expire.
    log.Warn("HandleUnregisterChallenge [", packet.CallId,
             "] - challenged again, registration not removed, account index: ", dialog.AccountIndex());
    UpdateCallStatus(dialog, Status::kEnded);
    return true;
  }
  if (dialog.SipAccount) Unregister(dialog.SipAccount, &packet);
  return true;
}

void SIPServer::UnregisterAccounts() {
  shutting_down = true;
  // A scheduler pass under way finishes its REGISTERs first; later passes
  // register nothing.
  { std::lock_guard pass(scheduler_mutex); }
  if (sip_socket < 0) return;
  const int64_t now = Now();
  std::vector<std::shared_ptr<SIPDialog>> pending;
  for (const auto& account : AccountsSnapshot()) {
    const int64_t registered = account->TimeRegistered;
    if (registered == 0 || now - registered >= kBindingLifetimeMs || account->ServerAddress.empty()) continue;
    log.Info("UnregisterAccounts - removing the registration of account: ", account->Name,
             ", index: ", account->Index);
    if (auto dialog = Unregister(account, nullptr)) pending.push_back(std::move(dialog));
  }
  {
    // Removals of replaced records' bindings still under way share the wait.
    std::lock_guard lock(rebind_mutex);
    for (const auto& [index, entries] : rebinds) {
      for (const auto& entry : entries) {
        if (entry.dialog && IsRegisterPending(entry.dialog->CallStatus)) pending.push_back(entry.dialog);
      }
    }
  }
  if (pending.empty()) return;
  // The answers, and a challenge to be answered, arrive on the receive loop.
  const auto deadline = std::chrono::steady_clock::now() + kUnregisterWait;
  auto all_answered = [&] {
    return std::all_of(pending.begin(), pending.end(),
                       [](const auto& d) { return !IsRegisterPending(d->CallStatus); });
  };
  while (!all_answered() && RunServer && RunServerActive > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kUnregisterPoll);
  }
  for (const auto& dialog : pending) {
    const Status status = dialog->CallStatus;
    if (status == Status::kRegistered) {
      log.Info("UnregisterAccounts [", dialog->CallId,
               "] - registration removed, account index: ", dialog->AccountIndex());
    } else {
      log.Warn("UnregisterAccounts [", dialog->CallId,
               "] - registration not confirmed, account index: ", dialog->AccountIndex(),
               ", status: ", status);
    }
  }
}

// --- Replacing an account ---

namespace {

// A REGISTER of either record binds the same Contact for the same
// address-of-record at the same registrar.
bool SameBinding(const SIPAccount& a, const SIPAccount& b) {
  return a.Name == b.Name && a.Domain == b.Domain && a.ServerAddress == b.ServerAddress &&
         a.ServerPort == b.ServerPort && a.Transport == b.Transport;
}

// The connection of one record would do for the other: same server, same
// transport, and for TLS the same name and certificates to check it by.
bool SameConnection(const SIPAccount& a, const SIPAccount& b) {
  return a.Transport == b.Transport && a.ServerAddress == b.ServerAddress && a.ServerPort == b.ServerPort &&
         a.TlsName == b.TlsName && a.CaCertificates == b.CaCertificates;
}

}  // namespace

bool SIPServer::MayBeBound(SIPAccount& earlier) {
  if (earlier.Name.empty() || earlier.ServerAddress.empty()) return false;
  const int64_t registered = earlier.TimeRegistered;
  if (registered != 0 && Now() - registered < kBindingLifetimeMs) return true;
  std::string call_id;
  {
    std::lock_guard lock(earlier.mutex);
    call_id = earlier.last_register_call_id;
  }
  // A REGISTER without its final answer may have been taken by now.
  auto dialog = call_id.empty() ? nullptr : DialogByCallId(call_id);
  return dialog && !dialog->Call && dialog->SipAccount.get() == &earlier &&
         IsRegisterPending(dialog->CallStatus);
}

void SIPServer::StoreAccount(std::shared_ptr<SIPAccount> account) {
  const uint8_t index = account->Index;
  // Held from before the new record can be seen until its predecessor is
  // dealt with: the scheduler must not register it in between.
  uint64_t id;
  {
    std::lock_guard lock(rebind_mutex);
    id = ++rebind_ids;
    rebinds[index].push_back({.id = id, .deadline = Now() + kUnregisterWaitMs});
  }
  std::shared_ptr<SIPAccount> earlier;
  {
    std::lock_guard lock(accounts_mutex);
    earlier = std::exchange(sip_accounts[index], account);
  }
  bool remove = false;
  bool close = false;
  if (earlier && earlier != account) {
    close = earlier->Transport != transport::Kind::kUdp && !SameConnection(*earlier, *account);
    if (SameBinding(*earlier, *account)) {
      // The new record refreshes the same binding on the same Call-ID.
      std::string call_id, bound, realm;
      {
        std::lock_guard lock(earlier->mutex);
        call_id = earlier->last_register_call_id;
        bound = earlier->bound_contact;
        realm = earlier->registrar_realm;
      }
      std::lock_guard lock(account->mutex);
      account->last_register_call_id = call_id;
      account->bound_contact = bound;
      account->registrar_realm = realm;
    } else {
      remove = sip_socket >= 0 && !shutting_down && MayBeBound(*earlier);
    }
  }
  std::shared_ptr<SIPDialog> dialog;
  if (remove) {
    std::string call_id;
    {
      std::lock_guard lock(earlier->mutex);
      call_id = earlier->last_register_call_id;
    }
    // A REGISTER of the old record still under way is not repeated next to
    // its removal, which follows it on the same Call-ID.
    if (!call_id.empty()) StopRetransmissions(call_id);
    log.Info("StoreAccount - removing the binding of account: ", earlier->Name, " (index ", index, ") at ",
             earlier->ServerAddress, ":", earlier->ServerPort, " over ",
             transport::KindName(earlier->Transport), " before registering its new settings");
    dialog = Unregister(earlier, nullptr, call_id);
  }
  bool others = false;
  {
    std::lock_guard lock(rebind_mutex);
    auto& entries = rebinds[index];
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const Rebind& r) { return r.id == id; });
    if (entry != entries.end()) {
      if (dialog) {
        entry->earlier = earlier;
        entry->dialog = dialog;
      } else {
        entries.erase(entry);
      }
    }
    others = !entries.empty() && !dialog;
    if (entries.empty()) rebinds.erase(index);
  }
  // Nothing to wait for: a connection the new record has no use for goes
  // now, unless an earlier removal still needs it.
  if (!dialog && close && !others && sip_transport) sip_transport->Close(index);
  // The new record may be due at once (or as soon as the removal is
  // answered); the scheduler may be asleep.
  SchedulerWake();
}

bool SIPServer::HoldRegister(SIPAccount& account) {
  std::lock_guard lock(rebind_mutex);
  if (!rebinds.contains(account.Index)) return false;
  account.RegisterHeld = true;
  return true;
}

bool SIPServer::RebindHeld(uint8_t index) {
  std::lock_guard lock(rebind_mutex);
  return rebinds.contains(index);
}

int64_t SIPServer::RebindPass(int64_t now) {
  std::vector<Rebind> ended;
  std::vector<std::shared_ptr<SIPAccount>> released;
  int64_t next = kNeverMs;
  {
    std::lock_guard lock(rebind_mutex);
    for (auto it = rebinds.begin(); it != rebinds.end();) {
      auto& entries = it->second;
      for (auto entry = entries.begin(); entry != entries.end();) {
        const bool answered = entry->dialog && !IsRegisterPending(entry->dialog->CallStatus);
        if (answered || now >= entry->deadline) {
          ended.push_back(std::move(*entry));
          entry = entries.erase(entry);
        } else {
          next = std::min(next, entry->deadline);
          ++entry;
        }
      }
      if (!entries.empty()) {
        ++it;
        continue;
      }
      // Released under the lock, so that a Register held meanwhile is
      // either seen here or not held at all.
      if (auto current = SipAccountByIndex(it->first)) released.push_back(std::move(current));
      it = rebinds.erase(it);
    }
  }
  for (const Rebind& entry : ended) {
    const uint8_t index = entry.earlier ? entry.earlier->Index : kNoAccount;
    if (!entry.dialog) continue;
    const std::string& call_id = entry.dialog->CallId;
    const Status status = entry.dialog->CallStatus;
    if (status == Status::kRegistered) {
      log.Info("RebindPass [", call_id,
               "] - binding of the previous settings removed, account index: ", index);
    } else {
      // Given up: the new settings register anyway, and the old binding
      // runs out at its registrar.
      log.Warn("RebindPass [", call_id, "] - removal of the previous settings' binding not confirmed within ",
               kUnregisterWaitMs, " ms, status: ", status, ", account index: ", index);
      StopRetransmissions(call_id);
      ScheduleDestroyDialog(call_id);
    }
  }
  for (const auto& current : released) {
    bool close = false;
    for (const Rebind& entry : ended) {
      if (entry.earlier && entry.earlier->Index == current->Index &&
          entry.earlier->Transport != transport::Kind::kUdp && !SameConnection(*entry.earlier, *current)) {
        close = true;
      }
    }
    if (close && sip_transport) sip_transport->Close(current->Index);
    if (current->RegisterHeld.exchange(false) && !shutting_down) Register(current->Index, nullptr);
  }
  return next;
}

void SIPServer::AccountConnectionLost(int index) {
  auto account = SipAccountByIndex(static_cast<uint8_t>(index));
  if (!account || account->TimeRegistered == 0 || shutting_down) return;
  // The registrar routes our calls over the connection it had: without it
  // we are unreachable until a REGISTER on a new one (the 10 s gap between
  // attempts still holds against a server that keeps dropping us).
  log.Info("AccountConnectionLost - connection of account ", account->Name, " (index ", account->Index,
           ") dropped, registering again");
  account->ConnectionLost = true;
  SchedulerWake();
}

void SIPServer::AccountConnectionFailed(int index, const std::string& reason) {
  auto account = SipAccountByIndex(static_cast<uint8_t>(index));
  if (!account) return;
  std::string call_id;
  {
    std::lock_guard lock(account->mutex);
    call_id = account->last_register_call_id;
  }
  auto dialog = call_id.empty() ? nullptr : DialogByCallId(call_id);
  // The REGISTER waiting on that connection never left: its attempt fails
  // now rather than after 32 s, and the dialer hears it (status 20). The
  // transports' ERROR line said why.
  if (!dialog || !IsRegisterPending(dialog->CallStatus)) return;
  StopRetransmissions(call_id);
  UpdateCallStatus(*dialog, Status::kEnded);
  ScheduleDestroyDialog(call_id);
  if (!IsUnregistration(call_id)) RegistrationFailed(*account, call_id, nullptr);
  log.Debug("AccountConnectionFailed [", call_id, "] - ", reason);
}

}  // namespace k2v::sip_server
