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
