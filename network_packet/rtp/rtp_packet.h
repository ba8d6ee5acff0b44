// One RTP datagram (RFC 3550) as the media engine sends and receives it: the
// fixed header, the contributing-source words and the payload, G.711 audio or
// an RFC 4733 telephone event. The control packets of the session are in
// rtcp_packet.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace k2v::network_packet::rtp {

// Packet record with the UDP addresses it came from or goes to. Packets are
// private to the thread that builds or receives them.
//
// Buffer and Payload are views, not copies: after Parse they refer into the
// datagram handed to it, which must stay alive and unchanged for as long as
// they are read. For sending, Payload refers to bytes the caller keeps alive
// until Marshal has run, or to the packet's own telephone-event bytes after
// PacketTone (copies of the packet then refer to their own copy of them).
class RTPPacket {
 public:
  static constexpr size_t kFixedHeaderSize = 12;

  // A packet with the given addresses and ports and all else zero.
  // Addresses are packed IPv4, first dotted octet in the top byte.
  static RTPPacket New(uint32_t source_address, uint16_t source_port, uint32_t destination_address,
                       uint16_t destination_port);

  RTPPacket() = default;
  RTPPacket(const RTPPacket& other);
  RTPPacket& operator=(const RTPPacket& other);

  // Version 2, no contributing sources, PCMA: the 12-byte header every
  // packet of this system goes out with. A phone mixes nothing, so it names
  // no contributing source.
  void Defaults();

  // Reads a received datagram. Returns false, leaving all but Buffer as they
  // were, when the data is shorter than the 12-byte header plus the CSRC
  // words it announces. Padding and extension bits are not interpreted: an
  // extension header stays at the front of Payload and padding at its end.
  bool Parse(std::span<const uint8_t> data);

  // The wire form: header with CC zeroed CSRC words, then the payload. The
  // padding and extension bits are always clear; the marker bit is Marker.
  // Only the low four bits of CC count, so the header always matches its
  // own CSRC count.
  std::vector<uint8_t> Marshal() const;

  // Makes Payload an RFC 4733 telephone event: event, end bit with volume
  // 10 (-10 dBm0), duration in timestamp units.
  void PacketTone(uint8_t event, bool end, uint16_t duration);

  // Name of PayloadType for logs and file names.
  std::string AudioType() const;
  // Dotted-quad text of the two addresses.
  std::string SourceIP() const;
  std::string DestinationIP() const;
  // "src:port => dst:port (type) l: payload length" for logs.
  std::string String() const;

  uint32_t SourceAddress = 0;
  uint32_t DestinationAddress = 0;
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  uint8_t Version = 0;      // 2 bits on the wire
  uint8_t CC = 0;           // contributing-source words, 4 bits on the wire
  bool Marker = false;      // the start of a talk spurt or of a telephone event
  uint8_t PayloadType = 0;  // 7 bits on the wire
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;  // 8000 Hz units for this system's audio
  uint32_t SourceIdentifier = 0;
  std::span<const uint8_t> Buffer;   // the datagram last handed to Parse
  std::span<const uint8_t> Payload;  // after the header and CSRC words

 private:
  void RebasePayload(const RTPPacket& from);

  std::array<uint8_t, 4> tone_{};  // storage for PacketTone
};

// Static payload-type name ("alaw" for 8, "telephone-event" for 100, "tone"
// for 101), or "rtp" and the number outside the table.
std::string MapAudioType(uint8_t type);

// "%d.%d.%d.%d" of a packed IPv4 address, highest byte first.
std::string AddressToString(uint32_t address);

}  // namespace k2v::network_packet::rtp
