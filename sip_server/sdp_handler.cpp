// Codec negotiation: a remote SDP body sets the media peer and the agreed
// codec of the engine, and the local description goes back in offers and
// answers. Payload types are compared by number only; rtpmap names,
// direction attributes and packet time of the remote side are not consulted.
#include <algorithm>
#include <utility>

#include "rtp_server/udp_address.h"
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

using network_packet::sdp::SDPPacket;

std::string CodecList(const std::vector<uint8_t>& types) {
  std::string list;
  for (uint8_t type : types) {
    if (!list.empty()) list += ' ';
    list += std::to_string(type);
  }
  return list;
}

uint8_t SIPServer::AgreeCodec(const std::vector<uint8_t>& local, const std::vector<uint8_t>& remote) {
  // The remote order decides among the types both sides have.
  for (uint8_t type : remote) {
    if (std::find(local.begin(), local.end(), type) != local.end()) return type;
  }
  return 8;
}

std::vector<uint8_t> SIPServer::FilterCodecs(const std::vector<uint8_t>& types, uint8_t selected) const {
  const std::vector<uint8_t> codecs = RTPServer->GetCodecs();
  std::vector<uint8_t> result{selected};
  for (uint8_t type : types) {
    if (std::find(codecs.begin(), codecs.end(), type) == codecs.end()) result.push_back(type);
  }
  return result;
}

SDPPacket SIPServer::LocalSDP(uint32_t destination) const {
  SDPPacket local = SDPPacket::New();
  local.Defaults();
  // Every description is a session of its own until a call's pins its id.
  local.Session.SessionID = network_packet::sdp::NewSessionId();
  // c= and o= name us as the SIP peer sees us (the public address beyond
  // the NAT); OwnSIPAddress falls back on the routed interface itself.
  local.Session.NetworkAddress =
      OwnSIPAddress(destination != 0 ? network_packet::sip::AddressToString(destination) : std::string());
  local.Audio.Port = RTPServer->RTPPort();
  return local;
}

std::pair<SDPPacket, SDPPacket> SIPServer::HandleSDP(const SIPPacket& packet) {
  SDPPacket remote = SDPPacket::New();
  remote.Parse(packet.Payload);
  if (auto dialog = DialogByCallId(packet.CallId); dialog && dialog->Call) {
    // The answer to our INVITE (183 or 200): its keys settle the call's.
    AgreeCallSrtp(*dialog, remote, false);
    ApplyRemoteSession(*dialog, packet, remote);
    return {std::move(remote), LocalSDP(packet.SourceAddress)};
  }
  rtp_server::RTPServer& engine = *RTPServer;
  engine.SetCallIdentity({packet.CallId, packet.ToPeer, packet.FromPeer, packet.ToPeer});
  const std::string& address = remote.Session.MediaNetworkAddress.empty()
                                   ? remote.Session.NetworkAddress
                                   : remote.Session.MediaNetworkAddress;
  const uint32_t remote_address = network_packet::sip::StringToAddress(address);
  SDPPacket local = LocalSDP(packet.SourceAddress);
  const uint8_t codec = AgreeCodec(engine.GetCodecs(), remote.Audio.PayloadTypes);
  engine.SetRemote(remote_address, remote.Audio.Port);
  engine.Codec = codec;
  log.Debug("HandleSDP [", packet.CallId,
            "] - audio destination: ", rtp_server::RTPServer::AddressToString(remote_address), ":",
            remote.Audio.Port, ", protocol: ", remote.Audio.Protocol, ", local codec: ", codec);
  log.Trace("HandleSDP [", packet.CallId, "] - sdp: ", local.String(),
            ", response:", xlog::Dump(local.Marshall()));
  return {std::move(remote), std::move(local)};
}

SDPPacket SIPServer::SDPOffer(uint32_t destination) {
  SDPPacket local = LocalSDP(destination);
  std::vector<uint8_t> codecs = RTPServer->GetCodecs();
  if (!codecs.empty()) RTPServer->Codec = codecs.front();
  codecs.push_back(rtp_server::kTelephoneEventType);
  local.Audio.PayloadTypes = std::move(codecs);
  return local;
}

SDPPacket SIPServer::SDPAnswer(const SIPPacket& invite) {
  SDPPacket local = HandleSDP(invite).second;
  local.Audio.PayloadTypes = FilterCodecs(local.Audio.PayloadTypes, RTPServer->Codec);
  return local;
}

}  // namespace k2v::sip_server

// --- SRTP with SDES keys ---

namespace k2v::sip_server {

using rtp_server::MediaEncryption;
using rtp_server::SdesCrypto;
using rtp_server::SrtpSuite;

namespace {

constexpr std::string_view kPlainProfile = "RTP/AVP";
constexpr std::string_view kSecureProfile = "RTP/SAVP";

}  // namespace

SIPServer::SrtpAgreement SIPServer::AgreeSrtpOffer(MediaEncryption mode,
                                                   const network_packet::sdp::Audio& offer) {
  SrtpAgreement agreement;
  const bool secure_profile = offer.Protocol == kSecureProfile;
  if (!secure_profile && offer.Protocol != kPlainProfile) return agreement;
  if (mode == MediaEncryption::kOff) {
    agreement.acceptable = !secure_profile;
    return agreement;
  }
  if (std::optional<SdesCrypto> crypto = rtp_server::FirstUsableCrypto(offer.Crypto)) {
    agreement.acceptable = true;
    agreement.remote = *crypto;
    return agreement;
  }
  // RTP/SAVP promises SRTP: without keys we can use there is no call.
  agreement.acceptable = !secure_profile && mode != MediaEncryption::kRequired;
  return agreement;
}

SIPServer::SrtpAgreement SIPServer::AgreeSrtpAnswer(MediaEncryption mode,
                                                    const network_packet::sdp::Audio& answer,
                                                    const std::vector<SdesCrypto>& offered) {
  SrtpAgreement agreement;
  if (mode == MediaEncryption::kOff || offered.empty()) {
    agreement.acceptable = true;
    return agreement;
  }
  if (answer.Crypto.empty()) {
    agreement.acceptable = mode != MediaEncryption::kRequired && answer.Protocol != kSecureProfile;
    return agreement;
  }
  // One line is the answer; the first we can read counts.
  std::optional<SdesCrypto> crypto = rtp_server::FirstUsableCrypto(answer.Crypto);
  if (!crypto) return agreement;
  for (const SdesCrypto& ours : offered) {
    if (ours.tag != crypto->tag) continue;
    if (ours.suite != crypto->suite) return agreement;
    agreement.acceptable = true;
    agreement.remote = *crypto;
    return agreement;
  }
  return agreement;
}

MediaEncryption SIPServer::AccountEncryption(const std::shared_ptr<SIPAccount>& account) const {
  if (!account) return MediaEncryption::kOff;
  const uint8_t mode = account->MediaEncryption;
  return mode <= static_cast<uint8_t>(MediaEncryption::kRequired) ? static_cast<MediaEncryption>(mode)
                                                                  : MediaEncryption::kOff;
}

SIPServer::CallKeys SIPServer::CallEncryption(const std::shared_ptr<SIPAccount>& account,
                                              const std::string& transport) const {
  CallKeys keys{.mode = AccountEncryption(account)};
  if (keys.mode == MediaEncryption::kOff || transport == "tls") return keys;
  if (account && account->KeysInTheClear) {
    keys.in_the_clear = true;
  } else if (keys.mode == MediaEncryption::kOffered) {
    keys.mode = MediaEncryption::kOff;
  } else {
    keys.withheld = true;
  }
  return keys;
}

void SIPServer::SecureOffer(SIPDialog& dialog, SDPPacket& offer) {
  const MediaEncryption mode =
      dialog.Suite != SrtpSuite::kNone ? MediaEncryption::kRequired : dialog.Encryption;
  offer.Audio.Crypto.clear();
  if (dialog.Encryption == MediaEncryption::kOff) {
    offer.Audio.Protocol = std::string(kPlainProfile);
    dialog.OfferedCrypto.clear();
    return;
  }
  offer.Audio.Protocol = std::string(mode == MediaEncryption::kRequired ? kSecureProfile : kPlainProfile);
  if (dialog.Suite != SrtpSuite::kNone) {
    // Inside an encrypted call we keep what was agreed: the same suite and
    // key under the same tag, so the session (and its rollover counter)
    // carries on (RFC 4568 section 7.1.4 allows either).
    dialog.OfferedCrypto = {dialog.LocalCrypto};
  } else if (dialog.OfferedCrypto.empty()) {
    uint32_t tag = 1;
    for (SrtpSuite suite : rtp_server::kOfferedSuites) {
      SdesCrypto crypto{.tag = tag++, .suite = suite};
      if (!rtp_server::SrtpKey::Fresh(crypto.key)) {
        log.Error("SecureOffer [", dialog.CallId, "] - no random key from the system, nothing offered");
        dialog.OfferedCrypto.clear();
        return;
      }
      dialog.OfferedCrypto.push_back(std::move(crypto));
    }
  }
  for (const SdesCrypto& crypto : dialog.OfferedCrypto)
    offer.Audio.Crypto.push_back(rtp_server::MarshalCrypto(crypto));
}

bool SIPServer::AgreeCallSrtp(SIPDialog& dialog, const SDPPacket& remote, bool remote_offers) {
  std::lock_guard lock(dialog.mutex);
  // Once encrypted, always encrypted: nobody downgrades a call midway.
  const MediaEncryption mode =
      dialog.Suite != SrtpSuite::kNone ? MediaEncryption::kRequired : dialog.Encryption;
  SrtpAgreement agreement = remote_offers ? AgreeSrtpOffer(mode, remote.Audio)
                                          : AgreeSrtpAnswer(mode, remote.Audio, dialog.OfferedCrypto);
  // Encryption required where keys cannot go: nothing can be agreed.
  if (dialog.KeysWithheld) agreement.acceptable = false;
  if (!agreement.acceptable) {
    if (!remote_offers) dialog.SrtpFailed = true;
    log.Info("AgreeCallSrtp [", dialog.CallId, "] - ", remote_offers ? "offer" : "answer",
             " cannot be taken with media encryption ", rtp_server::MediaEncryptionName(mode),
             " - profile: ", remote.Audio.Protocol, ", crypto lines: ", remote.Audio.Crypto.size());
    return false;
  }
  // A later answer (the 200 after early media) settles it anew.
  dialog.SrtpFailed = false;
  const SrtpSuite suite = agreement.remote.suite;
  if (suite == SrtpSuite::kNone) {
    dialog.Suite = SrtpSuite::kNone;
    return true;
  }
  if (remote_offers) {
    // Our key for the chosen suite under the offer's tag: the one we
    // already send with when the suite stays, else a fresh one.
    if (dialog.Suite != suite) {
      SdesCrypto local{.tag = agreement.remote.tag, .suite = suite};
      if (!rtp_server::SrtpKey::Fresh(local.key)) {
        log.Error("AgreeCallSrtp [", dialog.CallId, "] - no random key from the system");
        return false;
      }
      dialog.LocalCrypto = local;
    }
    dialog.LocalCrypto.tag = agreement.remote.tag;
  } else {
    for (const SdesCrypto& ours : dialog.OfferedCrypto) {
      if (ours.tag == agreement.remote.tag) dialog.LocalCrypto = ours;
    }
  }
  dialog.RemoteCrypto = agreement.remote;
  dialog.Suite = suite;
  return true;
}

void SIPServer::SecureAnswer(SIPDialog& dialog, const SDPPacket& offer, SDPPacket& answer) {
  std::lock_guard lock(dialog.mutex);
  // The answer keeps the offer's profile (RFC 3264 section 6).
  answer.Audio.Protocol = offer.Audio.Protocol;
  answer.Audio.Crypto.clear();
  if (dialog.Suite != SrtpSuite::kNone)
    answer.Audio.Crypto.push_back(rtp_server::MarshalCrypto(dialog.LocalCrypto));
}

std::optional<SrtpSuite> SIPServer::ApplyCallSrtp(SIPDialog& dialog) {
  rtp_server::RTPServer& engine = *RTPServer;
  SrtpSuite suite;
  bool failed, plain_allowed;
  rtp_server::SrtpKey local, remote;
  {
    std::lock_guard lock(dialog.mutex);
    suite = dialog.Suite;
    failed = dialog.SrtpFailed;
    plain_allowed = dialog.Encryption != MediaEncryption::kRequired;
    local = dialog.LocalCrypto.key;
    remote = dialog.RemoteCrypto.key;
  }
  if (failed) {
    engine.ClearSrtp(false);
    return std::nullopt;
  }
  if (suite == SrtpSuite::kNone) {
    engine.ClearSrtp(plain_allowed);
  } else if (!engine.SetSrtp(suite, local, remote)) {
    return std::nullopt;
  }
  std::lock_guard lock(dialog.mutex);
  if (dialog.SignalledSuite == static_cast<int>(suite)) return std::nullopt;
  dialog.SignalledSuite = static_cast<int>(suite);
  return suite;
}

void SIPServer::ReportCallEncryption(SIPDialog& dialog, SrtpSuite suite) {
  bool in_the_clear;
  {
    std::lock_guard lock(dialog.mutex);
    in_the_clear = dialog.KeysInTheClear;
  }
  if (suite != SrtpSuite::kNone && in_the_clear) {
    // SRTP keeps out whoever only sees the media; whoever read the SIP has
    // the keys. The dialer must not show this call as secure.
    log.Warn("ApplyCallSrtp [", dialog.CallId, "] - media encrypted with ", rtp_server::SrtpSuiteName(suite),
             ", but its keys crossed the network in the clear (SIP not over TLS): not told as encrypted");
  } else {
    log.Info("ApplyCallSrtp [", dialog.CallId, "] - media ",
             suite == SrtpSuite::kNone ? std::string("not encrypted")
                                       : std::string("encrypted with ") + rtp_server::SrtpSuiteName(suite));
  }
  SendSignalCallEncryption(dialog.AccountIndex(), dialog.active_call_id,
                           suite != SrtpSuite::kNone && !in_the_clear, rtp_server::SrtpSuiteName(suite));
}

}  // namespace k2v::sip_server
