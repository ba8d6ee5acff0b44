// RTCP compounds as the session builds and reads them: reports, CNAME and
// BYE survive a round trip, and a datagram that breaks any rule is refused
// whole without reading past its end.
#include "network_packet/rtp/rtcp_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace k2v::network_packet::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

RtcpReport Sender() {
  RtcpReport report{.sender = true,
                    .ssrc = 0x11223344,
                    .ntp_time = 0xE1234567'89ABCDEFull,
                    .rtp_time = 0xCAFEBABE,
                    .packet_count = 250,
                    .octet_count = 40000};
  report.blocks.push_back({.ssrc = 0x55667788,
                           .fraction_lost = 25,
                           .cumulative_lost = -3,  // duplicates can make it negative
                           .highest_sequence = 0x0001FFFF,
                           .jitter = 37,
                           .last_sr = 0x456789AB,
                           .delay_since_last_sr = 0x00018000});
  return report;
}

TEST(RtcpPacketTest, ReportsCnameAndByeRoundTrip) {
  RtcpReport receiver{.ssrc = 0x99, .blocks = Sender().blocks};
  RtcpReport empty_receiver{.ssrc = 0x98};
  struct Case {
    const char* name;
    RtcpReport report;
    size_t report_size;
  } cases[] = {
      {"sender report with a block", Sender(), 8 + 20 + 24},
      {"receiver report with a block", receiver, 8 + 24},
      {"receiver report without blocks", empty_receiver, 8},
  };
  for (const Case& c : cases) {
    for (const std::string cname : {"", "a", "abc", "k2v@192.168.1.20"}) {
      Bytes wire;
      AppendRtcpReport(wire, c.report);
      ASSERT_EQ(wire.size(), c.report_size) << c.name;
      AppendRtcpCname(wire, c.report.ssrc, cname);
      AppendRtcpBye(wire, c.report.ssrc);
      ASSERT_EQ(wire.size() % 4, 0u);
      EXPECT_TRUE(IsRtcp(wire));
      RtcpCompound parsed;
      ASSERT_TRUE(ParseRtcpCompound(wire, parsed)) << c.name << " / " << cname;
      ASSERT_EQ(parsed.reports.size(), 1u);
      EXPECT_EQ(parsed.reports[0], c.report) << c.name;
      ASSERT_EQ(parsed.cnames.size(), 1u);
      EXPECT_EQ(parsed.cnames[0], std::make_pair(c.report.ssrc, cname));
      EXPECT_EQ(parsed.byes, std::vector<uint32_t>{c.report.ssrc});
    }
  }
}

TEST(RtcpPacketTest, TheWireLayoutOfAReceiverReport) {
  RtcpReport report{.ssrc = 0x01020304};
  report.blocks.push_back({.ssrc = 0x0A0B0C0D,
                           .fraction_lost = 0x80,
                           .cumulative_lost = 0x123456,
                           .highest_sequence = 7,
                           .jitter = 8,
                           .last_sr = 9,
                           .delay_since_last_sr = 10});
  Bytes wire;
  AppendRtcpReport(wire, report);
  const Bytes expected = {0x81, 201, 0, 7, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x80, 0x12, 0x34, 0x56,
                          0,    0,   0, 7, 0, 0, 0, 8, 0,    0,    0,    9,    0,    0,    0,    10};
  EXPECT_EQ(wire, expected);
}

// Every fault is refused whole, however much of the datagram was good.
TEST(RtcpPacketTest, MalformedCompoundsAreRefused) {
  Bytes good;
  AppendRtcpReport(good, Sender());
  AppendRtcpCname(good, 0x11223344, "peer");
  const size_t sdes_at = 8 + 20 + 24;
  RtcpCompound parsed;
  ASSERT_TRUE(ParseRtcpCompound(good, parsed));

  auto changed = [&](size_t at, uint8_t value) {
    Bytes out = good;
    out[at] = value;
    return out;
  };
  Bytes bye_first;
  AppendRtcpBye(bye_first, 1);
  Bytes padded_rr = {0xA0, 201, 0, 1, 0, 0, 0, 1};  // padded, but it is the first packet
  Bytes app_after = good;
  for (uint8_t b : Bytes{0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'}) app_after.push_back(b);
  Bytes padding_too_long = good;
  padding_too_long[sdes_at] |= 0x20;
  padding_too_long.back() = 200;  // more padding than the packet holds
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  } cases[] = {
      {"whole", good, true},
      {"an unknown type after the report is stepped over", app_after, true},
      {"empty", {}, false},
      {"three bytes", {0x80, 201, 0}, false},
      {"version 1", changed(0, 0x40 | 1), false},
      {"second packet version 3", changed(sdes_at, 0xC1), false},
      {"first packet not a report", bye_first, false},
      {"padding on the first packet", padded_rr, false},
      {"length past the end", changed(3, 0xFF), false},
      {"length short of the end", changed(3, 6), false},
      {"more blocks than the length holds", changed(0, 0x82), false},
      {"truncated", Bytes(good.begin(), good.end() - 1), false},
      {"trailing bytes",
       [&] {
         Bytes out = good;
         out.push_back(0);
         return out;
       }(),
       false},
      {"padding longer than its packet", padding_too_long, false},
      {"sdes item past its packet", changed(sdes_at + 9, 200), false},
  };
  for (const Case& c : cases) {
    RtcpCompound out;
    out.byes = {42};  // refused: cleared, not left half filled
    EXPECT_EQ(ParseRtcpCompound(c.data, out), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(out.reports.empty() && out.cnames.empty() && out.byes.empty()) << c.name;
    }
  }
}

TEST(RtcpPacketTest, RtcpIsToldFromRtpByTheSecondByte) {
  struct Case {
    Bytes data;
    bool rtcp;
  } cases[] = {
      {{0x80, 200}, true},  {{0x80, 201}, true}, {{0x80, 192}, true},         {{0x80, 223}, true},
      {{0x80, 0}, false},   {{0x80, 8}, false},  {{0x80, 0x80 | 101}, false}, {{0x80, 0x80 | 96}, false},
      {{0x80, 224}, false}, {{0x80}, false}};
  for (const Case& c : cases) EXPECT_EQ(IsRtcp(c.data), c.rtcp) << int{c.data.size() > 1 ? c.data[1] : 0};
}

TEST(RtcpPacketTest, MediaPortDatagramsAreToldApartByTheFirstByte) {
  // The ranges' edges, and one of each kind a phone may send to a media port.
  struct Case {
    const char* name;
    Bytes data;
    MediaDatagram kind;
  } cases[] = {
      {"STUN binding request", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, MediaDatagram::kStun},
      {"STUN binding success", {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42}, MediaDatagram::kStun},
      {"last STUN byte", {0x03, 0x00}, MediaDatagram::kStun},
      {"after STUN", {0x04, 0x00}, MediaDatagram::kOther},
      {"ZRTP", {0x10, 0x00}, MediaDatagram::kOther},
      {"DTLS handshake", {0x16, 0xFE, 0xFD}, MediaDatagram::kOther},
      {"TURN channel", {0x40, 0x00}, MediaDatagram::kOther},
      {"RTP version 1", {0x7F, 0x00}, MediaDatagram::kOther},
      {"RTP PCMU", {0x80, 0x00}, MediaDatagram::kRtp},
      {"RTCP sender report", {0x80, 200}, MediaDatagram::kRtp},
      {"last RTP byte", {0xBF, 0x08}, MediaDatagram::kRtp},
      {"RTP version 3", {0xC0, 0x00}, MediaDatagram::kOther},
      {"empty", {}, MediaDatagram::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyMediaDatagram(c.data), c.kind) << c.name;
}

}  // namespace
}  // namespace k2v::network_packet::rtp
