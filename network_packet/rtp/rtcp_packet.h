// RTP control packets (RFC 3550 section 6) as a phone needs them: sender
// and receiver reports with their report blocks, the source description
// with the CNAME, and BYE. Other packet types in a compound datagram are
// stepped over.
//
// Parsing never reads past the datagram: every length is checked before it
// is used, and a datagram that fails the compound checks of RFC 3550 A.2
// (version 2 throughout, a report first, padding only on the last packet,
// the packet lengths adding up to the datagram) is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace k2v::network_packet::rtp {

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpBye = 203;

// One reception report block: what the report's sender has received from
// `ssrc`.
struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;         // lost since the last report, in 1/256
  int32_t cumulative_lost = 0;       // 24-bit signed on the wire, clamped to it
  uint32_t highest_sequence = 0;     // extended: cycles in the top 16 bits
  uint32_t jitter = 0;               // timestamp units
  uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sr = 0;  // 1/65536 s

  bool operator==(const RtcpReportBlock&) const = default;
};

// A sender report (sender true, with the sender information) or a receiver
// report.
struct RtcpReport {
  bool sender = false;
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<RtcpReportBlock> blocks;  // at most 31

  bool operator==(const RtcpReport&) const = default;
};

// Everything a compound datagram said that this phone reads.
struct RtcpCompound {
  std::vector<RtcpReport> reports;
  // The CNAME of each SDES chunk that has one: (ssrc, cname).
  std::vector<std::pair<uint32_t, std::string>> cnames;
  // The sources that said goodbye.
  std::vector<uint32_t> byes;
};

// True when the datagram's second byte is an RTCP packet type (192-223):
// how RTP and RTCP sharing one port are told apart (RFC 5761 section 4).
bool IsRtcp(std::span<const uint8_t> datagram);

// What arrived on a media port, told by the first byte (RFC 7983 section
// 7): 128-191 is RTP or RTCP (version 2), 0-3 a STUN message (a phone
// doing ICE checks its candidates on our ports), anything else (ZRTP,
// DTLS, TURN channels, an empty datagram) none of these.
enum class MediaDatagram { kRtp, kStun, kOther };
MediaDatagram ClassifyMediaDatagram(std::span<const uint8_t> datagram);

// Reads a compound datagram into `out` (cleared first); false, with `out`
// cleared, when the datagram fails any check.
bool ParseRtcpCompound(std::span<const uint8_t> datagram, RtcpCompound& out);

// Appends one packet to a compound being built. A report carries at most
// 31 blocks (the rest are left out); a CNAME at most 255 bytes; a BYE names
// one source.
void AppendRtcpReport(std::vector<uint8_t>& out, const RtcpReport& report);
void AppendRtcpCname(std::vector<uint8_t>& out, uint32_t ssrc, const std::string& cname);
void AppendRtcpBye(std::vector<uint8_t>& out, uint32_t ssrc);

// The middle 32 bits of an NTP time, as report blocks quote it.
inline uint32_t NtpMiddle(uint64_t ntp_time) { return static_cast<uint32_t>(ntp_time >> 16); }

}  // namespace k2v::network_packet::rtp
