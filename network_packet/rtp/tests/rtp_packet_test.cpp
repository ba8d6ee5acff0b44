#include "network_packet/rtp/rtp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace k2v::network_packet::rtp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

Bytes Sequence(size_t n, uint8_t first = 0) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RTPPacketTest, NewAndDefaults) {
  RTPPacket p = RTPPacket::New(0x0A000001, 5004, 0xC0A80114, 12000);
  EXPECT_EQ(p.SourceAddress, 0x0A000001u);
  EXPECT_EQ(p.SourcePort, 5004);
  EXPECT_EQ(p.DestinationAddress, 0xC0A80114u);
  EXPECT_EQ(p.DestinationPort, 12000);
  EXPECT_EQ(p.Version, 0);
  EXPECT_EQ(p.CC, 0);
  EXPECT_EQ(p.PayloadType, 0);
  EXPECT_TRUE(p.Payload.empty());

  p.Defaults();
  EXPECT_EQ(p.Version, 2);
  EXPECT_EQ(p.CC, 0);
  EXPECT_FALSE(p.Marker);
  EXPECT_EQ(p.PayloadType, 8);
  // Every packet this system sends has the 12-byte header and no CSRC list:
  // a phone mixes nothing.
  EXPECT_THAT(p.Marshal(), ElementsAre(0x80, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(RTPPacketTest, MarshalsAVoiceFrame) {
  const Bytes payload = Sequence(160, 0x40);
  RTPPacket p;
  p.Defaults();
  p.SequenceNumber = 0x1234;
  p.Timestamp = 0x01020304;
  p.Payload = payload;
  const Bytes wire = p.Marshal();
  EXPECT_EQ(wire, Concat({0x80, 0x08, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}, payload));

  p.Marker = true;
  p.PayloadType = 0;
  p.SourceIdentifier = 0xDEADBEEF;
  EXPECT_EQ(p.Marshal(),
            Concat({0x80, 0x80, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}, payload));

  // A CSRC list is still written when a packet names one, its words zero.
  p.Marker = false;
  p.CC = 1;
  EXPECT_EQ(
      p.Marshal(),
      Concat({0x81, 0x00, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0}, payload));
}

// The marker bit survives a round trip and never leaks into the payload type.
TEST(RTPPacketTest, MarkerRoundTrip) {
  for (const bool marker : {false, true}) {
    for (const uint8_t type : {0, 8, 96, 101, 127}) {
      RTPPacket p;
      p.Defaults();
      p.Marker = marker;
      p.PayloadType = type;
      const Bytes wire = p.Marshal();
      ASSERT_EQ(wire.size(), 12u);
      EXPECT_EQ(wire[1], (marker ? 0x80 : 0) | type);
      RTPPacket back;
      ASSERT_TRUE(back.Parse(wire));
      EXPECT_EQ(back.Marker, marker);
      EXPECT_EQ(back.PayloadType, type);
    }
  }
}

// Fields wider than their bits on the wire must not spill into their
// neighbours, and the header must always agree with its own CSRC count.
TEST(RTPPacketTest, MarshalKeepsFieldsInTheirBits) {
  RTPPacket p;
  p.Version = 0xFF;
  p.CC = 0x11;           // only the low four bits count: one CSRC word
  p.PayloadType = 0xFF;  // the top bit is not the marker
  const Bytes wire = p.Marshal();
  ASSERT_EQ(wire.size(), 16u);
  EXPECT_EQ(wire[0], 0xC1);
  EXPECT_EQ(wire[1], 0x7F);

  RTPPacket back;
  ASSERT_TRUE(back.Parse(wire));
  EXPECT_EQ(back.CC, 1);
  EXPECT_TRUE(back.Payload.empty());
}

struct LayoutCase {
  const char* name;
  Bytes datagram;
  bool ok;
  uint8_t version;
  uint8_t cc;
  uint8_t payload_type;
  size_t payload_offset;
};

class RTPLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RTPLayoutTest, Parses) {
  const LayoutCase& c = GetParam();
  RTPPacket p = RTPPacket::New(1, 2, 3, 4);
  EXPECT_EQ(p.Parse(c.datagram), c.ok);
  EXPECT_EQ(p.Buffer.data(), c.datagram.data());
  EXPECT_EQ(p.Buffer.size(), c.datagram.size());
  EXPECT_EQ(p.SourceAddress, 1u);
  EXPECT_EQ(p.DestinationPort, 4);
  if (!c.ok) {
    EXPECT_EQ(p.Version, 0);
    EXPECT_EQ(p.CC, 0);
    EXPECT_TRUE(p.Payload.empty());
    return;
  }
  EXPECT_EQ(p.Version, c.version);
  EXPECT_EQ(p.CC, c.cc);
  EXPECT_EQ(p.PayloadType, c.payload_type);
  // The payload is a view into the datagram, not a copy.
  EXPECT_EQ(p.Payload.data(), c.datagram.data() + c.payload_offset);
  EXPECT_EQ(p.Payload.size(), c.datagram.size() - c.payload_offset);
}

Bytes Header(uint8_t b0, uint8_t b1, size_t total) {
  Bytes out = Sequence(total, 0xA0);
  out[0] = b0;
  if (total > 1) out[1] = b1;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RTPLayoutTest,
    ::testing::Values(LayoutCase{"Empty", {}, false, 0, 0, 0, 0},
                      LayoutCase{"ElevenBytes", Header(0x80, 0x08, 11), false, 0, 0, 0, 0},
                      LayoutCase{"HeaderOnly", Header(0x80, 0x08, 12), true, 2, 0, 8, 12},
                      LayoutCase{"MarkerAndPcmu", Header(0x80, 0x80, 172), true, 2, 0, 0, 12},
                      LayoutCase{"TelephoneEvent", Header(0x80, 0xE5, 16), true, 2, 0, 101, 12},
                      LayoutCase{"TwoCsrcShort", Header(0x82, 0x08, 18), false, 0, 0, 0, 0},
                      LayoutCase{"TwoCsrcNoPayload", Header(0x82, 0x08, 20), true, 2, 2, 8, 20},
                      LayoutCase{"FifteenCsrcIn20Bytes", Header(0x8F, 0x08, 20), false, 0, 0, 0, 0},
                      LayoutCase{"FifteenCsrc", Header(0x8F, 0x08, 73), true, 2, 15, 8, 72},
                      LayoutCase{"OneCsrcVoice", Header(0x81, 0x08, 176), true, 2, 1, 8, 16},
                      // Extension and padding are not interpreted, however
                      // far their lengths point past the end.
                      LayoutCase{"ExtensionPastEnd", Concat(Header(0x90, 0x00, 12), {0xBE, 0xDE, 0xFF, 0xFF}),
                                 true, 2, 0, 0, 12},
                      LayoutCase{"PaddingPastEnd", Concat(Header(0xA0, 0x00, 12), {0xD5, 0xFF}), true, 2, 0,
                                 0, 12},
                      LayoutCase{"VersionBitsOnly", Header(0x3F, 0xFF, 72), true, 0, 15, 127, 72}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST(RTPPacketTest, ParsesHeaderFieldsAndSkipsCsrcWords) {
  const Bytes datagram = {0x82, 0x88, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78,  // header
                          1,    2,    3,    4,    5,    6,    7,    8,                             // CSRC
                          0xD5, 0x55};
  RTPPacket p;
  ASSERT_TRUE(p.Parse(datagram));
  EXPECT_EQ(p.SequenceNumber, 0xFFFE);
  EXPECT_EQ(p.Timestamp, 0x80000001u);
  EXPECT_EQ(p.SourceIdentifier, 0x12345678u);
  EXPECT_EQ(p.PayloadType, 8);
  EXPECT_THAT(p.Payload, ElementsAre(0xD5, 0x55));
  EXPECT_EQ(p.String(), "0.0.0.0:0 => 0.0.0.0:0 (alaw) l: 2");

  EXPECT_TRUE(p.Marker);
  // Marshalling keeps the header, marker and payload but zeroes CSRC words.
  EXPECT_EQ(p.Marshal(), Concat({0x82, 0x88, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x12, 0x34,
                                 0x56, 0x78, 0,    0,    0,    0,    0,    0,    0,    0},
                                {0xD5, 0x55}));

  // A datagram too short for its header changes nothing but Buffer.
  const Bytes short_datagram = Header(0x83, 0x00, 20);
  EXPECT_FALSE(p.Parse(short_datagram));
  EXPECT_EQ(p.Buffer.data(), short_datagram.data());
  EXPECT_EQ(p.CC, 2);
  EXPECT_EQ(p.SequenceNumber, 0xFFFE);
  EXPECT_EQ(p.Payload.data(), datagram.data() + 20);
}

TEST(RTPPacketTest, TonePayloads) {
  struct ToneCase {
    uint8_t event;
    bool end;
    uint16_t duration;
    Bytes payload;
  };
  const ToneCase cases[] = {{5, false, 160, {0x05, 0x0A, 0x00, 0xA0}},
                            {11, true, 800, {0x0B, 0x8A, 0x03, 0x20}},
                            {15, false, 0xFFFF, {0x0F, 0x0A, 0xFF, 0xFF}}};
  for (const ToneCase& c : cases) {
    RTPPacket p;
    p.PacketTone(c.event, c.end, c.duration);
    EXPECT_THAT(p.Payload, ElementsAreArray(c.payload)) << int{c.event};
  }

  RTPPacket p;
  p.Defaults();
  p.PayloadType = 101;
  p.PacketTone(1, false, 160);
  // Copies carry their own tone bytes: changing or dropping the original
  // must not change a copy.
  RTPPacket copy = p;
  RTPPacket assigned;
  assigned = p;
  p.PacketTone(9, true, 320);
  EXPECT_THAT(copy.Payload, ElementsAre(0x01, 0x0A, 0x00, 0xA0));
  EXPECT_THAT(assigned.Payload, ElementsAre(0x01, 0x0A, 0x00, 0xA0));
  EXPECT_EQ(copy.Marshal(), Bytes({0x80, 101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x0A, 0x00, 0xA0}));

  // A copy of a packet whose payload is a view still shares that view.
  const Bytes frame = Sequence(4);
  p.Payload = frame;
  const RTPPacket view_copy = p;
  EXPECT_EQ(view_copy.Payload.data(), frame.data());
}

TEST(RTPPacketTest, NamesAndAddresses) {
  EXPECT_EQ(MapAudioType(8), "alaw");
  EXPECT_EQ(MapAudioType(0), "ulaw");
  EXPECT_EQ(MapAudioType(100), "telephone-event");
  EXPECT_EQ(MapAudioType(101), "tone");
  EXPECT_EQ(MapAudioType(96), "rtp96");

  EXPECT_EQ(AddressToString(0), "0.0.0.0");
  EXPECT_EQ(AddressToString(0xC0A80114), "192.168.1.20");
  EXPECT_EQ(AddressToString(0xFFFFFFFF), "255.255.255.255");

  const Bytes payload(160);
  RTPPacket p = RTPPacket::New(0x0A000001, 5004, 0xC0A80114, 12000);
  p.PayloadType = 0;
  p.Payload = payload;
  EXPECT_EQ(p.SourceIP(), "10.0.0.1");
  EXPECT_EQ(p.DestinationIP(), "192.168.1.20");
  EXPECT_EQ(p.AudioType(), "ulaw");
  EXPECT_EQ(p.String(), "10.0.0.1:5004 => 192.168.1.20:12000 (ulaw) l: 160");
}

}  // namespace
}  // namespace k2v::network_packet::rtp
