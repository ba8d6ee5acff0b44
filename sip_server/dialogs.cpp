// Accounts, dialogs and the call registry.
#include "sip_server/dialogs.h"

#include "sip_server/sip_server.h"

namespace k2v::sip_server {

std::string TrimContact(const std::string& contact) { return network_packet::sip::ExtractURI(contact); }

SIPDialog::~SIPDialog() {
  // The call's SRTP keys sit in the bodies of its messages and in our own
  // descriptions; nothing of them may linger in freed memory. A message
  // still shared with a handler is left to that handler.
  for (auto* messages : {&RequestByCseq, &ResponseByCseq}) {
    for (auto& [cseq, message] : *messages) rtp_server::ScrubKeys(message.Payload);
  }
  for (auto* message : {&CallRequest, &CallResponse, &Reinvite}) {
    if (*message && message->use_count() == 1) rtp_server::ScrubKeys((*message)->Payload);
  }
  rtp_server::ScrubKeys(LastLocalSdp);
  if (LastLocal) {
    for (std::string& crypto : LastLocal->Audio.Crypto) rtp_server::ScrubKeys(crypto);
  }
}

std::shared_ptr<SIPDialog> SIPServer::CreateDialog(uint8_t index, const SIPPacket& message, bool outbound,
                                                   bool received, bool call,
                                                   std::shared_ptr<SIPAccount> account) {
  auto dialog = std::make_shared<SIPDialog>();
  dialog->RequestURI = message.RequestURI;
  dialog->CallId = message.CallId;
  dialog->Connection = message.Connection;
  dialog->Transport = message.Transport;
  dialog->FromFull = message.From;
  dialog->FromPeer = message.FromPeer;
  dialog->FromPeerDisplayName = message.FromPeerDisplayName;
  dialog->FromPeerAddress = message.FromPeerAddress;
  dialog->ToFull = message.To;
  dialog->ToPeer = message.ToPeer;
  dialog->ToPeerDisplayName = message.ToPeerDisplayName;
  dialog->ToPeerAddress = message.ToPeerAddress;
  dialog->ContactPeer = message.ContactPeer;
  dialog->ContactPeerAddress = message.ContactPeerAddress;
  dialog->ContactFull = TrimContact(message.Contact);
  dialog->Routes = message.Routes;
  dialog->CseqSequence = message.CseqSequence;
  dialog->Vias = message.Vias;
  dialog->Outbound = outbound;
  dialog->Call = call;
  if (received) {
    dialog->RemoteAddress = message.SourceIP();
    dialog->RemotePort = message.SourcePort;
    dialog->FirstSource = message.SourceAddress;
    dialog->ContactRemote = dialog->ContactFull;
  } else {
    dialog->RemoteAddress = message.DestinationIP();
    dialog->RemotePort = message.DestinationPort;
  }
  if (message.Response) {
    dialog->Tag = message.ToPeerTag;
    dialog->ResponseByCseq[message.Cseq] = message;
    log.Debug("CreateDialog [", message.CallId, "] - on response: ", message.PacketType,
              ", cseq: ", message.Cseq, ", from: ", message.FromPeer, " (", message.SourceIP(), ":",
              message.SourcePort, "), ua: ", message.UserAgent, ", to: ", message.ToPeer);
  } else {
    dialog->Tag = message.FromPeerTag;
    dialog->RequestByCseq[message.Cseq] = message;
    log.Debug("CreateDialog [", message.CallId, "] - on request: ", message.RequestMethod,
              ", cseq: ", message.Cseq, ", from: ", message.FromPeer, " (", message.SourceIP(), ":",
              message.SourcePort, "), ua: ", message.UserAgent, ", to: ", message.ToPeer);
  }
  // The account and the call index are known before the dialog becomes
  // visible by its Call-ID: the receive loop reads both without a lock.
  dialog->SipAccount = account               ? std::move(account)
                       : index == kNoAccount ? SipAccountByPeer(message.ToPeer, message.ToPeerAddress)
                                             : SipAccountByIndex(index);
  if (call) {
    const CallKeys keys = CallEncryption(dialog->SipAccount, message.Transport);
    dialog->Encryption = keys.mode;
    dialog->KeysInTheClear = keys.in_the_clear;
    dialog->KeysWithheld = keys.withheld;
  } else {
    dialog->Encryption = AccountEncryption(dialog->SipAccount);
  }
  if (call) AddCall(dialog);
  {
    std::unique_lock lock(dialogs_mutex);
    sip_dialogs[dialog->CallId] = dialog;
  }
  if (!dialog->SipAccount) {
    log.Warn("CreateDialog [", dialog->CallId, "] - SIP dialog not associated with any SIP account");
  }
  return dialog;
}

void SIPServer::AddCall(const std::shared_ptr<SIPDialog>& dialog) {
  std::unique_lock lock(dialogs_mutex);
  dialog->active_call_id = ++active_call_id;
  active_calls[dialog->active_call_id] = dialog;
}

std::shared_ptr<SIPDialog> SIPServer::DialogByCallId(const std::string& call_id) {
  {
    std::shared_lock lock(dialogs_mutex);
    auto found = sip_dialogs.find(call_id);
    if (found != sip_dialogs.end()) return found->second;
  }
  log.Trace("DialogByCallId [", call_id, "] - no dialog found");
  return nullptr;
}

std::shared_ptr<SIPDialog> SIPServer::FindUpdateDialog(const SIPPacket& message) {
  auto dialog = DialogByCallId(message.CallId);
  if (!dialog) return nullptr;
  std::lock_guard lock(dialog->mutex);
  // A 200 from another leg of a forked INVITE, or the answer to the BYE
  // that ends that leg, says nothing about the call we keep.
  if (message.Response && dialog->Outbound && !dialog->RemoteTag.empty() &&
      message.ToPeerTag != dialog->RemoteTag) {
    return dialog;
  }
  // The route set is fixed when the call is established (RFC 3261 12.2):
  // only the answers that set it up may change it.
  if (!message.Routes.empty() && dialog->RemoteTag.empty()) dialog->Routes = message.Routes;
  if (message.Response) {
    dialog->ResponseByCseq[message.Cseq] = message;
    // Any answer to the latest INVITE means the far side is there.
    if (message.CseqMethod == "INVITE" && message.CseqSequence == dialog->CseqSequence) {
      dialog->invite_deadline = 0;
    }
    if (message.CseqMethod == "INVITE" && !message.ContactPeer.empty()) {
      dialog->ContactPeer = message.ContactPeer;
      dialog->ContactPeerAddress = message.ContactPeerAddress;
    }
  } else {
    dialog->RequestByCseq[message.Cseq] = message;
  }
  if (dialog->Outbound && message.Response && message.PacketType == 200) {
    dialog->ContactRemote = TrimContact(message.Contact);
  }
  if (!message.Contact.empty()) dialog->ContactFull = TrimContact(message.Contact);
  return dialog;
}

void SIPServer::UpdateCallStatus(SIPDialog& dialog, Status status) {
  uint8_t index = dialog.AccountIndex();
  Status current = dialog.CallStatus.load();
  // Compare and raise in one step: two threads raising the same dialog can
  // never make its status fall.
  while (status > current && !dialog.CallStatus.compare_exchange_weak(current, status)) {
  }
  const char* kind = dialog.Call ? "call" : "non-call";
  if (status > current) {
    if (dialog.Call) {
      SendSignalCallStatus(index, status, dialog.Outbound, dialog.active_call_id);
    } else if (!IsUnregistration(dialog.CallId)) {
      SendSignalRegisterStatus(index, status);
    } else if (!IsRegisterPending(status)) {
      // The removal of a binding is no registration of the dialer's: its
      // end is not told as one, but a new record waiting for it registers now.
      SchedulerWake();
    }
    log.Trace("UpdateCallStatus [", dialog.CallId, "] - updated ", kind, " status: ", current, " -> ",
              status);
  } else if (status < current) {
    log.Warn("UpdateCallStatus [", dialog.CallId, "] - can't decrease ", kind, " status: ", current, " -> ",
             status);
  }
  // The local ringback of an outgoing call follows the status after every
  // update, changed or not: a 183 after a 180 starts the tone afresh.
  if (dialog.Call && dialog.Outbound && RTPServer) {
    const std::string ringback = RTPServer->GetRingbackFileName();
    if (ringback.empty()) return;
    const Status now_status = dialog.CallStatus;
    if (now_status == Status::kRinging) {
      RTPServer->LocalRingback = RTPServer->StreamRingbackStart();
    } else if (now_status > Status::kRinging && RTPServer->LocalRingback.exchange(false)) {
      RTPServer->StreamFileStop(false);
    }
  }
}

bool SIPServer::ScheduleDestroyDialog(const std::string& call_id) {
  std::shared_ptr<SIPDialog> dialog;
  {
    std::shared_lock lock(dialogs_mutex);
    auto found = sip_dialogs.find(call_id);
    if (found != sip_dialogs.end()) dialog = found->second;
  }
  if (!dialog) {
    log.Debug("ScheduleDestroyDialog [", call_id, "] - no such dialog");
    return false;
  }
  dialog->delete_after = Now() + 60000;
  // The scheduler may be asleep until a later deadline, or for ever.
  SchedulerWake();
  return true;
}

void SIPServer::DestroyRefusedCall(const std::string& call_id) {
  // Copies of the INVITE get the refusal again from the kept answer, which
  // is also repeated until its ACK, and the ACK needs no dialog: kept the
  // minute of an ended call, refused calls from one host would fill the
  // table and lock every other caller out.
  std::shared_ptr<SIPDialog> dialog;
  {
    std::unique_lock lock(dialogs_mutex);
    auto found = sip_dialogs.find(call_id);
    if (found == sip_dialogs.end()) return;
    dialog = std::move(found->second);
    sip_dialogs.erase(found);
    active_calls.erase(dialog->active_call_id);
  }
  log.Debug("DestroyRefusedCall [", call_id, "] - deleted call: ", dialog->active_call_id);
}

void SIPServer::CleanupCallsDialogs() {
  int64_t now = Now();
  auto expired = [now](const std::shared_ptr<SIPDialog>& dialog) {
    int64_t after = dialog->delete_after;
    return after > 0 && after < now;
  };
  std::vector<std::pair<std::string, uint64_t>> calls_deleted;
  std::vector<std::string> dialogs_deleted;
  {
    std::unique_lock lock(dialogs_mutex);
    for (auto it = active_calls.begin(); it != active_calls.end();) {
      if (expired(it->second)) {
        calls_deleted.emplace_back(it->second->CallId, it->first);
        it = active_calls.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = sip_dialogs.begin(); it != sip_dialogs.end();) {
      if (expired(it->second)) {
        dialogs_deleted.push_back(it->first);
        it = sip_dialogs.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Logged after the lock is released: writing a line can block.
  for (const auto& [call_id, index] : calls_deleted) {
    log.Debug("CleanupCallsDialogs [", call_id, "] - deleted call: ", index);
  }
  for (const auto& call_id : dialogs_deleted) {
    StopRetransmissions(call_id);
    log.Debug("CleanupCallsDialogs [", call_id, "] - deleted dialog");
  }
}

std::vector<std::shared_ptr<SIPDialog>> SIPServer::dialogsSnapshot() {
  std::shared_lock lock(dialogs_mutex);
  std::vector<std::shared_ptr<SIPDialog>> all;
  all.reserve(sip_dialogs.size());
  for (const auto& [call_id, dialog] : sip_dialogs) all.push_back(dialog);
  return all;
}

size_t SIPServer::DialogCount() {
  std::shared_lock lock(dialogs_mutex);
  return sip_dialogs.size();
}

bool IsCallInProgress(const SIPDialog& dialog) {
  // A call whose end has begun (our BYE or CANCEL on its way, perhaps
  // repeated for seconds, or a hang-up waiting for the first answer to
  // cancel) is over for the user: it neither makes a new caller busy nor
  // shows as the call in progress. Its audio stopped with the hang-up.
  return dialog.Call && !IsEnding(dialog.CallStatus) && !dialog.hung_up;
}

bool SIPServer::CallsInProgress(const std::string& call_id) {
  std::vector<std::shared_ptr<SIPDialog>> calls;
  {
    std::shared_lock lock(dialogs_mutex);
    for (const auto& [index, dialog] : active_calls) calls.push_back(dialog);
  }
  int count = 0;
  for (const auto& dialog : calls) {
    Status status = dialog->CallStatus;
    log.Trace("CallsInProgress - call id:", dialog->CallId, ", status: ", status);
    if (dialog->CallId != call_id && IsCallInProgress(*dialog)) ++count;
  }
  log.Debug("CallsInProgress - active calls: ", count);
  return count > 0;
}

std::vector<std::shared_ptr<SIPAccount>> SIPServer::AccountsSnapshot() {
  std::lock_guard lock(accounts_mutex);
  std::vector<std::shared_ptr<SIPAccount>> all;
  for (const auto& [index, account] : sip_accounts) all.push_back(account);
  return all;
}

std::shared_ptr<SIPAccount> SIPServer::SipAccountByIndex(uint8_t index) {
  {
    std::lock_guard lock(accounts_mutex);
    auto found = sip_accounts.find(index);
    if (found != sip_accounts.end()) return found->second;
  }
  log.Debug("SipAccountByIndex - no account found for index: ", index);
  return nullptr;
}

std::shared_ptr<SIPAccount> SIPServer::SipAccountByPeer(const std::string& peer, const std::string& host) {
  auto accounts = AccountsSnapshot();
  std::map<std::string, int> names;
  for (const auto& account : accounts) ++names[account->Name];
  for (const auto& account : accounts) {
    if (account->Name != peer) continue;
    if (names[account->Name] == 1) {
      log.Trace("SipAccountByPeer - matched account by peer name: ", peer);
      return account;
    }
    if (account->Domain == host || account->ServerAddress == host) {
      log.Trace("SipAccountByPeer - matched account by peer and domain: ", peer);
      return account;
    }
  }
  log.Debug("SipAccountByPeer - no account found for peer: ", peer, "@", host);
  return nullptr;
}

uint64_t SIPServer::NewCseqSequence() { return ++cseq_sequence; }

SIPPacket SIPServer::CreateResponse(const SIPPacket& request) {
  SIPPacket response = SIPPacket::New(request.DestinationAddress, request.DestinationPort,
                                      request.SourceAddress, request.SourcePort);
  response.CreateResponse(request);
  response.UserAgent = "k2v";
  response.PacketType = 405;
  // A Contact, where one is written, names us as the sender sees us: the
  // address the request reached is private behind a NAT.
  const std::string sender = request.SourceIP();
  response.ContactPeerAddress = OwnSIPAddress(sender);
  response.ContactPort = OwnSIPPort(sender);
  return response;
}

}  // namespace k2v::sip_server
