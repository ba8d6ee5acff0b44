#include "network_packet/rtp/rtp_packet.h"

#include <algorithm>
#include <charconv>

#include "network_packet/sdp/sdp_packet.h"

namespace k2v::network_packet::rtp {

namespace {

uint16_t ReadBE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint16_t>(b[at]) << 8) | b[at + 1]);
}

uint32_t ReadBE32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}

void WriteBE16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

void WriteBE32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

template <typename Int>
void AppendNumber(std::string& out, Int value) {
  char digits[12];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

constexpr uint8_t kCsrcMask = 0x0F;
constexpr uint8_t kPayloadTypeMask = 0x7F;
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kToneEndBit = 0x80;
constexpr uint8_t kToneVolume = 10;  // -10 dBm0

}  // namespace

RTPPacket RTPPacket::New(uint32_t source_address, uint16_t source_port, uint32_t destination_address,
                         uint16_t destination_port) {
  RTPPacket p;
  p.SourceAddress = source_address;
  p.SourcePort = source_port;
  p.DestinationAddress = destination_address;
  p.DestinationPort = destination_port;
  return p;
}

RTPPacket::RTPPacket(const RTPPacket& other)
    : SourceAddress(other.SourceAddress),
      DestinationAddress(other.DestinationAddress),
      SourcePort(other.SourcePort),
      DestinationPort(other.DestinationPort),
      Version(other.Version),
      CC(other.CC),
      Marker(other.Marker),
      PayloadType(other.PayloadType),
      SequenceNumber(other.SequenceNumber),
      Timestamp(other.Timestamp),
      SourceIdentifier(other.SourceIdentifier),
      Buffer(other.Buffer),
      tone_(other.tone_) {
  RebasePayload(other);
}

RTPPacket& RTPPacket::operator=(const RTPPacket& other) {
  if (this == &other) return *this;
  SourceAddress = other.SourceAddress;
  DestinationAddress = other.DestinationAddress;
  SourcePort = other.SourcePort;
  DestinationPort = other.DestinationPort;
  Version = other.Version;
  CC = other.CC;
  Marker = other.Marker;
  PayloadType = other.PayloadType;
  SequenceNumber = other.SequenceNumber;
  Timestamp = other.Timestamp;
  SourceIdentifier = other.SourceIdentifier;
  Buffer = other.Buffer;
  tone_ = other.tone_;
  RebasePayload(other);
  return *this;
}

// A payload made by PacketTone lives inside the packet, so a copy must refer
// to its own bytes rather than to those of the packet it was copied from.
void RTPPacket::RebasePayload(const RTPPacket& from) {
  if (from.Payload.data() == from.tone_.data() && from.Payload.size() == from.tone_.size()) {
    Payload = tone_;
  } else {
    Payload = from.Payload;
  }
}

void RTPPacket::Defaults() {
  Version = 2;
  CC = 0;
  Marker = false;
  PayloadType = 8;
}

bool RTPPacket::Parse(std::span<const uint8_t> data) {
  Buffer = data;
  if (data.size() < kFixedHeaderSize) return false;
  const uint8_t cc = data[0] & kCsrcMask;
  const size_t header = kFixedHeaderSize + 4 * size_t{cc};
  if (data.size() < header) return false;
  Version = static_cast<uint8_t>(data[0] >> 6);
  CC = cc;
  Marker = (data[1] & kMarkerBit) != 0;
  PayloadType = data[1] & kPayloadTypeMask;
  SequenceNumber = ReadBE16(data, 2);
  Timestamp = ReadBE32(data, 4);
  SourceIdentifier = ReadBE32(data, 8);
  Payload = data.subspan(header);
  return true;
}

std::vector<uint8_t> RTPPacket::Marshal() const {
  const uint8_t cc = CC & kCsrcMask;
  const size_t header = kFixedHeaderSize + 4 * size_t{cc};
  std::vector<uint8_t> out(header + Payload.size());
  out[0] = static_cast<uint8_t>(((Version & 0x03) << 6) | cc);
  out[1] = static_cast<uint8_t>((Marker ? kMarkerBit : 0) | (PayloadType & kPayloadTypeMask));
  WriteBE16(&out[2], SequenceNumber);
  WriteBE32(&out[4], Timestamp);
  WriteBE32(&out[8], SourceIdentifier);
  if (!Payload.empty())
    std::copy(Payload.begin(), Payload.end(), out.begin() + static_cast<ptrdiff_t>(header));
  return out;
}

void RTPPacket::PacketTone(uint8_t event, bool end, uint16_t duration) {
  tone_[0] = event;
  tone_[1] = static_cast<uint8_t>((end ? kToneEndBit : 0) | kToneVolume);
  WriteBE16(&tone_[2], duration);
  Payload = tone_;
}

std::string RTPPacket::AudioType() const { return MapAudioType(PayloadType); }

std::string RTPPacket::SourceIP() const { return AddressToString(SourceAddress); }

std::string RTPPacket::DestinationIP() const { return AddressToString(DestinationAddress); }

std::string RTPPacket::String() const {
  std::string out = SourceIP();
  out += ':';
  AppendNumber(out, SourcePort);
  out += " => ";
  out += DestinationIP();
  out += ':';
  AppendNumber(out, DestinationPort);
  out += " (";
  out += AudioType();
  out += ") l: ";
  AppendNumber(out, Payload.size());
  return out;
}

std::string MapAudioType(uint8_t type) { return sdp::AudioTypeIdToS(type); }

std::string AddressToString(uint32_t address) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    AppendNumber(out, (address >> shift) & 0xFFu);
    if (shift != 0) out += '.';
  }
  return out;
}

}  // namespace k2v::network_packet::rtp
