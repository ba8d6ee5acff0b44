// Incoming calls: the answers to a new INVITE (100, 183, then 180 or 486),
// the dialer's window raised, and the answer itself, automatic or by the
// user.
#include <chrono>

#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

// Call dialogs alive at once. A call that rang lives a minute after its end
// (one refused at once not at all), so a steady 10 calls a second keeps
// about 600; a phone never meets more, and an INVITE flood must not grow
// memory without end.
constexpr size_t kMaxCallDialogs = 1024;

// Calls one host may hold in that table, ended ones counted for their
// minute too: a host that floods INVITEs, each cancelled once it rang, then
// fills a sliver of it and every other caller still rings. The account's
// server is bound only by the table: every call of a PBX comes through it.
constexpr size_t kMaxCallDialogsPerSource = 32;

// The user part of a SIP URI ("bob" of "sip:bob@host;transport=udp"), ""
// when it has none or one that could not stand in a Contact of ours.
std::string UriUser(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  uri.remove_prefix(colon + 1);
  const size_t at = uri.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view user = uri.substr(0, at);
  return IsDialableDestination(user) ? std::string(user) : std::string();
}

}  // namespace

void SIPServer::SetContact(SIPPacket& response, const SIPPacket& request, const SIPDialog& dialog) const {
  // The far side sends its next requests in this dialog to our Contact, so
  // every answer that can set up a dialog carries one, whoever was called:
  // a proxy often calls a phone by a number or alias, not the account name.
  std::string user;
  if (dialog.SipAccount) user = dialog.SipAccount->Name;
  if (user.empty()) user = UriUser(request.RequestURI);
  if (user.empty() && IsDialableDestination(request.ToPeer) &&
      request.ToPeer.find('@') == std::string::npos) {
    user = request.ToPeer;
  }
  // CreateResponse put our own address and port for the sender in place.
  response.ContactPeer = user;
  if (user.empty()) {
    response.Contact =
        "<sip:" + response.ContactPeerAddress + ":" + std::to_string(response.ContactPort) + ">";
  }
}

bool SIPServer::RefuseOverCallCap(const SIPPacket& invite) {
  size_t calls = 0, from_source = 0;
  {
    std::shared_lock lock(dialogs_mutex);
    calls = active_calls.size();
    if (calls >= kMaxCallDialogsPerSource) {
      for (const auto& [index, dialog] : active_calls)
        from_source += dialog->FirstSource == invite.SourceAddress;
    }
  }
  // The server's calls come from its address, or on our own connection to
  // it. (A datagram that forges the address is held by the table all the
  // same, and gets its answers sent to the server.)
  if (from_source >= kMaxCallDialogsPerSource &&
      ((invite.Connection != 0 && invite.ConnectionOwner >= 0 &&
        SipAccountByIndex(static_cast<uint8_t>(invite.ConnectionOwner))) ||
       FromAccountServer(invite))) {
    from_source = 0;
  }
  const bool full = calls >= kMaxCallDialogs;
  if (!full && from_source < kMaxCallDialogsPerSource) return false;
  SIPPacket response = CreateResponse(invite);
  response.PacketType = 503;
  WritePacket(response);
  // One line a second for both caps: a flood must not flood the log.
  const int64_t now = Now();
  int64_t last = invite_cap_warned;
  if (now - last >= 1000 && invite_cap_warned.compare_exchange_strong(last, now)) {
    if (full) {
      log.Warn("HandleRequestInvite [", invite.CallId, "] - too many calls (", calls,
               "), INVITE refused with 503 - from: ", invite.FromPeer, " (", invite.SourceIP(), ":",
               invite.SourcePort, ")");
    } else {
      log.Warn("HandleRequestInvite [", invite.CallId, "] - too many calls from ", invite.SourceIP(), " (",
               from_source, "), INVITE refused with 503 - from: ", invite.FromPeer, " (", invite.SourceIP(),
               ":", invite.SourcePort, ")");
    }
  }
  return true;
}

void SIPServer::HandleRequestInvite(SIPPacket& invite) {
  if (auto known = DialogByCallId(invite.CallId)) {
    // With a To tag: a change to the call (RFC 3261 14.2). Without one: a
    // copy of the first INVITE that took another branch, already answered.
    if (!invite.ToPeerTag.empty() && known->Call) {
      FindUpdateDialog(invite);
      HandleReinvite(invite, known);
      return;
    }
    log.Warn("HandleRequestInvite [", invite.CallId,
             "] - INVITE for a call already known, ignored - from: ", invite.FromPeer, " (",
             invite.SourceIP(), ":", invite.SourcePort, "), ua: ", invite.UserAgent, ", to: ", invite.ToPeer);
    return;
  }
  // A To tag names a dialog, and we have none by that Call-ID.
  if (!invite.ToPeerTag.empty()) {
    AnswerNoDialog(invite, "HandleRequestInvite");
    return;
  }
  if (RefuseOverCallCap(invite)) return;

  if (RefuseUnsupported(invite, "HandleRequestInvite") || RefuseShortSession(invite, "HandleRequestInvite")) {
    return;
  }
  if (invite.IsSdp()) {
    // A call that could carry no audio is refused before it rings: the
    // user would answer into dead air (RFC 3264 section 6).
    network_packet::sdp::SDPPacket offer = network_packet::sdp::SDPPacket::New();
    offer.Parse(invite.Payload);
    const CallKeys keys =
        CallEncryption(SipAccountByPeer(invite.ToPeer, invite.ToPeerAddress), invite.Transport);
    const rtp_server::MediaEncryption encryption = keys.mode;
    if (!OfferAcceptable(offer, nullptr) || keys.withheld ||
        !AgreeSrtpOffer(encryption, offer.Audio).acceptable) {
      SIPPacket response = CreateResponse(invite);
      response.PacketType = 488;
      log.Info("HandleRequestInvite [", invite.CallId,
               "] - no codec in common or media encryption refused, answered 488 - offer: ", offer.String(),
               ", profile: ", offer.Audio.Protocol,
               ", media encryption: ", rtp_server::MediaEncryptionName(encryption),
               ", local codecs: ", CodecList(RTPServer->GetCodecs()), ", from: ", invite.FromPeer, " (",
               invite.SourceIP(), ":", invite.SourcePort, ")");
      WritePacket(response);
      return;
    }
  }

  auto dialog = CreateDialog(kNoAccount, invite, false, true, true);
  {
    std::lock_guard lock(dialog->mutex);
    dialog->RemoteTag = invite.FromPeerTag;
    dialog->CallRequest = std::make_shared<SIPPacket>(invite);
    // One To tag for every answer to this INVITE, provisional and final
    // (RFC 3261 8.2.6.2): a caller takes answers with different tags for
    // different dialogs.
    dialog->LocalTag = invite.ToPeerTag.empty() ? network_packet::sip::NewTag() : invite.ToPeerTag;
  }
  log.Debug("HandleRequestInvite [", invite.CallId, "] - INVITE - from: ", invite.FromPeer, " (",
            invite.SourceIP(), ":", invite.SourcePort, "), ua: ", invite.UserAgent, ", to: ", invite.ToPeer);

  UpdateCallStatus(*dialog, Status::kTrying);
  AnswerTrying(invite);
  ActivateUI();
  UpdateCallStatus(*dialog, Status::kProgress);
  AnswerProgress(invite);
  if (!feature_call_waiting && CallsInProgress(invite.CallId)) {
    AnswerBusy(invite);
    DestroyRefusedCall(invite.CallId);
    return;
  }
  UpdateCallStatus(*dialog, Status::kRinging);
  ArmRingTimeout(*dialog);
  AnswerRinging(invite);

  const uint8_t mode = auto_answer_mode;
  const std::string& id = invite.CallId;
  if (mode == 0) return;
  if (mode == 1) {
    log.Info("HandleRequestInvite [", id,
             "] - INVITE - auto-answering call - auto-answer mode: unconditional");
    AnswerInviteOK(invite);
    return;
  }
  // The header that asks, under the modes the user enabled, for the call
  // to be answered without the user.
  const char* header = nullptr;
  std::string detail;
  if (mode & 2) {
    if (invite.AnswerModePresent && invite.AnswerModeAutomatic) {
      header = "RFC5373";
      detail = std::string(", required: ") + (invite.AnswerModeRequire ? "true" : "false");
    } else {
      log.Debug("HandleRequestInvite [", id,
                "] - INVITE - auto-answer mode: RFC5373, request present: ", invite.AnswerModePresent,
                ", automatic: ", invite.AnswerModeAutomatic, ", required: ", invite.AnswerModeRequire);
    }
  }
  if (!header && (mode & 4)) {
    if (invite.CallInfoAutoanswer) {
      header = "Call-Info";
      detail = ", urn: " + invite.CallInfoUrn;
    } else {
      log.Debug("HandleRequestInvite [", id,
                "] - INVITE - auto-answer mode: Call-Info, request present: ", invite.CallInfoPresent,
                ", answer: ", invite.CallInfoAutoanswer, ", urn: ", invite.CallInfoUrn);
    }
  }
  if (!header && (mode & 8)) {
    if (invite.AlertInfoAutoanswer) {
      header = "Alert-Info";
      detail = ", urn: " + invite.AlertInfoUrn;
    } else {
      log.Debug("HandleRequestInvite [", id,
                "] - INVITE - auto-answer mode: Alert-Info, request present: ", invite.AlertInfoPresent,
                ", info: ", invite.AlertInfoInfo, ", urn: ", invite.AlertInfoUrn);
    }
  }
  if (!header) return;
  // Answering opens the microphone to whoever sent the INVITE. Intercom and
  // paging headers are the business of the provider's server; from anyone
  // else they would let a stranger listen in, so the call just rings.
  if (const std::string doubt = ServerSourceDoubt(invite, (mode & kAutoAnswerTrustUdp) != 0);
      !doubt.empty()) {
    log.Info("HandleRequestInvite [", id, "] - INVITE - auto-answer header ignored, ", doubt,
             " - auto-answer mode: ", header, detail, ", from: ", invite.FromPeer, " (", invite.SourceIP(),
             ":", invite.SourcePort, ")");
    return;
  }
  log.Info("HandleRequestInvite [", id, "] - INVITE - auto-answering call - auto-answer mode: ", header,
           detail);
  AnswerInviteOK(invite);
}

void SIPServer::HandleRequestAck(SIPPacket& ack) {
  // The ACK of a 200 that carried our offer carries the answer.
  if (auto dialog = DialogByCallId(ack.CallId); dialog && dialog->Call && TagsMatch(*dialog, ack)) {
    bool offered;
    {
      std::lock_guard lock(dialog->mutex);
      offered = dialog->OfferInAnswer;
    }
    if (offered) {
      HandleOfferInAck(ack, *dialog);
      return;
    }
  }
  log.Debug("HandleRequestAck [", ack.CallId, "] - ACK - ignored - from: ", ack.FromPeer, " (",
            ack.SourceIP(), ":", ack.SourcePort, "), ua: ", ack.UserAgent, ", to: ", ack.ToPeer);
}

bool SIPServer::AnswerInvite(const SIPPacket& invite, uint16_t code, const char* name,
                             const char* event_type) {
  auto dialog = FindUpdateDialog(invite);
  if (!dialog) {
    log.Error(name, " [", invite.CallId, "] - no such call-id found: ", invite.CallId);
    return false;
  }
  SIPPacket response = CreateResponse(invite);
  response.PacketType = code;
  SetContact(response, invite, *dialog);
  {
    std::lock_guard lock(dialog->mutex);
    if (!dialog->LocalTag.empty()) response.ToPeerTag = dialog->LocalTag;
    dialog->CallResponse = std::make_shared<SIPPacket>(response);
  }
  log.Debug(name, " [", invite.CallId, "] - from: ", invite.FromPeer, " (", invite.SourceIP(), ":",
            invite.SourcePort, "), ua: ", invite.UserAgent, ", to: ", invite.ToPeer);
  if (code == 486) UpdateCallStatus(*dialog, Status::kEnded);
  if (WritePacket(response)) {
    SendCallEvent(*dialog, event_type, invite);
  }
  if (code == 486) ScheduleDestroyDialog(invite.CallId);
  return true;
}

void SIPServer::AnswerTrying(const SIPPacket& invite) {
  AnswerInvite(invite, 100, "AnswerTrying", "call_trying");
}

void SIPServer::AnswerProgress(const SIPPacket& invite) {
  AnswerInvite(invite, 183, "AnswerProgress", "call_progress");
}

void SIPServer::AnswerRinging(const SIPPacket& invite) {
  AnswerInvite(invite, 180, "AnswerRinging", "call_ringing");
}

void SIPServer::AnswerBusy(const SIPPacket& invite) { AnswerInvite(invite, 486, "AnswerBusy", "busy"); }

void SIPServer::AnswerInviteOK(const SIPPacket& invite) {
  auto dialog = FindUpdateDialog(invite);
  if (!dialog) {
    log.Error("AnswerInviteOK [", invite.CallId, "] - no such call-id found: ", invite.CallId);
    return;
  }
  if (dialog->answered.exchange(true)) {
    log.Debug("AnswerInviteOK [", invite.CallId, "] - already answered");
    return;
  }
  SIPPacket response = CreateResponse(invite);
  response.PacketType = 200;
  SetContact(response, invite, *dialog);
  response.From = invite.Header.count("from") ? invite.Header.at("from") : "";
  {
    std::lock_guard lock(dialog->mutex);
    if (!dialog->LocalTag.empty()) response.ToPeerTag = dialog->LocalTag;
    dialog->Tag = response.ToPeerTag;
  }
  if (invite.IsSdp()) {
    std::optional<network_packet::sdp::SDPPacket> answer = SessionAnswer(*dialog, invite);
    if (!answer) {
      // Checked when the INVITE came; the codec list may have changed since.
      SIPPacket refused = CreateResponse(invite);
      refused.PacketType = 488;
      {
        std::lock_guard lock(dialog->mutex);
        if (!dialog->LocalTag.empty()) refused.ToPeerTag = dialog->LocalTag;
      }
      log.Info("AnswerInviteOK [", invite.CallId, "] - no codec in common any more, answered 488");
      UpdateCallStatus(*dialog, Status::kEnded);
      WritePacket(refused);
      ScheduleDestroyDialog(invite.CallId);
      return;
    }
    log.Debug("AnswerInviteOK [", invite.CallId, "] - selected: ", RTPServer->Codec.load());
    response.ContentType = "application/sdp";
    response.Payload = answer->Marshall();
  } else {
    // A late offer: ours goes in the 200, the answer comes in the ACK, and
    // until then there is nobody to send audio to.
    RTPServer->EndCall();
    std::lock_guard lock(dialog->mutex);
    network_packet::sdp::SDPPacket offer = SessionOffer(*dialog, invite.SourceAddress);
    dialog->OfferInAnswer = true;
    response.ContentType = "application/sdp";
    response.Payload = offer.Marshall();
  }
  SessionTimerAsServer(*dialog, invite, response);
  {
    std::lock_guard lock(dialog->mutex);
    dialog->CallResponse = std::make_shared<SIPPacket>(response);
  }
  log.Info("AnswerInviteOK [", invite.CallId, "] - from: ", invite.FromPeer, " (", invite.SourceIP(), ":",
           invite.SourcePort, "), ua: ", invite.UserAgent, ", to: ", invite.ToPeer);
  const bool answered = WritePacket(response);
  if (answered) {
    SendCallEvent(*dialog, "call_answered", invite);
    UpdateCallStatus(*dialog, Status::kAnswered);
  }
  RTPServer->StartPlaybackStream();
  RTPServer->StartRecordStream();
  if (answered) RTPServer->StartCallRecording();
}

bool SIPServer::AnswerCall() {
  bool answered = false;
  for (const auto& dialog : dialogsSnapshot()) {
    // Only a call ringing here: an outgoing call ringing at the far end
    // holds our own INVITE, and "answering" it would send us a 200.
    if (!dialog->Call || dialog->Outbound || dialog->CallStatus != Status::kRinging) continue;
    std::shared_ptr<SIPPacket> invite;
    {
      std::lock_guard lock(dialog->mutex);
      invite = dialog->CallRequest;
    }
    if (!invite) continue;
    AnswerInviteOK(*invite);
    answered = true;
  }
  return answered;
}

}  // namespace k2v::sip_server
