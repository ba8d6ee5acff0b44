// Outgoing calls: the INVITE with its offer, the one re-send after a digest
// challenge, the ACK of every final answer, and the provisional answers and
// the 200 that move a call towards being established.
//
// Every outgoing call ends in one of two ways: established (17), or ended
// (20) with its dialog removed a minute later. A call left below 20 counts
// as a call in progress and makes every incoming call busy, so each path
// that cannot go on (an INVITE that was not written, a challenge that
// cannot be answered, an INVITE nobody answers) ends the call like a
// failure answer does.
#include <chrono>
#include <optional>

#include "rtp_server/steady_clock.h"
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

// RFC 3261's time-out of an unanswered INVITE (64 x T1).
constexpr int64_t kInviteTimeoutMs = 32000;

bool HasSDPBody(const SIPPacket& packet) { return packet.IsSdp(); }

}  // namespace

bool SIPServer::Invite(uint8_t index, const std::string& destination, const SIPPacket* challenge) {
  namespace sip = network_packet::sip;
  std::shared_ptr<SIPAccount> account;
  std::shared_ptr<SIPDialog> dialog;
  if (index != kNoAccount) {
    account = SipAccountByIndex(index);
  } else {
    if (challenge == nullptr) {
      log.Error("Invite - SIP account not provided and no response packet to match");
      return false;
    }
    dialog = DialogByCallId(challenge->CallId);
    if (!dialog) {
      log.Error("Invite [", challenge->CallId, "] - SIP dialog not found");
      return false;
    }
    account = dialog->SipAccount;
    if (!account) {
      log.Error("Invite [", challenge->CallId, "] - SIP dialog not associated with any SIP account");
      return false;
    }
  }
  if (!account) {
    log.Error("Invite - SIP account not found - index: ", index);
    return false;
  }
  // Before the transport runs there is nothing to send with: no call is
  // created that could only end at once.
  if (!dialog && sip_socket < 0) {
    log.Error("Invite - SIP server not started, no call placed - destination: ", destination);
    return false;
  }

  // A new call's destination as the INVITE carries it; a re-send carries
  // what the first INVITE did.
  DialTarget target;
  if (!dialog) {
    std::string reason;
    std::optional<DialTarget> read =
        ReadDestination(destination, account->Domain, account->Transport, &reason);
    if (!read) {
      log.Error("Invite - destination refused, ", reason, " - ", destination.size(), " bytes");
      return false;
    }
    target = std::move(*read);
  } else {
    std::lock_guard lock(dialog->mutex);
    target = {dialog->RequestURI, dialog->ToFull, dialog->ToPeer, dialog->ToPeerAddress};
  }

  const std::string own_address = OwnSIPAddress(account->ServerAddress);
  const uint16_t own_port = OwnSIPPort(account->ServerAddress);
  SIPPacket request = sip::NewRequest(sip::kRequestInvite, own_address, own_port, account->ServerAddress,
                                      account->ServerPort);
  if (account->Transport != transport::Kind::kUdp) request.Transport = transport::UriName(account->Transport);
  request.ContactPeer = account->Name;
  request.FromPeer = account->Name;
  request.FromPeerAddress = account->Domain;
  request.ToPeer = target.user;
  request.ToPeerAddress = target.host;
  request.To = target.to;
  request.RequestURI = !target.request_uri.empty()
                           ? target.request_uri
                           : "sip:" + target.user + "@" + target.host + ";transport=" + request.Transport;
  request.MaxForwards = 69;
  if (challenge != nullptr) {
    // The re-send continues the first INVITE: its Call-ID, and its Via as the
    // server saw it.
    request.CallId = challenge->CallId;
    request.Vias = challenge->Vias;
  } else {
    if (Addresses().use_rport) {
      request.Vias = {"SIP/2.0/UDP " + own_address + ":" + std::to_string(own_port) +
                      ";branch=" + request.Branch + ";rport"};
    }
    FindUpdateDialog(request);
    dialog = CreateDialog(account->Index, request, true, false, true);
    if (dialog->KeysWithheld) {
      log.Warn("Invite [", request.CallId,
               "] - media encryption required, but its keys would cross the network "
               "in the clear (SIP over ",
               request.Transport, ", not TLS): call not placed - to: ", destination);
      EndOutgoingCall(*dialog, request, "call_unencrypted");
      return false;
    }
  }

  {
    std::lock_guard lock(dialog->mutex);
    request.CseqSequence = ++dialog->CseqSequence;
  }
  request.CseqMethod = "INVITE";
  if (dialog->CallStatus > Status::kChallenged) {
    log.Debug("Invite [", request.CallId, "] - INVITE (authenticated) already sent");
    return false;
  }
  if (challenge != nullptr && challenge->AuthNonce.empty()) {
    log.Debug("Invite [", request.CallId, "] - INVITE (unauthenticated) already sent and no nonce");
    return false;
  }
  {
    std::lock_guard lock(dialog->mutex);
    if (dialog->Tag.empty()) {
      dialog->Tag = request.FromPeerTag;
    } else {
      request.FromPeerTag = dialog->Tag;
    }
  }
  if (challenge != nullptr) {
    if (!AddCredentials(request, *account, *challenge)) {
      log.Warn("Invite [", request.CallId, "] - challenge from ", challenge->SourceIP(), ":",
               challenge->SourcePort, " not answered, ", CredentialsRefusal(request, *account, *challenge),
               ": call refused");
      EndOutgoingCall(*dialog, *challenge, "declined");
      return false;
    }
    RecordCredentials(*dialog, request);
  }

  request.ContentType = "application/sdp";
  request.Supported = "timer";
  network_packet::sdp::SDPPacket offer = SDPOffer(IPuint32(account->ServerAddress));
  {
    std::lock_guard lock(dialog->mutex);
    SecureOffer(*dialog, offer);
    StampSessionVersion(*dialog, offer);
  }
  log.Debug("Invite [", request.CallId, "] - local codecs: ", CodecList(offer.Audio.PayloadTypes),
            ", selected: ", RTPServer->Codec.load());
  request.Payload = offer.Marshall();

  log.Info("Invite [", request.CallId, "] - from: ", request.FromPeer, " (", request.SourceIP(), ":",
           request.SourcePort, "), ua: ", request.UserAgent, ", to: ", request.ToPeer);
  {
    std::lock_guard lock(dialog->mutex);
    dialog->CallRequest = std::make_shared<SIPPacket>(request);
  }
  // Raised and armed before the write: a near server answers on the
  // receive thread before this thread gets back, and the rise-only rule
  // would then hide 10 (or 12) from the dialer.
  dialog->invite_deadline = Now() + kInviteTimeoutMs;
  // The answers to the first INVITE do not make the one with credentials
  // cancellable.
  dialog->provisional_seen = false;
  SchedulerWake();
  UpdateCallStatus(*dialog, request.AuthResponse.empty() ? Status::kInviting : Status::kInvitingAuth);
  if (WritePacket(request)) return true;
  dialog->invite_deadline = 0;
  log.Error("Invite [", request.CallId, "] - INVITE could not be sent, call ended - to: ", request.ToPeer);
  EndOutgoingCall(*dialog, request, "declined");
  return false;
}

void SIPServer::RecordCredentials(SIPDialog& dialog, const SIPPacket& request) {
  std::lock_guard lock(dialog.mutex);
  dialog.AuthUsername = request.AuthUsername;
  dialog.AuthAlgorithm = request.AuthAlgorithm;
  dialog.AuthRealm = request.AuthRealm;
  dialog.AuthNonce = request.AuthNonce;
  dialog.AuthQOP = request.AuthQOP;
  dialog.AuthOpaque = request.AuthOpaque;
  dialog.AuthProxy = request.AuthProxy;
  dialog.AuthURI = request.AuthURI;
}

void SIPServer::AnswerAck(const SIPPacket& response) {
  namespace sip = network_packet::sip;
  auto dialog = FindUpdateDialog(response);
  if (!dialog) {
    log.Info("AnswerAck [", response.CallId, "] - no such dialog - from: ", response.FromPeer, " (",
             response.SourceIP(), ":", response.SourcePort, "), ua: ", response.UserAgent,
             ", to: ", response.ToPeer);
    return;
  }
  const std::string destination = response.SourceIP();
  SIPPacket ack = sip::NewRequest(sip::kRequestAck, OwnSIPAddress(destination), OwnSIPPort(destination),
                                  destination, response.SourcePort);
  // The ACK of a 2xx is a transaction of its own with a Via of its own
  // (RFC 3261 13.2.2.4): ours as the far side sees us now.
  std::vector<std::string> own_via = ack.Vias;
  if (Addresses().use_rport && !own_via.empty()) own_via.front() += ";rport";
  ack.CreateRequest(response);
  ack.CseqSequence = response.CseqSequence;
  ack.CseqMethod = "ACK";
  ack.MaxForwards = 69;
  ack.UserAgent = "k2v";
  ack.ContactPeer = response.FromPeer;
  ack.ToPeerTag = response.ToPeerTag;
  std::string contact_full;
  {
    std::lock_guard lock(dialog->mutex);
    ack.FromPeerTag = dialog->Tag;
    if (response.PacketType == 200) {
      // The caller's route set is the 200's Record-Route list reversed: the
      // proxy nearest to us comes first.
      ack.Routes.assign(response.Routes.rbegin(), response.Routes.rend());
      ack.Vias = own_via;
    } else {
      // The ACK of a failure belongs to the INVITE's transaction (RFC 3261
      // 17.1.1.3): the INVITE's own Via and branch, which is how the server
      // matches it and stops repeating the failure, and the INVITE's route
      // (none).
      ack.RequestURI = dialog->RequestURI;
      ack.Routes.clear();
      if (dialog->CallRequest && !dialog->CallRequest->Vias.empty()) {
        ack.Vias = {dialog->CallRequest->Vias.front()};
      }
    }
    contact_full = dialog->ContactFull;
  }
  // A 200's own Contact first: a 200 from a second leg of a forked INVITE
  // is acknowledged to that leg, not to the call's.
  if (ack.RequestURI.empty() && response.PacketType == 200) ack.RequestURI = TrimContact(response.Contact);
  if (ack.RequestURI.empty()) ack.RequestURI = contact_full;
  if (ack.RequestURI.empty()) ack.RequestURI = TrimContact(response.Contact);
  if (ack.RequestURI.empty()) {
    const bool by_contact = !response.ContactPeer.empty();
    ack.RequestURI = "sip:" + (by_contact ? response.ContactPeer : response.ToPeer) + "@" +
                     (by_contact ? response.ContactPeerAddress : response.ToPeerAddress) +
                     ";transport=" + ack.Transport;
  }
  log.Debug("AnswerAck [", ack.CallId, "] - from: ", ack.FromPeer, " (", ack.SourceIP(), ":", ack.SourcePort,
            "), ua: ", ack.UserAgent, ", to: ", ack.ToPeer);
  WritePacket(ack);
}

void SIPServer::StopCallMedia(const std::string& call_id) {
  if (!RTPServer || RTPServer->GetCallIdentity().SipCallId != call_id) return;
  // Early media of a call that failed: the microphone must not keep
  // talking to a call that is over.
  log.Debug("StopCallMedia [", call_id, "] - stopping audio of the ended call");
  RTPServer->StopRecordStream();
  RTPServer->StopPlaybackStream();
  RTPServer->EndCall();
}

void SIPServer::EndOutgoingCall(SIPDialog& dialog, const SIPPacket& packet, const char* event_type) {
  UpdateCallStatus(dialog, Status::kEnded);
  dialog.invite_deadline = 0;
  ScheduleDestroyDialog(dialog.CallId);
  StopCallMedia(dialog.CallId);
  SendCallEvent(dialog, event_type, packet);
}

void SIPServer::AnswerInviteChallenge(SIPPacket& packet, SIPDialog& dialog, const char* handler) {
  AnswerAck(packet);
  // A repeated challenge to a call that has ended: acknowledged, no more.
  if (dialog.CallStatus >= Status::kEnded) return;
  if (dialog.hung_up) {
    // Hung up before anything answered: the challenge ended the INVITE's
    // transaction, so there is nothing left to cancel, and no INVITE with
    // credentials goes.
    log.Debug(handler, " [", packet.CallId, "] - call hung up, challenge not answered");
    EndOutgoingCall(dialog, packet, "call_cancel");
    return;
  }
  UpdateCallStatus(dialog, Status::kChallenged);
  if (Invite(kNoAccount, packet.ToPeer, &packet)) return;
  // Invite ends the call itself when the re-send could not be written.
  if (dialog.CallStatus >= Status::kEnded) return;
  // A challenge without a nonce, or a challenge to the re-send: the
  // credentials will not do, and nothing more will come for this call.
  const auto& account = dialog.SipAccount;
  log.Error(handler, " [", packet.CallId, "] - call not authorized, check the credentials of account: ",
            account ? account->Name : std::string(), " (index ", dialog.AccountIndex(), ")");
  EndOutgoingCall(dialog, packet, "declined");
}

void SIPServer::HandleInviteOK(SIPPacket& packet, SIPDialog& dialog) {
  AnswerAck(packet);
  if (dialog.hung_up || IsEnding(dialog.CallStatus)) {
    // The call ended here before its 200 came (hung up, cancelled, timed
    // out): the callee is in a call nobody would end, so it gets a BYE, and
    // no audio starts (RFC 3261 does the same for a 200 crossing a CANCEL).
    log.Debug("HandleResponseOK [", packet.CallId,
              "] - answered after the call ended, status: ", dialog.CallStatus.load(), ", sending BYE");
    EndAnsweredCall(dialog, packet);
    UpdateCallStatus(dialog, Status::kEnded);
    return;
  }
  // Stored before the status rises: the dialer may hang up as soon as it
  // hears 17, and the hang-up's BYE is built on this 200 (its To tag and
  // Contact). Until now the call's last response is a provisional one,
  // perhaps without a tag, or none at all when only the 200 got through.
  {
    std::lock_guard lock(dialog.mutex);
    dialog.CallResponse = std::make_shared<SIPPacket>(packet);
    // The first 200 makes the call: its tag is the far side's from now on,
    // and a 200 with another tag comes from a second leg of a fork.
    dialog.RemoteTag = packet.ToPeerTag;
    dialog.EstablishedCseq = packet.CseqSequence;
  }
  UpdateCallStatus(dialog, Status::kAnswered);
  log.Debug("HandleResponseOK [", packet.CallId, "] - call established - to: ", packet.ToPeer);
  dialog.media_watch_from = rtp_server::SteadyMs();
  SessionTimerAsClient(dialog, packet);
  if (HasSDPBody(packet)) {
    HandleSDP(packet);
    RTPServer->StartPlaybackStream();
    RTPServer->StartRecordStream();
  }
  bool unencrypted;
  {
    std::lock_guard lock(dialog.mutex);
    unencrypted = dialog.SrtpFailed;
  }
  if (unencrypted) {
    // The far side answered without the encryption this call requires
    // (here or in its early media): no audio may flow, so the call ends.
    log.Warn("HandleResponseOK [", packet.CallId,
             "] - the answer cannot be encrypted as the call requires, ending it");
    if (auto shared = DialogByCallId(dialog.CallId)) EndVanishedCall(shared, "call_unencrypted");
    return;
  }
  // The peer and the codec are known by now (from this answer or an
  // earlier 183).
  RTPServer->StartCallRecording();
  SendCallEvent(dialog, "call_answered", packet);
  // The user hung up while this 200 was being handled.
  if (dialog.hung_up) {
    CallEnd();
    EndAnsweredCall(dialog, packet);
  }
}

namespace {

// Whether `deadline` is set and due at `now`; it is cleared then, once for
// all the threads that look (the scheduler, a wake-up at the same time).
bool TakeDue(std::atomic<int64_t>& deadline, int64_t now) {
  int64_t due = deadline;
  return due != 0 && now >= due && deadline.compare_exchange_strong(due, 0);
}

}  // namespace

void SIPServer::InviteTimeouts(int64_t now) {
  for (const auto& dialog : dialogsSnapshot()) {
    if (!TakeDue(dialog->invite_deadline, now)) continue;
    if (dialog->CallStatus >= Status::kEnded) continue;
    std::shared_ptr<SIPPacket> request;
    {
      std::lock_guard lock(dialog->mutex);
      request = dialog->CallRequest;
    }
    if (!request) continue;
    // Ended as if the 408 of RFC 3261's INVITE time-out had arrived; the
    // dialer hears the code like any other answer.
    log.Warn("Invite [", dialog->CallId, "] - no answer to the INVITE within ", kInviteTimeoutMs / 1000,
             " s, call ended - to: ", request->ToPeer);
    EndOutgoingCall(*dialog, *request, "declined");
    SendSignalSipResponse(dialog->AccountIndex(), dialog->active_call_id, dialog->CallId, 0, 408,
                          "Request Timeout");
  }
}

int64_t SIPServer::NextInviteTimeout() {
  int64_t next = 0;
  for (const auto& dialog : dialogsSnapshot()) {
    for (const int64_t deadline : {dialog->invite_deadline.load(), dialog->ring_deadline.load()}) {
      if (deadline != 0 && (next == 0 || deadline < next)) next = deadline;
    }
  }
  return next;
}

void SIPServer::ArmRingTimeout(SIPDialog& dialog) {
  int64_t unset = 0;
  // From the first ringing: a 180 after a 183 does not start it again.
  if (!dialog.ring_deadline.compare_exchange_strong(unset, Now() + int64_t{ring_timeout_s} * 1000)) return;
  SchedulerWake();
}

void SIPServer::RingTimeouts(int64_t now) {
  for (const auto& dialog : dialogsSnapshot()) {
    const int64_t deadline = dialog->ring_deadline;
    if (!TakeDue(dialog->ring_deadline, now)) continue;
    // Answered, hung up or ended meanwhile: nothing rings any more.
    if (!dialog->Call || !IsRinging(dialog->CallStatus)) continue;
    std::shared_ptr<SIPPacket> request;
    {
      std::lock_guard lock(dialog->mutex);
      request = dialog->CallRequest;
    }
    if (!request) continue;
    const int64_t seconds = (now - deadline) / 1000 + ring_timeout_s;
    if (dialog->Outbound) {
      log.Info("RingTimeouts [", dialog->CallId, "] - no answer after ", seconds,
               " s of ringing, cancelling - to: ", request->ToPeer);
      SendCallEvent(*dialog, "call_ring_timeout", *request);
      StopCallMedia(dialog->CallId);
      Cancel(*request);
    } else {
      log.Info("RingTimeouts [", dialog->CallId, "] - not answered after ", seconds,
               " s of ringing, answered 480 - from: ", request->FromPeer);
      AnswerInvite(*request, 480, "RingTimeouts", "call_ring_timeout");
      UpdateCallStatus(*dialog, Status::kEnded);
      ScheduleDestroyDialog(dialog->CallId);
    }
  }
}

// --- Provisional answers ---

void SIPServer::HandleResponseTrying(SIPPacket& packet) {
  auto dialog = FindUpdateDialog(packet);
  if (!dialog) {
    log.Warn("HandleResponseTrying - no such dialog: ", packet.CallId);
    return;
  }
  if (CallEnded(packet, *dialog, "HandleResponseTrying")) return;
  {
    std::lock_guard lock(dialog->mutex);
    dialog->CallResponse = std::make_shared<SIPPacket>(packet);
  }
  SendCallEvent(*dialog, "call_trying", packet);
}

// True when a provisional answer comes for a call that has already ended:
// it must neither ring nor open the audio of a call that is over. A call
// the user hung up before any answer is cancelled now that it can be.
bool SIPServer::CallEnded(const SIPPacket& packet, SIPDialog& dialog, const char* handler) {
  // Set before the hang-up mark is read, as the hang-up sets its mark
  // before it reads this: one of the two sends the CANCEL.
  dialog.provisional_seen = true;
  if (dialog.Call && dialog.hung_up) {
    log.Debug(handler, " [", packet.CallId, "] - call hung up before this answer, cancelling");
    CancelHungUp(dialog);
    return true;
  }
  if (IsEnding(dialog.CallStatus)) {
    log.Debug(handler, " [", packet.CallId, "] - call already ended, status: ", dialog.CallStatus.load());
    return true;
  }
  return false;
}

void SIPServer::HandleResponseProgress(SIPPacket& packet) {
  auto dialog = FindUpdateDialog(packet);
  if (!dialog) {
    log.Warn("HandleResponseProgress - no such dialog: ", packet.CallId);
    return;
  }
  if (CallEnded(packet, *dialog, "HandleResponseProgress")) return;
  {
    std::lock_guard lock(dialog->mutex);
    dialog->CallResponse = std::make_shared<SIPPacket>(packet);
  }
  UpdateCallStatus(*dialog, Status::kProgress);
  ArmRingTimeout(*dialog);
  SendCallEvent(*dialog, "call_progress", packet);
  log.Debug("HandleResponseProgress [", packet.CallId, "] - starting playback stream");
  RTPServer->StartPlaybackStream();
  if (HasSDPBody(packet)) {
    HandleSDP(packet);
    RTPServer->StartRecordStream();
  }
}

void SIPServer::HandleResponseRinging(SIPPacket& packet) {
  auto dialog = FindUpdateDialog(packet);
  if (!dialog) {
    log.Warn("HandleResponseRinging - no such dialog: ", packet.CallId);
    return;
  }
  if (CallEnded(packet, *dialog, "HandleResponseRinging")) return;
  {
    std::lock_guard lock(dialog->mutex);
    dialog->CallResponse = std::make_shared<SIPPacket>(packet);
  }
  UpdateCallStatus(*dialog, Status::kRinging);
  ArmRingTimeout(*dialog);
  SendCallEvent(*dialog, "call_ringing", packet);
}

}  // namespace k2v::sip_server
