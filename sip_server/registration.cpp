// Registration of accounts and the answers to digest challenges.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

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

void SIPServer::AddCredentials(SIPPacket& request, const SIPAccount& account, const SIPPacket& challenge) {
  // A challenge without a nonce cannot be answered; the request goes as it is.
  if (challenge.AuthNonce.empty()) return;
  request.AuthUsername = account.AuthName;
  request.AuthAlgorithm = challenge.AuthAlgorithm;
  request.AuthRealm = challenge.AuthRealm;
  request.AuthNonce = challenge.AuthNonce;
  request.AuthQOP = challenge.AuthQOP;
  request.AuthOpaque = challenge.AuthOpaque;
  request.AuthURI = request.RequestURI;
  request.AuthProxy = challenge.AuthProxy;
  request.AuthResponse = request.CreateAuthResponse(challenge.AuthNonce, account.Password);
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
  request.Expires = 3600;

  if (challenge != nullptr) {
    request.CallId = challenge->CallId;
  } else {
    // The previous attempt of this account that got no final answer is not
    // waited for any more: its dialog goes, so unanswered attempts do not pile up.
    std::string previous;
    {
      std::lock_guard lock(account->mutex);
      previous = account->last_register_call_id;
      account->last_register_call_id = request.CallId;
    }
    if (!previous.empty()) {
      auto old = DialogByCallId(previous);
      if (old && old->CallStatus < 5 && old->delete_after == 0) ScheduleDestroyDialog(previous);
      // Its REGISTER is not repeated next to the new one.
      if (old && old->CallStatus < 5) StopRetransmissions(previous);
    }
    FindUpdateDialog(request);
    dialog = CreateDialog(account->Index, request, true, false, false);
  }

  if (challenge != nullptr) AddCredentials(request, *account, *challenge);

  log.Debug("Register [", request.CallId, "] - from: ", request.FromPeer, " (", request.SourceIP(), ":",
            request.SourcePort, "), ua: ", request.UserAgent, ", to: ", request.ToPeer);
  account->TimeRegisterAttempt = Now();
  // Its retry is due 10 s from now, maybe sooner than the scheduler's sleep
  // ends (a Register from the bus, or after a challenge).
  SchedulerWake();
  // Raised before the write: the registrar's answer is handled on the
  // receive thread and can overtake this thread between the write and the
  // rise, and the rise-only rule would then swallow the status (2 or 4)
  // the dialer is told about.
  UpdateCallStatus(*dialog, request.AuthResponse.empty() ? 2 : 4);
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
  UpdateCallStatus(*dialog, 20);
  ScheduleDestroyDialog(request.CallId);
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
      UpdateCallStatus(*dialog, 20);
      log.Error(
          handler, " [", packet.CallId, "] - registration refused after ", kMaxChallengesPerRegistration,
          " challenges, check the credentials of account: ", account->Name, " (index ", account->Index, ")");
      ScheduleDestroyDialog(packet.CallId);
      return;
    }
    UpdateCallStatus(*dialog, 3);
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
    UpdateCallStatus(*dialog, 5);
    log.Debug("HandleResponseOK [", packet.CallId, "] - registered account: ", packet.ToPeer);
    ScheduleDestroyDialog(packet.CallId);
    if (dialog->SipAccount) dialog->SipAccount->TimeRegistered = Now();
  } else if (packet.CseqMethod == "INVITE") {
    HandleInviteOK(packet, *dialog);
  } else if (packet.CseqMethod == "BYE") {
    HandleByeOK(packet, *dialog);
  } else if (packet.CseqMethod == "CANCEL") {
    HandleCancelOK(packet, *dialog);
  }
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
                                                 const SIPPacket* challenge) {
  SIPPacket request = RegisterRequest(*account);
  // The Contact the registration bound, with expires 0 on it as well: a
  // registrar goes by the Contact's parameter before the Expires header.
  request.Contact = "<sip:" + account->Name + "@" + request.SourceIP() + ":" +
                    std::to_string(request.SourcePort) + ">;expires=0";
  request.Expires = 0;
  request.ExpiresPresent = true;

  std::shared_ptr<SIPDialog> dialog;
  if (challenge != nullptr) {
    request.CallId = challenge->CallId;
    dialog = DialogByCallId(challenge->CallId);
    AddCredentials(request, *account, *challenge);
  } else {
    dialog = CreateDialog(account->Index, request, true, false, false);
    std::lock_guard lock(unregister_mutex);
    unregistrations[request.CallId] = false;
  }
  if (!dialog) return nullptr;

  log.Debug("Unregister [", request.CallId, "] - from: ", request.FromPeer, " (", request.SourceIP(), ":",
            request.SourcePort, "), ua: ", request.UserAgent, ", to: ", request.ToPeer);
  // Raised before the write, as Register does: the answer may overtake it.
  UpdateCallStatus(*dialog, request.AuthResponse.empty() ? 2 : 4);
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
    answered = std::exchange(found->second, true);
  }
  if (answered) {
    // The credentials were refused; the binding is left to expire.
    log.Warn("HandleUnregisterChallenge [", packet.CallId,
             "] - challenged again, registration not removed, account index: ", dialog.AccountIndex());
    UpdateCallStatus(dialog, 20);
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
  if (pending.empty()) return;
  // The answers, and a challenge to be answered, arrive on the receive loop.
  const auto deadline = std::chrono::steady_clock::now() + kUnregisterWait;
  auto all_answered = [&] {
    return std::all_of(pending.begin(), pending.end(), [](const auto& d) { return d->CallStatus >= 5; });
  };
  while (!all_answered() && RunServer && RunServerActive > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kUnregisterPoll);
  }
  for (const auto& dialog : pending) {
    const uint8_t status = dialog->CallStatus;
    if (status == 5) {
      log.Info("UnregisterAccounts [", dialog->CallId,
               "] - registration removed, account index: ", dialog->AccountIndex());
    } else {
      log.Warn("UnregisterAccounts [", dialog->CallId,
               "] - registration not confirmed, account index: ", dialog->AccountIndex(),
               ", status: ", status);
    }
  }
}

}  // namespace k2v::sip_server
