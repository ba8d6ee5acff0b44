#include "network_packet/rtp/rtcp_packet.h"

#include <algorithm>

namespace k2v::network_packet::rtp {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kSenderInfoSize = 20;
constexpr size_t kBlockSize = 24;
constexpr size_t kMaxBlocks = 31;
constexpr uint8_t kSdesEnd = 0;
constexpr uint8_t kSdesCname = 1;

uint32_t ReadBE32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}

void AppendBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendBE32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The length field (32-bit words minus one) of the packet that starts at
// `start`, written once the packet is complete.
void FinishPacket(std::vector<uint8_t>& out, size_t start) {
  const size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<uint8_t>(words >> 8);
  out[start + 3] = static_cast<uint8_t>(words);
}

// One report's body after the common header: SSRC, the sender information
// of an SR, then `count` blocks. `body` is exactly the packet minus its
// header and padding.
bool ParseReport(std::span<const uint8_t> body, bool sender, uint8_t count, RtcpReport& report) {
  const size_t fixed = 4 + (sender ? kSenderInfoSize : 0);
  if (body.size() < fixed + count * kBlockSize) return false;
  report.sender = sender;
  report.ssrc = ReadBE32(body, 0);
  if (sender) {
    report.ntp_time = (static_cast<uint64_t>(ReadBE32(body, 4)) << 32) | ReadBE32(body, 8);
    report.rtp_time = ReadBE32(body, 12);
    report.packet_count = ReadBE32(body, 16);
    report.octet_count = ReadBE32(body, 20);
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t at = fixed + i * kBlockSize;
    RtcpReportBlock block;
    block.ssrc = ReadBE32(body, at);
    block.fraction_lost = body[at + 4];
    // 24-bit two's complement.
    uint32_t lost = ReadBE32(body, at + 4) & 0x00FFFFFF;
    block.cumulative_lost =
        (lost & 0x00800000) ? static_cast<int32_t>(lost | 0xFF000000) : static_cast<int32_t>(lost);
    block.highest_sequence = ReadBE32(body, at + 8);
    block.jitter = ReadBE32(body, at + 12);
    block.last_sr = ReadBE32(body, at + 16);
    block.delay_since_last_sr = ReadBE32(body, at + 20);
    report.blocks.push_back(block);
  }
  // Profile-specific extensions may follow the blocks; they are skipped.
  return true;
}

// SDES chunks: SSRC, then items (type, length, text) up to a zero type,
// then padding to the next word. Only CNAMEs are kept.
bool ParseSdes(std::span<const uint8_t> body, uint8_t count, RtcpCompound& out) {
  size_t at = 0;
  for (uint8_t chunk = 0; chunk < count; ++chunk) {
    if (body.size() - at < 4) return false;
    const uint32_t ssrc = ReadBE32(body, at);
    at += 4;
    while (true) {
      if (at >= body.size()) return false;
      const uint8_t type = body[at];
      if (type == kSdesEnd) {
        // The end item and its padding run to the next word boundary.
        at = (at + 4) & ~size_t{3};
        if (at > body.size()) return false;
        break;
      }
      if (body.size() - at < 2) return false;
      const size_t length = body[at + 1];
      if (body.size() - at - 2 < length) return false;
      if (type == kSdesCname) {
        out.cnames.emplace_back(ssrc,
                                std::string(reinterpret_cast<const char*>(body.data() + at + 2), length));
      }
      at += 2 + length;
    }
  }
  return true;
}

}  // namespace

bool IsRtcp(std::span<const uint8_t> datagram) {
  return datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223;
}

MediaDatagram ClassifyMediaDatagram(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return MediaDatagram::kOther;
  const uint8_t first = datagram[0];
  if (first >= 128 && first <= 191) return MediaDatagram::kRtp;
  if (first <= 3) return MediaDatagram::kStun;
  return MediaDatagram::kOther;
}

bool ParseRtcpCompound(std::span<const uint8_t> datagram, RtcpCompound& out) {
  out = {};
  size_t at = 0;
  bool first = true;
  while (at < datagram.size()) {
    if (datagram.size() - at < kHeaderSize) {
      out = {};
      return false;
    }
    const uint8_t b0 = datagram[at];
    const uint8_t type = datagram[at + 1];
    const size_t length = (static_cast<size_t>(datagram[at + 2]) << 8 | datagram[at + 3]) * 4 + 4;
    const bool padded = (b0 & 0x20) != 0;
    const uint8_t count = b0 & 0x1F;
    bool ok = (b0 >> 6) == 2 && length <= datagram.size() - at;
    // A compound begins with a report, and only its last packet is padded.
    if (first) ok = ok && !padded && (type == kRtcpSenderReport || type == kRtcpReceiverReport);
    if (ok && padded) ok = at + length == datagram.size();
    std::span<const uint8_t> body;
    if (ok) {
      size_t body_length = length - kHeaderSize;
      if (padded) {
        const uint8_t pad = datagram[at + length - 1];
        ok = pad != 0 && pad <= body_length;
        body_length -= ok ? pad : 0;
      }
      body = datagram.subspan(at + kHeaderSize, body_length);
    }
    if (ok) {
      switch (type) {
        case kRtcpSenderReport:
        case kRtcpReceiverReport: {
          RtcpReport report;
          ok = ParseReport(body, type == kRtcpSenderReport, count, report);
          if (ok) out.reports.push_back(std::move(report));
          break;
        }
        case kRtcpSourceDescription:
          ok = ParseSdes(body, count, out);
          break;
        case kRtcpBye:
          ok = body.size() >= 4 * size_t{count};
          for (size_t i = 0; ok && i < count; ++i) out.byes.push_back(ReadBE32(body, 4 * i));
          break;
        default:
          break;  // another type: stepped over by its length
      }
    }
    if (!ok) {
      out = {};
      return false;
    }
    first = false;
    at += length;
  }
  if (first) return false;  // empty
  return true;
}

void AppendRtcpReport(std::vector<uint8_t>& out, const RtcpReport& report) {
  const size_t start = out.size();
  const size_t count = std::min(report.blocks.size(), kMaxBlocks);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  out.push_back(report.sender ? kRtcpSenderReport : kRtcpReceiverReport);
  AppendBE16(out, 0);
  AppendBE32(out, report.ssrc);
  if (report.sender) {
    AppendBE32(out, static_cast<uint32_t>(report.ntp_time >> 32));
    AppendBE32(out, static_cast<uint32_t>(report.ntp_time));
    AppendBE32(out, report.rtp_time);
    AppendBE32(out, report.packet_count);
    AppendBE32(out, report.octet_count);
  }
  for (size_t i = 0; i < count; ++i) {
    const RtcpReportBlock& block = report.blocks[i];
    AppendBE32(out, block.ssrc);
    const int32_t lost = std::clamp<int32_t>(block.cumulative_lost, -0x800000, 0x7FFFFF);
    AppendBE32(
        out, (static_cast<uint32_t>(block.fraction_lost) << 24) | (static_cast<uint32_t>(lost) & 0x00FFFFFF));
    AppendBE32(out, block.highest_sequence);
    AppendBE32(out, block.jitter);
    AppendBE32(out, block.last_sr);
    AppendBE32(out, block.delay_since_last_sr);
  }
  FinishPacket(out, start);
}

void AppendRtcpCname(std::vector<uint8_t>& out, uint32_t ssrc, const std::string& cname) {
  const size_t start = out.size();
  const size_t length = std::min<size_t>(cname.size(), 255);
  out.push_back(0x81);  // one chunk
  out.push_back(kRtcpSourceDescription);
  AppendBE16(out, 0);
  AppendBE32(out, ssrc);
  out.push_back(kSdesCname);
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<ptrdiff_t>(length));
  // The end item, then zeros to the next word: at least one zero byte.
  do {
    out.push_back(kSdesEnd);
  } while ((out.size() - start) % 4 != 0);
  FinishPacket(out, start);
}

void AppendRtcpBye(std::vector<uint8_t>& out, uint32_t ssrc) {
  const size_t start = out.size();
  out.push_back(0x81);
  out.push_back(kRtcpBye);
  AppendBE16(out, 0);
  AppendBE32(out, ssrc);
  FinishPacket(out, start);
}

}  // namespace k2v::network_packet::rtp
