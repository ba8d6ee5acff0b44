// Ending calls: the user's hang-up (486, CANCEL or BYE by the call's state),
// the other side's CANCEL or BYE, and the answers to ours.
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

// A BYE challenged more often than this is given up: the credentials will
// not do, and the call is over for us anyway.
constexpr int kMaxChallengesPerBye = 2;

}  // namespace

void SIPServer::CallEnd() {
  RTPServer->RecordActive = false;
  RTPServer->PlaybackActive = false;
  RTPServer->StopRecordStream();
  RTPServer->StopPlaybackStream();
  RTPServer->StopCallRecording();
  // Nothing of this call may reach the next one: its peer, codec, RTP
  // session.
  RTPServer->EndCall();
}

bool SIPServer::HangupCall() {
  CallEnd();
  bool acted = false;
  for (const auto& dialog : dialogsSnapshot()) {
    const Status status = dialog->CallStatus;
    log.Trace("HangupCall [", dialog->CallId, "], status: ", status);
    if (!dialog->Call) continue;
    std::shared_ptr<SIPPacket> request, response;
    {
      std::lock_guard lock(dialog->mutex);
      request = dialog->CallRequest;
      response = dialog->CallResponse;
    }
    if (dialog->Outbound && IsInviting(status)) {
      // The dialer hears at once that the call is ending, whatever the wire
      // can do yet.
      dialog->hung_up = true;
      acted = true;
      UpdateCallStatus(*dialog, Status::kHangingUp);
      if (dialog->provisional_seen) {
        // Something answered (a 100 is enough, RFC 3261 9.1): the CANCEL
        // goes now, and the callee stops ringing.
        log.Debug("HangupCall [", dialog->CallId, "] - sending CANCEL");
        CancelHungUp(*dialog);
      } else {
        // A CANCEL before any answer could overtake the INVITE: it goes
        // with the first provisional answer, and a 200 gets the ACK and a
        // BYE.
        log.Debug("HangupCall [", dialog->CallId, "] - hung up before any answer");
      }
      // A 200 handled meanwhile may have established the call before it saw
      // the mark: end it here then.
      {
        std::lock_guard lock(dialog->mutex);
        response = dialog->CallResponse;
      }
      if (response && response->PacketType == 200) EndAnsweredCall(*dialog, *response);
    } else if (IsRinging(status)) {
      if (!request) {
        log.Error("HangupCall [", dialog->CallId, "] - no call request to answer");
      } else if (dialog->Outbound) {
        log.Debug("HangupCall [", dialog->CallId, "] - sending CANCEL");
        Cancel(*request);
        acted = true;
      } else {
        log.Debug("HangupCall [", dialog->CallId, "] - sending BUSY");
        AnswerBusy(*request);
        acted = true;
      }
    } else if (status == Status::kAnswered && response) {
      log.Debug("HangupCall [", dialog->CallId, "] - sending BYE");
      EndAnsweredCall(*dialog, *response);
      acted = true;
    }
  }
  return acted;
}

void SIPServer::Bye(const SIPPacket& anchor) {
  namespace sip = network_packet::sip;
  auto dialog = FindUpdateDialog(anchor);
  if (!dialog) {
    log.Error("Bye [", anchor.CallId, "] - no such call-id found: ", anchor.CallId);
    return;
  }
  const auto& account = dialog->SipAccount;
  std::string destination;
  uint16_t destination_port = 0;
  if (dialog->Outbound) {
    // The sender of the 200 (or of the challenge to our BYE).
    destination = anchor.SourceIP();
    destination_port = anchor.SourcePort;
  } else {
    // The caller, where the INVITE came from: for the first BYE that is
    // where our 200 went, and a challenged BYE goes there again.
    destination = dialog->RemoteAddress;
    destination_port = dialog->RemotePort;
  }
  const std::string own_address = OwnSIPAddress(destination);
  const uint16_t own_port = OwnSIPPort(destination);
  SIPPacket request = sip::NewRequest(sip::kRequestBye, own_address, own_port, destination, destination_port);
  request.CreateRequest(anchor);
  {
    std::lock_guard lock(dialog->mutex);
    if (dialog->Outbound) {
      request.To.clear();
      request.From.clear();
      request.ToPeer = anchor.ToPeer;
      request.ToPeerTag = anchor.ToPeerTag;
      request.ToPeerAddress = anchor.ToPeerAddress;
      // The caller's route set: the Record-Route list of the call reversed.
      request.Routes.assign(dialog->Routes.rbegin(), dialog->Routes.rend());
    } else {
      request.From = dialog->ToFull + ";tag=" + dialog->Tag;
      request.To = dialog->FromFull;
      request.ToPeer = anchor.FromPeer;
      request.ToPeerTag = anchor.FromPeerTag;
      request.ToPeerAddress = anchor.FromPeerAddress;
      // The callee's route set: the INVITE's Record-Route list as received.
      request.Routes = dialog->Routes;
    }
    request.Vias = {"SIP/2.0/UDP " + own_address + ":" + std::to_string(own_port) +
                    ";branch=" + request.Branch + (Addresses().use_rport ? ";rport" : "")};
    if (account) {
      request.ContactPeer = account->Name;
      request.FromPeer = account->Name;
    }
    request.FromPeerTag = dialog->Tag;
    request.FromPeerAddress = dialog->FromPeerAddress;
    request.CallId = anchor.CallId;
    request.CseqSequence = ++dialog->CseqSequence;
    request.CseqMethod = "BYE";
    if (!dialog->ContactRemote.empty()) {
      request.RequestURI = dialog->ContactRemote;
    } else if (!dialog->ContactPeer.empty()) {
      log.Debug("Bye [", anchor.CallId, "] - using contact: ", dialog->ContactPeer, " @ ",
                dialog->ContactPeerAddress);
      request.RequestURI =
          "sip:" + dialog->ContactPeer + "@" + dialog->ContactPeerAddress + ";transport=" + request.Transport;
    } else {
      log.Debug("Bye [", anchor.CallId, "] - using to-peer: ", anchor.ToPeer, " @ ", anchor.ToPeerAddress);
      request.RequestURI =
          "sip:" + anchor.ToPeer + "@" + anchor.ToPeerAddress + ";transport=" + request.Transport;
    }
  }
  dialog->bye_sent = true;
  // Our 200 to the INVITE needs no more repeating once the call ends.
  StopRetransmissions(dialog->CallId, true);
  request.MaxForwards = 69;
  if (!anchor.AuthNonce.empty()) {
    if (account) {
      if (!AddCredentials(request, *account, anchor)) {
        const std::string why = CredentialsRefusal(request, *account, anchor);
        if (anchor.Response && (anchor.PacketType == 401 || anchor.PacketType == 407)) {
          // A challenge from where the account's server is not: the BYE is
          // refused, as after too many challenges.
          log.Warn("Bye [", anchor.CallId, "] - challenge from ", anchor.SourceIP(), ":", anchor.SourcePort,
                   " not answered, ", why, ": BYE refused");
          UpdateCallStatus(*dialog, Status::kEnded);
          ScheduleDestroyDialog(dialog->CallId);
          return;
        }
        // Authorization fields in a request or an answer that asked for
        // nothing: the BYE goes without credentials.
      } else {
        RecordCredentials(*dialog, request);
      }
    } else {
      log.Error("Bye [", anchor.CallId,
                "] - server asks for re-authentication but no associated SIP account found");
    }
  }
  log.Debug("Bye [", anchor.CallId, "] - from: ", request.From, ", ua: ", anchor.UserAgent,
            ", to: ", request.To);
  // A BYE sent again after a challenge leaves the call at 19.
  if (!IsEnding(dialog->CallStatus)) UpdateCallStatus(*dialog, Status::kHangingUp);
  if (WritePacket(request)) {
    SendCallEvent(*dialog, "call_bye_requested", request);
  }
  ScheduleDestroyDialog(dialog->CallId);
}

void SIPServer::EndAnsweredCall(SIPDialog& dialog, const SIPPacket& response) {
  // Once per call: the hang-up and a 200 handled at the same moment may both
  // get here.
  if (dialog.bye_sent.exchange(true)) return;
  Bye(response);
}

void SIPServer::CancelHungUp(SIPDialog& dialog) {
  if (dialog.cancel_sent.exchange(true)) return;
  std::shared_ptr<SIPPacket> invite;
  {
    std::lock_guard lock(dialog.mutex);
    invite = dialog.CallRequest;
  }
  if (invite) Cancel(*invite);
}

void SIPServer::Cancel(const SIPPacket& invite) {
  namespace sip = network_packet::sip;
  auto dialog = FindUpdateDialog(invite);
  if (!dialog) {
    log.Error("Cancel [", invite.CallId, "] - no such call-id found: ", invite.CallId);
    return;
  }
  SIPPacket request =
      sip::NewRequest(sip::kRequestCancel, OwnSIPAddress(dialog->RemoteAddress),
                      OwnSIPPort(dialog->RemoteAddress), dialog->RemoteAddress, dialog->RemotePort);
  request.CreateRequest(invite);
  request.CseqMethod = "CANCEL";
  request.Routes.clear();
  {
    std::lock_guard lock(dialog->mutex);
    // The INVITE's own Via and branch: that is how the far side finds the
    // transaction being cancelled.
    request.Vias = dialog->Vias;
    if (!dialog->Outbound) request.ToPeer = dialog->FromPeer;
    request.To = dialog->ToFull;
    request.ToPeerTag.clear();
    request.FromPeerTag = dialog->Tag;
    // The Request-URI of the INVITE being cancelled (RFC 3261 9.1), which
    // for a dialled URI is that URI, not one rebuilt from its parts.
    request.RequestURI =
        dialog->Outbound && !dialog->RequestURI.empty()
            ? dialog->RequestURI
            : "sip:" + dialog->ToPeer + "@" + dialog->ToPeerAddress + ";transport=" + request.Transport;
  }
  request.MaxForwards = 69;
  log.Info("Cancel [", request.CallId, "] - from: ", request.FromPeer, " (", request.SourceIP(), ":",
           request.SourcePort, "), ua: ", request.UserAgent, ", to: ", request.ToPeer,
           ", outbound: ", dialog->Outbound);
  UpdateCallStatus(*dialog, Status::kHangingUp);
  if (WritePacket(request)) {
    SendCallEvent(*dialog, "call_cancel_requested", request);
  }
  ScheduleDestroyDialog(dialog->CallId);
}

void SIPServer::EndCallMedia(const SIPDialog& dialog) {
  // A late CANCEL or BYE of a call whose end had begun (the phone free for
  // the next one) must leave the next call's audio alone.
  const std::string current = RTPServer->GetCallIdentity().SipCallId;
  if (current.empty() || current == dialog.CallId) CallEnd();
}

void SIPServer::HandleRequestCancel(SIPPacket& cancel) {
  auto dialog = FindUpdateDialog(cancel);
  if (!dialog) {
    log.Info("HandleRequestCancel [", cancel.CallId, "] - dialog not found");
    AnswerNoDialog(cancel, "HandleRequestCancel");
    return;
  }
  EndCallMedia(*dialog);
  SIPPacket response = CreateResponse(cancel);
  response.PacketType = 200;
  log.Debug("HandleRequestCancel [", cancel.CallId, "] - CANCEL answered - from: ", cancel.FromPeer, " (",
            cancel.SourceIP(), ":", cancel.SourcePort, "), ua: ", cancel.UserAgent, ", to: ", cancel.ToPeer);
  const bool unanswered = !dialog->Outbound && dialog->CallStatus < Status::kAnswered;
  if (WritePacket(response)) {
    UpdateCallStatus(*dialog, Status::kEnded);
    SendCallEvent(*dialog, "call_cancel", cancel);
  }
  // The cancelled INVITE itself ends with 487 (RFC 3261 9.2): without it
  // the caller and every proxy on the way keep the INVITE open until their
  // timers give up.
  std::shared_ptr<SIPPacket> invite;
  {
    std::lock_guard lock(dialog->mutex);
    invite = dialog->CallRequest;
  }
  if (unanswered && invite) AnswerTerminated(*dialog, *invite);
  ScheduleDestroyDialog(cancel.CallId);
}

void SIPServer::AnswerTerminated(SIPDialog& dialog, const SIPPacket& invite) {
  SIPPacket terminated = CreateResponse(invite);
  terminated.PacketType = 487;
  {
    std::lock_guard lock(dialog.mutex);
    if (!dialog.LocalTag.empty()) terminated.ToPeerTag = dialog.LocalTag;
  }
  WritePacket(terminated);
}

void SIPServer::HandleRequestBye(SIPPacket& bye) {
  auto dialog = DialogByCallId(bye.CallId);
  if (!dialog) {
    log.Info("HandleRequestBye [", bye.CallId, "] - dialog not found");
    AnswerNoDialog(bye, "HandleRequestBye");
    return;
  }
  if (!TagsMatch(*dialog, bye)) {
    AnswerNoDialog(bye, "HandleRequestBye");
    return;
  }
  FindUpdateDialog(bye);
  EndCallMedia(*dialog);
  StopRetransmissions(dialog->CallId, true);
  SIPPacket response = CreateResponse(bye);
  response.PacketType = 200;
  log.Debug("HandleRequestBye [", bye.CallId, "] - BYE answered - from: ", bye.FromPeer, " (", bye.SourceIP(),
            ":", bye.SourcePort, "), ua: ", bye.UserAgent, ", to: ", bye.ToPeer);
  if (WritePacket(response)) {
    SendCallEvent(*dialog, "call_bye", bye);
    UpdateCallStatus(*dialog, Status::kEnded);
  }
  ScheduleDestroyDialog(bye.CallId);
}

void SIPServer::HandleByeOK(SIPPacket& packet, SIPDialog& dialog) {
  UpdateCallStatus(dialog, Status::kEnded);
  SendCallEvent(dialog, "call_bye", packet);
  log.Debug("HandleResponseOK [", packet.CallId, "] - call hung up - to: ", packet.ToPeer);
}

void SIPServer::HandleCancelOK(SIPPacket& packet, SIPDialog& dialog) {
  UpdateCallStatus(dialog, Status::kEnded);
  SendCallEvent(dialog, "call_cancel", packet);
  log.Debug("HandleResponseOK [", packet.CallId, "] - cancelling call - to: ", packet.ToPeer);
}

void SIPServer::AnswerByeChallenge(SIPPacket& packet, SIPDialog& dialog, const char* handler) {
  int answered;
  {
    std::lock_guard lock(dialog.mutex);
    answered = ++dialog.challenges_answered;
  }
  if (answered > kMaxChallengesPerBye) {
    const auto& account = dialog.SipAccount;
    log.Error(handler, " [", packet.CallId, "] - BYE refused after ", kMaxChallengesPerBye,
              " challenges, check the credentials of account: ", account ? account->Name : std::string(),
              " (index ", dialog.AccountIndex(), ")");
    UpdateCallStatus(dialog, Status::kEnded);
    ScheduleDestroyDialog(packet.CallId);
    return;
  }
  UpdateCallStatus(dialog, Status::kHangingUpAuth);
  Bye(packet);
}

}  // namespace k2v::sip_server
