// Changes to an established call: the far side's re-INVITE and UPDATE, our
// own re-INVITE (hold, resume, session refresh), session timers (RFC 4028),
// requests for dialogs we do not have, forked and repeated answers to our
// INVITE, and the end of a call whose far side has vanished.
//
// One rule runs through it: a dialog is matched by its Call-ID and both
// tags (RFC 3261 12.2.2), and whatever does not match gets 481 instead of
// silence, so that the far side stops retransmitting at once.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

#include "rtp_server/steady_clock.h"
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace sip = network_packet::sip;
using network_packet::sdp::SDPPacket;
using rtp_server::SteadyMs;

namespace {

// RFC 4028's smallest session interval, and the one we ask for in a 422.
constexpr uint32_t kMinSessionInterval = 90;
// A re-INVITE of ours without a final answer after 64 x T1 ends the call
// (RFC 3261 14.1).
constexpr int64_t kReinviteTimeoutMs = 64 * SIPServer::kT1Ms;

int64_t RandomBetween(int64_t low, int64_t high) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(low, high)(generator);
}

// The option tags of a Require header we do not support: all but "timer".
std::string UnsupportedTags(const std::string& require) {
  std::string unsupported;
  size_t start = 0;
  while (start <= require.size()) {
    size_t comma = require.find(',', start);
    if (comma == std::string::npos) comma = require.size();
    std::string tag = require.substr(start, comma - start);
    const size_t first = tag.find_first_not_of(" \t");
    const size_t last = tag.find_last_not_of(" \t");
    tag = first == std::string::npos ? "" : tag.substr(first, last - first + 1);
    if (!tag.empty() && !sip::HasOptionTag("timer", tag)) {
      if (!unsupported.empty()) unsupported += ", ";
      unsupported += tag;
    }
    start = comma + 1;
  }
  return unsupported;
}

const char* DirectionName(network_packet::sdp::Audio::Direction direction) {
  using Direction = network_packet::sdp::Audio::Direction;
  switch (direction) {
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
    case Direction::SendRecv:
      break;
  }
  return "sendrecv";
}

// The far side's telephone-event payload type: the one its rtpmap names,
// else 101 when listed without an rtpmap (peers that leave it out mean the
// common default), else -1.
int16_t RemoteTelephoneEvent(const SDPPacket& remote) {
  if (remote.Audio.TelephoneEvent >= 0) return remote.Audio.TelephoneEvent;
  const auto& types = remote.Audio.PayloadTypes;
  const bool listed = std::find(types.begin(), types.end(), rtp_server::kTelephoneEventType) != types.end();
  return listed && !remote.Audio.RTPMap.count(rtp_server::kTelephoneEventType)
             ? rtp_server::kTelephoneEventType
             : -1;
}

}  // namespace

// --- Matching requests to dialogs ---

bool SIPServer::TagsMatch(SIPDialog& dialog, const SIPPacket& request) {
  std::lock_guard lock(dialog.mutex);
  const std::string& local = dialog.Outbound ? dialog.Tag : dialog.LocalTag;
  if (!local.empty() && request.ToPeerTag != local) return false;
  return dialog.RemoteTag.empty() || request.FromPeerTag == dialog.RemoteTag;
}

void SIPServer::AnswerNoDialog(const SIPPacket& request, const char* handler) {
  SIPPacket response = CreateResponse(request);
  response.PacketType = 481;
  log.Debug(handler, " [", request.CallId, "] - ", request.RequestMethod,
            " for no dialog of ours, answered 481 - from: ", request.FromPeer, " (", request.SourceIP(), ":",
            request.SourcePort, "), ua: ", request.UserAgent, ", to: ", request.ToPeer);
  WritePacket(response);
}

std::shared_ptr<SIPDialog> SIPServer::EstablishedDialog(const SIPPacket& request, const char* handler) {
  auto dialog = DialogByCallId(request.CallId);
  if (!dialog || !dialog->Call || IsEnding(dialog->CallStatus) || !TagsMatch(*dialog, request)) {
    AnswerNoDialog(request, handler);
    return nullptr;
  }
  return dialog;
}

bool SIPServer::RefuseUnsupported(const SIPPacket& request, const char* handler) {
  const std::string unsupported = UnsupportedTags(request.Require);
  if (unsupported.empty()) return false;
  SIPPacket response = CreateResponse(request);
  response.PacketType = 420;
  response.Unsupported = unsupported;
  log.Info(handler, " [", request.CallId, "] - ", request.RequestMethod,
           " requires what we do not support, answered 420 - unsupported: ", unsupported,
           ", from: ", request.FromPeer, " (", request.SourceIP(), ":", request.SourcePort, ")");
  WritePacket(response);
  return true;
}

bool SIPServer::RefuseShortSession(const SIPPacket& request, const char* handler) {
  if (request.SessionExpires == 0 || request.SessionExpires >= kMinSessionInterval) return false;
  SIPPacket response = CreateResponse(request);
  response.PacketType = 422;
  response.MinSE = kMinSessionInterval;
  log.Info(handler, " [", request.CallId, "] - session interval too small: ", request.SessionExpires,
           " s, answered 422");
  WritePacket(response);
  return true;
}

// --- Session descriptions of a call ---

void SIPServer::StampSessionVersion(SIPDialog& dialog, SDPPacket& local) {
  // The version is left out of the comparison: only a change of what the
  // description says raises it (RFC 3264 section 8).
  local.Session.SessionVersion = "0";
  // One id for the whole call: with a new one the far side would take a
  // refresh for another session.
  if (dialog.SdpSessionId.empty()) dialog.SdpSessionId = network_packet::sdp::NewSessionId();
  local.Session.SessionID = dialog.SdpSessionId;
  const std::string body = local.Marshall();
  if (dialog.LastLocalSdp.empty()) {
    dialog.SdpVersion = 1;
  } else if (body != dialog.LastLocalSdp) {
    ++dialog.SdpVersion;
  }
  dialog.LastLocalSdp = body;
  local.Session.SessionVersion = std::to_string(dialog.SdpVersion);
  dialog.LastLocal = local;
}

SDPPacket SIPServer::CurrentOffer(SIPDialog& dialog, uint32_t destination) {
  if (!dialog.LastLocal) return SessionOffer(dialog, destination);
  // Our description as last sent, in our own direction: a refresh or a
  // re-INVITE without a body changes nothing, a hold only the direction.
  using Direction = network_packet::sdp::Audio::Direction;
  SDPPacket local = *dialog.LastLocal;
  // Our address as the far side must see it now: the public one may have
  // been learned, or have changed, since the last description.
  if (std::string address = OwnSIPAddress(sip::AddressToString(destination)); !address.empty()) {
    local.Session.NetworkAddress = std::move(address);
  }
  local.Audio.Dir = dialog.LocalHold ? Direction::SendOnly : Direction::SendRecv;
  local.Audio.SendReceive = !dialog.LocalHold;
  local.Audio.SendOnly = dialog.LocalHold;
  SecureOffer(dialog, local);
  StampSessionVersion(dialog, local);
  return local;
}

SDPPacket SIPServer::SessionOffer(SIPDialog& dialog, uint32_t destination) {
  SDPPacket local = LocalSDP(destination);
  // The configured codecs as in every offer: a refresh offers exactly
  // what the last offer did, and the engine follows whichever codec the
  // answer picks.
  std::vector<uint8_t> types = RTPServer->GetCodecs();
  const int16_t event = dialog.TelephoneEvent >= 0 ? dialog.TelephoneEvent : rtp_server::kTelephoneEventType;
  types.push_back(static_cast<uint8_t>(event));
  local.Audio.PayloadTypes = std::move(types);
  local.Audio.TelephoneEvent = event;
  local.Audio.RTPMap[static_cast<uint8_t>(event)] = {static_cast<uint8_t>(event), "telephone-event", 8000};
  using Direction = network_packet::sdp::Audio::Direction;
  local.Audio.Dir = dialog.LocalHold ? Direction::SendOnly : Direction::SendRecv;
  local.Audio.SendReceive = !dialog.LocalHold;
  local.Audio.SendOnly = dialog.LocalHold;
  SecureOffer(dialog, local);
  StampSessionVersion(dialog, local);
  return local;
}

bool SIPServer::OfferAcceptable(const SDPPacket& offer, uint8_t* codec) const {
  // Whether SRTP's profile will do is for the call's keys to decide.
  if (offer.Audio.Port == 0 || (offer.Audio.Protocol != "RTP/AVP" && offer.Audio.Protocol != "RTP/SAVP")) {
    return false;
  }
  const std::vector<uint8_t> local = RTPServer->GetCodecs();
  for (uint8_t type : offer.Audio.PayloadTypes) {
    if (std::find(local.begin(), local.end(), type) == local.end()) continue;
    if (codec != nullptr) *codec = type;
    return true;
  }
  return false;
}

void SIPServer::ApplyRemoteSession(SIPDialog& dialog, const SIPPacket& packet, const SDPPacket& remote) {
  using Direction = network_packet::sdp::Audio::Direction;
  rtp_server::RTPServer& engine = *RTPServer;
  // A new call gets a new RTP session (SSRC, sequence, timestamp); the
  // changes of a running call keep it.
  if (engine.GetCallIdentity().SipCallId != packet.CallId) engine.BeginCall();
  engine.SetCallIdentity({packet.CallId, packet.ToPeer, packet.FromPeer, packet.ToPeer});
  // The keys before the peer: the first packet to it is already protected.
  const std::optional<rtp_server::SrtpSuite> news = ApplyCallSrtp(dialog);
  const uint32_t address = sip::StringToAddress(remote.Audio.ConnectionAddress);
  // c=0.0.0.0 is RFC 2543's hold: nothing to send to.
  const bool held =
      address == 0 || remote.Audio.Dir == Direction::SendOnly || remote.Audio.Dir == Direction::Inactive;
  const bool peer_receives =
      address != 0 && remote.Audio.Port != 0 &&
      (remote.Audio.Dir == Direction::SendRecv || remote.Audio.Dir == Direction::RecvOnly);
  uint8_t codec = 8;
  OfferAcceptable(remote, &codec);
  engine.SetRemote(address, remote.Audio.Port);
  engine.Codec = codec;
  const int16_t event = RemoteTelephoneEvent(remote);
  engine.TelephoneEventType = event >= 0 ? static_cast<uint8_t>(event) : rtp_server::kTelephoneEventType;
  engine.RtcpMux = remote.Audio.RtcpMux;
  engine.RemoteRtcpPort = remote.Audio.RtcpPort;
  bool local_hold;
  {
    std::lock_guard lock(dialog.mutex);
    dialog.RemoteHold = held;
    dialog.PeerSends = address != 0 && remote.Audio.Port != 0 &&
                       (remote.Audio.Dir == Direction::SendRecv || remote.Audio.Dir == Direction::SendOnly);
    dialog.TelephoneEvent = event;
    local_hold = dialog.LocalHold;
  }
  engine.SendEnabled = peer_receives && !local_hold;
  dialog.media_watch_from = SteadyMs();
  // The silence watch of this call starts now.
  SchedulerWake();
  log.Debug("ApplyRemoteSession [", packet.CallId,
            "] - audio destination: ", rtp_server::RTPServer::AddressToString(address), ":",
            remote.Audio.Port, ", direction: ", DirectionName(remote.Audio.Dir), ", codec: ", codec,
            ", telephone-event: ", event, ", sending: ", engine.SendEnabled.load());
  // Told once the engine has the peer: a dialer that acts on it (shows a
  // lock, sends a digit) finds the call's audio running.
  if (news) ReportCallEncryption(dialog, *news);
}

std::optional<SDPPacket> SIPServer::SessionAnswer(SIPDialog& dialog, const SIPPacket& packet) {
  using Direction = network_packet::sdp::Audio::Direction;
  SDPPacket remote = SDPPacket::New();
  remote.Parse(packet.Payload);
  uint8_t codec = 0;
  if (!OfferAcceptable(remote, &codec)) {
    log.Info("SessionAnswer [", packet.CallId,
             "] - no codec in common or no audio stream - remote: ", remote.String(),
             ", local codecs: ", CodecList(RTPServer->GetCodecs()));
    return std::nullopt;
  }
  if (!AgreeCallSrtp(dialog, remote, true)) return std::nullopt;
  ApplyRemoteSession(dialog, packet, remote);
  const uint32_t address = sip::StringToAddress(remote.Audio.ConnectionAddress);
  // Our address by where the signalling goes, not by the far side's media
  // address: a phone behind another NAT names a private address that may
  // look like one of our own network's.
  SDPPacket local = LocalSDP(packet.SourceAddress);
  local.Audio.PayloadTypes = {codec};
  // Telephone events only when offered, on the far side's payload type.
  const int16_t event = RemoteTelephoneEvent(remote);
  if (event >= 0) {
    const auto type = static_cast<uint8_t>(event);
    local.Audio.PayloadTypes.push_back(type);
    local.Audio.RTPMap[type] = {type, "telephone-event", 8000};
  }
  local.Audio.TelephoneEvent = event;
  local.Audio.RtcpMux = remote.Audio.RtcpMux;
  local.MirrorStreams(remote);
  SecureAnswer(dialog, remote, local);
  std::lock_guard lock(dialog.mutex);
  Direction direction = Direction::SendRecv;
  if (address == 0 || remote.Audio.Dir == Direction::Inactive) {
    direction = Direction::Inactive;
  } else if (remote.Audio.Dir == Direction::SendOnly) {
    direction = dialog.LocalHold ? Direction::Inactive : Direction::RecvOnly;
  } else if (remote.Audio.Dir == Direction::RecvOnly || dialog.LocalHold) {
    direction = Direction::SendOnly;
  }
  local.Audio.Dir = direction;
  local.Audio.SendReceive = direction == Direction::SendRecv;
  local.Audio.SendOnly = direction == Direction::SendOnly;
  StampSessionVersion(dialog, local);
  log.Debug("SessionAnswer [", packet.CallId, "] - remote codecs: ", CodecList(remote.Audio.PayloadTypes),
            ", answer: ", CodecList(local.Audio.PayloadTypes), ", direction: ", DirectionName(direction));
  return local;
}

void SIPServer::ReportHold(SIPDialog& dialog, bool was_held, const SIPPacket& packet) {
  bool held;
  {
    std::lock_guard lock(dialog.mutex);
    held = dialog.LocalHold || dialog.RemoteHold;
  }
  if (held == was_held) return;
  if (!held) dialog.media_watch_from = SteadyMs();
  log.Info("ReportHold [", dialog.CallId, "] - call ", held ? "held" : "resumed");
  SendCallEvent(dialog, held ? "call_held" : "call_resumed", packet);
}

bool SIPServer::IsHeld(SIPDialog& dialog) {
  std::lock_guard lock(dialog.mutex);
  return dialog.LocalHold || dialog.RemoteHold;
}

// --- Session timers (RFC 4028) ---

void SIPServer::ArmSessionTimer(SIPDialog& dialog) {
  uint32_t interval;
  bool refresher;
  {
    std::lock_guard lock(dialog.mutex);
    interval = dialog.SessionInterval;
    refresher = dialog.SessionRefresher;
  }
  if (interval == 0) {
    dialog.session_due = 0;
    return;
  }
  const int64_t interval_ms = int64_t{interval} * 1000;
  // The refresher refreshes at half the interval; the other side gives up
  // a little before its end (RFC 4028 section 10).
  dialog.session_due =
      Now() + (refresher ? interval_ms / 2 : interval_ms - std::min<int64_t>(32000, interval_ms / 3));
  SchedulerWake();
}

void SIPServer::SessionTimerAsServer(SIPDialog& dialog, const SIPPacket& request, SIPPacket& response) {
  response.Supported = "timer";
  {
    std::lock_guard lock(dialog.mutex);
    if (request.SessionExpires == 0) {
      dialog.SessionInterval = 0;
      dialog.SessionRefresher = false;
    } else {
      std::string refresher = request.SessionRefresher;
      // A caller that supports timers refreshes itself; one that does not
      // leaves it to us.
      if (refresher != "uac" && refresher != "uas") {
        refresher = sip::HasOptionTag(request.Supported, "timer") ? "uac" : "uas";
      }
      dialog.SessionInterval = std::max(request.SessionExpires, kMinSessionInterval);
      dialog.SessionRefresher = refresher == "uas";
      response.SessionExpires = dialog.SessionInterval;
      response.SessionRefresher = refresher;
      if (refresher == "uac") response.Require = "timer";
    }
  }
  ArmSessionTimer(dialog);
}

void SIPServer::SessionTimerAsClient(SIPDialog& dialog, const SIPPacket& response) {
  {
    std::lock_guard lock(dialog.mutex);
    if (response.SessionExpires == 0) {
      dialog.SessionInterval = 0;
      dialog.SessionRefresher = false;
    } else {
      dialog.SessionInterval = std::max(response.SessionExpires, kMinSessionInterval);
      dialog.SessionRefresher = response.SessionRefresher != "uas";
    }
  }
  ArmSessionTimer(dialog);
}

// --- The far side changes the call ---

void SIPServer::HandleReinvite(SIPPacket& invite, const std::shared_ptr<SIPDialog>& dialog) {
  const char* handler = "HandleRequestInvite";
  if (dialog->CallStatus != Status::kAnswered || !TagsMatch(*dialog, invite)) {
    AnswerNoDialog(invite, handler);
    return;
  }
  if (RefuseUnsupported(invite, handler) || RefuseShortSession(invite, handler)) return;
  {
    std::lock_guard lock(dialog->mutex);
    // Our own offer is out: the two crossed (RFC 3261 14.2).
    if (dialog->ReinviteCseq != 0) {
      SIPPacket pending = CreateResponse(invite);
      pending.PacketType = 491;
      log.Info(handler, " [", invite.CallId, "] - re-INVITE crossed ours, answered 491");
      WritePacket(pending);
      return;
    }
    if (!invite.Contact.empty()) dialog->ContactRemote = TrimContact(invite.Contact);
  }
  SIPPacket trying = CreateResponse(invite);
  trying.PacketType = 100;
  WritePacket(trying);
  AnswerSessionChange(invite, *dialog, handler);
}

void SIPServer::HandleRequestUpdate(SIPPacket& update) {
  const char* handler = "HandleRequestUpdate";
  auto dialog = EstablishedDialog(update, handler);
  if (!dialog) return;
  if (RefuseUnsupported(update, handler) || RefuseShortSession(update, handler)) return;
  {
    std::lock_guard lock(dialog->mutex);
    if (dialog->ReinviteCseq != 0 && update.IsSdp()) {
      SIPPacket pending = CreateResponse(update);
      pending.PacketType = 491;
      log.Info(handler, " [", update.CallId, "] - UPDATE crossed our offer, answered 491");
      WritePacket(pending);
      return;
    }
    if (!update.Contact.empty()) dialog->ContactRemote = TrimContact(update.Contact);
  }
  AnswerSessionChange(update, *dialog, handler);
}

void SIPServer::AnswerSessionChange(const SIPPacket& request, SIPDialog& dialog, const char* handler) {
  const bool was_held = IsHeld(dialog);
  SIPPacket response = CreateResponse(request);
  response.PacketType = 200;
  SetContact(response, request, dialog);
  if (request.IsSdp()) {
    std::optional<SDPPacket> answer = SessionAnswer(dialog, request);
    if (!answer) {
      // The call goes on as it was (RFC 3261 14.2).
      response.PacketType = 488;
      log.Info(handler, " [", request.CallId, "] - ", request.RequestMethod,
               " offer not acceptable, answered 488, the call goes on unchanged");
      WritePacket(response);
      return;
    }
    response.ContentType = "application/sdp";
    response.Payload = answer->Marshall();
  } else if (request.PacketType == sip::kRequestInvite) {
    // A re-INVITE without a body asks for our offer; the ACK answers it.
    SDPPacket offer;
    {
      std::lock_guard lock(dialog.mutex);
      offer = CurrentOffer(dialog, request.SourceAddress);
      dialog.OfferInAnswer = true;
    }
    response.ContentType = "application/sdp";
    response.Payload = offer.Marshall();
  }
  SessionTimerAsServer(dialog, request, response);
  log.Info(handler, " [", request.CallId, "] - ", request.RequestMethod,
           " answered 200 - from: ", request.FromPeer, " (", request.SourceIP(), ":", request.SourcePort,
           "), ua: ", request.UserAgent, ", session interval: ", response.SessionExpires);
  WritePacket(response);
  ReportHold(dialog, was_held, request);
}

void SIPServer::HandleOfferInAck(const SIPPacket& ack, SIPDialog& dialog) {
  {
    std::lock_guard lock(dialog.mutex);
    if (!dialog.OfferInAnswer) return;
    dialog.OfferInAnswer = false;
  }
  if (!ack.IsSdp()) {
    log.Warn("HandleRequestAck [", ack.CallId, "] - our offer got no answer in the ACK, no audio is sent");
    return;
  }
  const bool was_held = IsHeld(dialog);
  SDPPacket remote = SDPPacket::New();
  remote.Parse(ack.Payload);
  if (!AgreeCallSrtp(dialog, remote, false)) {
    log.Warn("HandleRequestAck [", ack.CallId,
             "] - the answer cannot be encrypted as the call requires, ending it");
    if (auto shared = DialogByCallId(dialog.CallId)) EndVanishedCall(shared, "call_unencrypted");
    return;
  }
  ApplyRemoteSession(dialog, ack, remote);
  if (dialog.CallStatus == Status::kAnswered) RTPServer->StartCallRecording();
  ReportHold(dialog, was_held, ack);
}

void SIPServer::HandleRequestInfo(SIPPacket& info) {
  auto dialog = EstablishedDialog(info, "HandleRequestInfo");
  if (!dialog) return;
  SIPPacket response = CreateResponse(info);
  response.PacketType = 200;
  WritePacket(response);
  // Keys sent as SIP INFO (application/dtmf-relay, "Signal=5") instead of
  // RTP events: a dialer wants them just the same.
  if (info.ContentType.find("dtmf-relay") == std::string::npos) return;
  const size_t signal = info.Payload.find("Signal=");
  if (signal == std::string::npos || signal + 7 >= info.Payload.size()) return;
  const char digit = static_cast<char>(std::toupper(static_cast<unsigned char>(info.Payload[signal + 7])));
  if ((digit >= '0' && digit <= '9') || digit == '*' || digit == '#' || (digit >= 'A' && digit <= 'D')) {
    SendSignalDtmfReceived(dialog->active_call_id, std::string(1, digit));
  }
}

// --- Our own re-INVITE ---

SIPPacket SIPServer::InDialogRequest(SIPDialog& dialog, uint16_t type) {
  std::shared_ptr<SIPPacket> invite, response;
  std::string destination;
  uint16_t destination_port = 0;
  {
    std::lock_guard lock(dialog.mutex);
    invite = dialog.CallRequest;
    response = dialog.CallResponse;
  }
  if (dialog.Outbound && response) {
    // Where the 200 came from: the proxy that kept itself on the route, or
    // the far phone.
    destination = response->SourceIP();
    destination_port = response->SourcePort;
  } else {
    destination = dialog.RemoteAddress;
    destination_port = dialog.RemotePort;
  }
  const std::string own_address = OwnSIPAddress(destination);
  const uint16_t own_port = OwnSIPPort(destination);
  SIPPacket request = sip::NewRequest(type, own_address, own_port, destination, destination_port);
  request.CallId = dialog.CallId;
  request.MaxForwards = 69;
  request.Vias = {"SIP/2.0/UDP " + own_address + ":" + std::to_string(own_port) +
                  ";branch=" + request.Branch + (Addresses().use_rport ? ";rport" : "")};
  std::lock_guard lock(dialog.mutex);
  if (dialog.Outbound) {
    if (invite) {
      request.FromPeer = invite->FromPeer;
      request.FromPeerAddress = invite->FromPeerAddress;
    }
    request.FromPeerTag = dialog.Tag;
    if (response) {
      request.ToPeer = response->ToPeer;
      request.ToPeerDisplayName = response->ToPeerDisplayName;
      request.ToPeerAddress = response->ToPeerAddress;
    }
    request.ToPeerTag = dialog.RemoteTag;
    request.Routes.assign(dialog.Routes.rbegin(), dialog.Routes.rend());
  } else {
    request.From = dialog.ToFull + ";tag=" + dialog.LocalTag;
    request.To = dialog.FromFull;
    request.FromPeer = dialog.ToPeer;
    request.FromPeerAddress = dialog.ToPeerAddress;
    request.FromPeerTag = dialog.LocalTag;
    request.ToPeer = dialog.FromPeer;
    request.ToPeerDisplayName = dialog.FromPeerDisplayName;
    request.ToPeerAddress = dialog.FromPeerAddress;
    request.ToPeerTag = dialog.RemoteTag;
    request.Routes = dialog.Routes;
  }
  request.ContactPeer = dialog.SipAccount ? dialog.SipAccount->Name : request.FromPeer;
  request.RequestURI = dialog.ContactRemote;
  if (request.RequestURI.empty()) {
    request.RequestURI =
        "sip:" + request.ToPeer + "@" + request.ToPeerAddress + ";transport=" + request.Transport;
  }
  return request;
}

bool SIPServer::SendReinvite(const std::shared_ptr<SIPDialog>& dialog, bool refresh) {
  if (dialog->CallStatus != Status::kAnswered) return false;
  SIPPacket request = InDialogRequest(*dialog, sip::kRequestInvite);
  bool hold_wanted;
  {
    std::lock_guard lock(dialog->mutex);
    if (dialog->ReinviteCseq != 0) return false;
    request.CseqSequence = ++dialog->CseqSequence;
    request.CseqMethod = "INVITE";
    dialog->ReinviteHold = hold_wanted = dialog->HoldWanted;
    const bool hold_before = dialog->LocalHold;
    // The offer describes the hold we ask for.
    dialog->LocalHold = dialog->ReinviteHold;
    SDPPacket offer = CurrentOffer(*dialog, IPuint32(request.DestinationIP()));
    dialog->LocalHold = hold_before;
    request.ContentType = "application/sdp";
    request.Payload = offer.Marshall();
    request.Supported = "timer";
    if (dialog->SessionInterval != 0) {
      request.SessionExpires = dialog->SessionInterval;
      // We sent this request: "uac" keeps us the refresher, "uas" keeps the
      // far side.
      request.SessionRefresher = dialog->SessionRefresher ? "uac" : "uas";
    }
    dialog->ReinviteCseq = request.CseqSequence;
    dialog->ReinviteRefresh = refresh;
    dialog->Reinvite = std::make_shared<SIPPacket>(request);
  }
  dialog->reinvite_retry_at = 0;
  // Stop the microphone at once on hold: the far side's answer only
  // confirms what the user asked for.
  if (hold_wanted && RTPServer->GetCallIdentity().SipCallId == dialog->CallId) RTPServer->SendEnabled = false;
  dialog->reinvite_deadline = Now() + kReinviteTimeoutMs;
  SchedulerWake();
  log.Info("SendReinvite [", dialog->CallId, "] - re-INVITE, ",
           refresh ? "session refresh" : "hold: ", refresh ? "" : (hold_wanted ? "on" : "off"),
           ", cseq: ", request.CseqSequence);
  if (WritePacket(request)) return true;
  std::lock_guard lock(dialog->mutex);
  dialog->ReinviteCseq = 0;
  dialog->reinvite_deadline = 0;
  return false;
}

bool SIPServer::HoldCall(bool on) {
  for (const auto& dialog : dialogsSnapshot()) {
    if (!dialog->Call || dialog->CallStatus != Status::kAnswered) continue;
    bool pending;
    {
      std::lock_guard lock(dialog->mutex);
      dialog->HoldWanted = on;
      pending = dialog->ReinviteCseq != 0 || dialog->reinvite_retry_at != 0;
    }
    log.Info("HoldCall [", dialog->CallId, "] - hold: ", on ? "on" : "off",
             pending ? ", after the re-INVITE under way" : "");
    // A re-INVITE under way is followed by another one with the new wish
    // once it is answered.
    if (pending) return true;
    return SendReinvite(dialog, false);
  }
  log.Info("HoldCall - hold: ", on ? "on" : "off", " - no established call");
  return false;
}

void SIPServer::AckReinvite(SIPDialog& dialog, const SIPPacket& response, const SIPPacket* reinvite) {
  SIPPacket ack;
  if (response.PacketType >= 300 && reinvite != nullptr) {
    // The ACK of a failure belongs to the re-INVITE's transaction: its Via,
    // Request-URI and route, the To tag of the answer.
    ack = *reinvite;
    ack.RequestMethod = "ACK";
    ack.PacketType = sip::kRequestAck;
    ack.Payload.clear();
    ack.ContentType.clear();
    ack.Supported.clear();
    ack.SessionExpires = 0;
    ack.SessionRefresher.clear();
  } else {
    ack = InDialogRequest(dialog, sip::kRequestAck);
    ack.CseqSequence = response.CseqSequence;
  }
  ack.CseqMethod = "ACK";
  ack.Cseq.clear();
  ack.ToPeerTag = response.ToPeerTag;
  log.Debug("AckReinvite [", response.CallId, "] - ACK for ", response.PacketType,
            ", cseq: ", response.CseqSequence);
  WritePacket(ack);
}

void SIPServer::HandleReinviteResponse(SIPPacket& response, const std::shared_ptr<SIPDialog>& dialog) {
  const uint16_t code = response.PacketType;
  if (code < 200) return;
  std::shared_ptr<SIPPacket> reinvite;
  bool asked_hold, refresh, wanted;
  {
    std::lock_guard lock(dialog->mutex);
    reinvite = dialog->Reinvite;
    asked_hold = dialog->ReinviteHold;
    refresh = dialog->ReinviteRefresh;
    dialog->ReinviteCseq = 0;
    dialog->LastReinviteCseq = response.CseqSequence;
  }
  dialog->reinvite_deadline = 0;
  if (code == 491) {
    // Both sides changed the call at once: whoever owns the Call-ID tries
    // again after 2.1 to 4 s, the other after up to 2 s (RFC 3261 14.1).
    // The retry is set before the ACK leaves, so the far side never sees
    // our ACK while the retry's time is still unknown here.
    const int64_t wait = dialog->Outbound ? RandomBetween(2100, 4000) : RandomBetween(0, 2000);
    {
      std::lock_guard lock(dialog->mutex);
      dialog->ReinviteRefresh = refresh;
    }
    dialog->reinvite_retry_at = Now() + wait;
    AckReinvite(*dialog, response, reinvite.get());
    log.Info("HandleReinviteResponse [", response.CallId, "] - 491, re-INVITE again in ", wait, " ms");
    SchedulerWake();
    return;
  }
  AckReinvite(*dialog, response, reinvite.get());
  const bool was_held = IsHeld(*dialog);
  if (code < 300) {
    {
      std::lock_guard lock(dialog->mutex);
      dialog->LocalHold = asked_hold;
      if (!response.Contact.empty()) dialog->ContactRemote = TrimContact(response.Contact);
    }
    if (response.IsSdp()) {
      SDPPacket remote = SDPPacket::New();
      remote.Parse(response.Payload);
      if (!AgreeCallSrtp(*dialog, remote, false)) {
        log.Warn("HandleReinviteResponse [", response.CallId,
                 "] - the answer cannot be encrypted as the call requires, ending it");
        EndVanishedCall(dialog, "call_unencrypted");
        return;
      }
      ApplyRemoteSession(*dialog, response, remote);
    } else if (!asked_hold && RTPServer->GetCallIdentity().SipCallId == dialog->CallId) {
      RTPServer->SendEnabled = !IsHeld(*dialog);
    }
    SessionTimerAsClient(*dialog, response);
    ReportHold(*dialog, was_held, response);
  } else if (code == 408 || code == 481) {
    log.Warn("HandleReinviteResponse [", response.CallId, "] - re-INVITE answered ", code,
             ", the call is gone: ending it");
    // The BYE's own call_bye_requested says enough.
    EndVanishedCall(dialog, nullptr);
    return;
  } else {
    // Any other failure leaves the call as it was (RFC 3261 14.1).
    log.Warn("HandleReinviteResponse [", response.CallId, "] - re-INVITE refused: ", code, " ",
             response.ResponseText, ", the call goes on unchanged");
    if (RTPServer->GetCallIdentity().SipCallId == dialog->CallId) RTPServer->SendEnabled = !IsHeld(*dialog);
    std::lock_guard lock(dialog->mutex);
    dialog->HoldWanted = dialog->LocalHold;
  }
  {
    std::lock_guard lock(dialog->mutex);
    wanted = dialog->HoldWanted != dialog->LocalHold;
  }
  // The dialer changed its mind while the re-INVITE was under way.
  if (wanted) SendReinvite(dialog, false);
}

bool SIPServer::HandleInDialogResponse(SIPPacket& response) {
  if (response.CseqMethod != "INVITE" && response.CseqMethod != "BYE") return false;
  auto dialog = DialogByCallId(response.CallId);
  if (!dialog || !dialog->Call) return false;
  bool reinvite, reinvite_again, other_leg, repeated_ok;
  {
    std::lock_guard lock(dialog->mutex);
    reinvite = dialog->ReinviteCseq != 0 && response.CseqSequence == dialog->ReinviteCseq;
    reinvite_again = dialog->LastReinviteCseq != 0 && response.CseqSequence == dialog->LastReinviteCseq;
    other_leg = dialog->Outbound && !dialog->RemoteTag.empty() && response.ToPeerTag != dialog->RemoteTag;
    repeated_ok = dialog->Outbound && !dialog->RemoteTag.empty() && !other_leg &&
                  response.CseqSequence == dialog->EstablishedCseq;
  }
  const bool ok = response.PacketType >= 200 && response.PacketType < 300;
  if (response.CseqMethod == "BYE") {
    if (!other_leg) return false;
    log.Debug("HandleDialog [", response.CallId, "] - ", response.PacketType, " to the BYE of a forked leg");
    return true;
  }
  if (reinvite) {
    HandleReinviteResponse(response, dialog);
    DbusEmit(std::string(kSipInterface) + ".sip_response", dialog->AccountIndex(), dialog->active_call_id,
             response.CallId, uint8_t{0}, response.PacketType, response.ResponseText);
    return true;
  }
  if (reinvite_again) {
    // A final answer repeated because our ACK got lost gets the ACK again,
    // nothing more.
    if (response.PacketType >= 200) {
      std::shared_ptr<SIPPacket> reinvite;
      {
        std::lock_guard lock(dialog->mutex);
        reinvite = dialog->Reinvite;
      }
      AckReinvite(*dialog, response, ok ? nullptr : reinvite.get());
    }
    return true;
  }
  if (!ok) return false;
  if (other_leg) {
    // A forking proxy let a second phone answer: it gets its ACK and at
    // once a BYE; the first answer is the call (RFC 3261 13.2.2.4).
    log.Info("HandleDialog [", response.CallId, "] - 200 from a second leg (tag ", response.ToPeerTag,
             "), acknowledged and ended");
    AnswerAck(response);
    ByeOtherLeg(*dialog, response);
    return true;
  }
  if (repeated_ok) {
    log.Debug("HandleDialog [", response.CallId, "] - 200 repeated, acknowledged again");
    AnswerAck(response);
    return true;
  }
  return false;
}

void SIPServer::ByeOtherLeg(SIPDialog& dialog, const SIPPacket& ok) {
  SIPPacket bye = sip::NewRequest(sip::kRequestBye, OwnSIPAddress(ok.SourceIP()), OwnSIPPort(ok.SourceIP()),
                                  ok.SourceIP(), ok.SourcePort);
  bye.CallId = ok.CallId;
  bye.FromPeer = ok.FromPeer;
  bye.FromPeerAddress = ok.FromPeerAddress;
  bye.ToPeer = ok.ToPeer;
  bye.ToPeerAddress = ok.ToPeerAddress;
  bye.ToPeerTag = ok.ToPeerTag;
  bye.MaxForwards = 69;
  bye.Routes.assign(ok.Routes.rbegin(), ok.Routes.rend());
  bye.RequestURI = TrimContact(ok.Contact);
  if (bye.RequestURI.empty()) {
    bye.RequestURI = "sip:" + ok.ToPeer + "@" + ok.ToPeerAddress + ";transport=" + bye.Transport;
  }
  {
    std::lock_guard lock(dialog.mutex);
    bye.FromPeerTag = dialog.Tag;
    bye.CseqSequence = ++dialog.CseqSequence;
  }
  bye.CseqMethod = "BYE";
  WritePacket(bye);
}

// --- Timers: refreshes, retries, vanished peers ---

void SIPServer::EndVanishedCall(const std::shared_ptr<SIPDialog>& dialog, const char* event_type) {
  std::shared_ptr<SIPPacket> anchor;
  {
    std::lock_guard lock(dialog->mutex);
    anchor = dialog->CallResponse;
  }
  if (RTPServer->GetCallIdentity().SipCallId == dialog->CallId) CallEnd();
  // Ended before the BYE leaves: nobody is there to answer it.
  UpdateCallStatus(*dialog, Status::kEnded);
  if (anchor) EndAnsweredCall(*dialog, *anchor);
  ScheduleDestroyDialog(dialog->CallId);
  if (event_type == nullptr) return;
  SendCallEvent(*dialog, event_type);
}

int64_t SIPServer::CallTimers(int64_t now) {
  int64_t next = 0;
  const auto consider = [&next](int64_t due) {
    if (due != 0 && (next == 0 || due < next)) next = due;
  };
  const std::string media_call = RTPServer->GetCallIdentity().SipCallId;
  for (const auto& dialog : dialogsSnapshot()) {
    if (!dialog->Call || dialog->CallStatus != Status::kAnswered) continue;
    const std::string& id = dialog->CallId;
    if (int64_t deadline = dialog->reinvite_deadline; deadline != 0 && now >= deadline) {
      log.Warn("CallTimers [", id, "] - re-INVITE unanswered for ", kReinviteTimeoutMs / 1000,
               " s, call ended");
      dialog->reinvite_deadline = 0;
      EndVanishedCall(dialog, "call_timeout");
      continue;
    }
    consider(dialog->reinvite_deadline);
    if (int64_t retry = dialog->reinvite_retry_at; retry != 0 && now >= retry) {
      bool refresh;
      {
        std::lock_guard lock(dialog->mutex);
        refresh = dialog->ReinviteRefresh;
      }
      dialog->reinvite_retry_at = 0;
      SendReinvite(dialog, refresh);
    }
    consider(dialog->reinvite_retry_at);
    if (int64_t due = dialog->session_due; due != 0 && now >= due) {
      bool refresher;
      {
        std::lock_guard lock(dialog->mutex);
        refresher = dialog->SessionRefresher;
      }
      dialog->session_due = 0;
      if (refresher) {
        log.Debug("CallTimers [", id, "] - session refresh due");
        // A re-INVITE under way refreshes the session as well.
        if (!SendReinvite(dialog, true)) ArmSessionTimer(*dialog);
      } else {
        log.Warn("CallTimers [", id, "] - session not refreshed by the far side, call ended");
        EndVanishedCall(dialog, "call_timeout");
        continue;
      }
    }
    consider(dialog->session_due);
    bool peer_sends;
    {
      std::lock_guard lock(dialog->mutex);
      peer_sends = dialog->PeerSends;
    }
    if (id != media_call || IsHeld(*dialog) || !peer_sends || RTPServer->RemotePort == 0) continue;
    const int64_t steady = SteadyMs();
    const int64_t heard = std::max(RTPServer->LastReceived(), dialog->media_watch_from.load());
    const int64_t silent = steady - heard;
    if (silent >= media_timeout_ms) {
      log.Warn("CallTimers [", id, "] - no RTP from the far side for ", silent, " ms, call ended");
      EndVanishedCall(dialog, "call_timeout");
      continue;
    }
    consider(now + (media_timeout_ms - silent));
  }
  return next;
}

}  // namespace k2v::sip_server
