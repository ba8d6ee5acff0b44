#include "network_packet/sdp/sdp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace k2v::network_packet::sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::string_literals;

SDPPacket Parsed(std::string_view text) {
  SDPPacket p = SDPPacket::New();
  p.Parse(text);
  return p;
}

SDPPacket LocalDescription() {
  SDPPacket p = SDPPacket::New();
  p.Defaults();
  p.Session.NetworkAddress = "192.168.1.20";
  p.Audio.Port = 12000;
  return p;
}

TEST(SDPPacketTest, NewIsEmpty) {
  const SDPPacket p = SDPPacket::New();
  EXPECT_TRUE(p.Session.ProtocolVersion.empty());
  EXPECT_TRUE(p.Session.NetworkAddress.empty());
  EXPECT_EQ(p.Session.StartTime, 0);
  EXPECT_EQ(p.Audio.Port, 0);
  EXPECT_TRUE(p.Audio.Protocol.empty());
  EXPECT_THAT(p.Audio.PayloadTypes, IsEmpty());
  EXPECT_THAT(p.Audio.RTPMap, IsEmpty());
  EXPECT_FALSE(p.Audio.SendReceive);
  EXPECT_FALSE(p.Audio.SendOnly);
  EXPECT_EQ(p.Audio.Ptime, 0);
}

TEST(SDPPacketTest, LocalDescriptionOnTheWire) {
  EXPECT_EQ(LocalDescription().Marshall(),
            "\r\n"
            "v=0\r\n"
            "o=k2v 1 1 IN IP4 192.168.1.20\r\n"
            "s=k2v\r\n"
            "c=IN IP4 192.168.1.20\r\n"
            "t=0 0\r\n"
            "m=audio 12000 RTP/AVP 0 8 101\r\n"
            "a=rtpmap:0 PCMU/8000\r\n"
            "a=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n"
            "a=ptime:20\r\n"
            "a=fmtp:101 0-15\r\n"
            "a=sendrecv");
}

TEST(SDPPacketTest, DefaultsAndTheirNames) {
  SDPPacket p = SDPPacket::New();
  p.Defaults();
  EXPECT_EQ(p.Audio.Port, 10000);
  EXPECT_EQ(p.Session.NetworkAddress, "127.0.0.1");
  EXPECT_THAT(p.Audio.PayloadTypes, ElementsAre(0, 8, 101));
  EXPECT_EQ(p.Audio.RTPMap.at(101), (RTPMapOpject{101, "telephone-event", 8000}));
  EXPECT_EQ(p.Session.StartTime, 0);
  EXPECT_FALSE(p.Audio.SendOnly);
  EXPECT_EQ(p.AudioTypesS(), "ulaw,alaw,telephone-event");
  EXPECT_EQ(p.String(), "127.0.0.1:10000 (ulaw,alaw,telephone-event)");
}

TEST(SDPPacketTest, MarshallFollowsPayloadTypesAndDirection) {
  SDPPacket p = LocalDescription();
  p.Audio.PayloadTypes = {8, 0, 18};  // 18 has no rtpmap entry
  p.Audio.Ptime = 0;
  p.Audio.SendOnly = true;  // wins over sendrecv
  p.Session.StartTime = -1;
  p.Session.StopTime = INT64_MAX;
  const std::string body = p.Marshall();
  EXPECT_NE(body.find("t=-1 9223372036854775807\r\n"), std::string::npos);
  EXPECT_NE(
      body.find("m=audio 12000 RTP/AVP 8 0 18\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=sendonly"),
      std::string::npos);
  EXPECT_EQ(body.find("a=rtpmap:18"), std::string::npos);
  EXPECT_EQ(body.find("a=ptime"), std::string::npos);
  EXPECT_EQ(body.find("a=fmtp"), std::string::npos);
  EXPECT_TRUE(body.ends_with("a=sendonly"));

  p.Audio.SendOnly = false;
  p.Audio.SendReceive = false;
  EXPECT_TRUE(p.Marshall().ends_with("a=rtpmap:0 PCMU/8000\r\n"));
}

// Values the user agent takes from outside (its configured address, names
// read from a peer's rtpmap) must not be able to add lines to the body.
TEST(SDPPacketTest, MarshallKeepsLineBreaksOutOfValues) {
  SDPPacket p = LocalDescription();
  p.Session.NetworkAddress = "10.0.0.1\r\na=sendonly\r\nx=";
  p.Session.SessionName = "k\n2\rv";
  p.Audio.RTPMap[8].Name = "PC\rMA";
  const std::string body = p.Marshall();
  EXPECT_NE(body.find("c=IN IP4 10.0.0.1a=sendonlyx=\r\n"), std::string::npos);
  EXPECT_NE(body.find("s=k2v\r\n"), std::string::npos);
  EXPECT_NE(body.find("a=rtpmap:8 PCMA/8000\r\n"), std::string::npos);

  const SDPPacket back = Parsed(body);
  EXPECT_FALSE(back.Audio.SendOnly);
  EXPECT_EQ(back.Session.NetworkAddress, "10.0.0.1a=sendonlyx=");
}

constexpr const char* kRemoteOffer =
    "v=0\n"
    "o=alice 2890844526 2890844527 IN IP4 198.51.100.7\n"
    "s=call\n"
    "c=IN IP4 192.0.2.10\n"
    "t=2873397496 -5\n"
    "m=audio 49170 RTP/AVP 8 0 101\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=fmtp:101 0-16\n"
    "a=ptime:30\n"
    "a=sendonly\n";

std::string WithLineEnding(std::string text, const std::string& ending) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += ending;
    } else {
      out += c;
    }
  }
  return out;
}

class SDPLineEndingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SDPLineEndingTest, ReadsARemoteOffer) {
  const std::string text = WithLineEnding(kRemoteOffer, GetParam());
  const SDPPacket p = Parsed(text);
  EXPECT_EQ(p.Buffer, text);
  EXPECT_EQ(p.Session.ProtocolVersion, "0");
  EXPECT_EQ(p.Session.Username, "alice");
  EXPECT_EQ(p.Session.SessionID, "2890844526");
  EXPECT_EQ(p.Session.SessionVersion, "2890844527");
  EXPECT_EQ(p.Session.NetworkType, "IN");
  EXPECT_EQ(p.Session.AddressType, "IP4");
  EXPECT_EQ(p.Session.NetworkAddress, "198.51.100.7");
  EXPECT_EQ(p.Session.SessionName, "call");
  EXPECT_EQ(p.Session.MediaNetworkType, "IN");
  EXPECT_EQ(p.Session.MediaAddressType, "IP4");
  EXPECT_EQ(p.Session.MediaNetworkAddress, "192.0.2.10");
  EXPECT_EQ(p.Session.StartTime, 2873397496);
  EXPECT_EQ(p.Session.StopTime, -5);
  EXPECT_EQ(p.Audio.Port, 49170);
  EXPECT_EQ(p.Audio.Protocol, "RTP/AVP");
  EXPECT_THAT(p.Audio.PayloadTypes, ElementsAre(8, 0, 101));
  EXPECT_THAT(p.Audio.RTPMap,
              ElementsAre(Pair(0, RTPMapOpject{0, "PCMU", 8000}), Pair(8, RTPMapOpject{8, "PCMA", 8000}),
                          Pair(101, RTPMapOpject{101, "telephone-event", 8000})));
  EXPECT_TRUE(p.Audio.SendOnly);
  EXPECT_FALSE(p.Audio.SendReceive);
  EXPECT_EQ(p.Audio.Ptime, 0);  // ptime is never read
  EXPECT_EQ(p.String(), "198.51.100.7:49170 (alaw,ulaw,telephone-event)");
}

INSTANTIATE_TEST_SUITE_P(LineEndings, SDPLineEndingTest, ::testing::Values("\n", "\r\n", "\r\r\n"));

TEST(SDPPacketTest, ConnectionAddressPrecedence) {
  // The session-level address wins over a media-level one.
  EXPECT_EQ(
      Parsed("c=IN IP4 192.0.2.10\nm=audio 1 RTP/AVP 0\nc=IN IP4 192.0.2.11\n").Session.MediaNetworkAddress,
      "192.0.2.10");
  // With only a media-level line, that one counts, and only the first.
  EXPECT_EQ(
      Parsed("m=audio 1 RTP/AVP 0\nc=IN IP4 192.0.2.11\nc=IN IP4 192.0.2.12\n").Session.MediaNetworkAddress,
      "192.0.2.11");
  // Before any m= line, a later c= replaces an earlier one.
  EXPECT_EQ(Parsed("c=IN IP4 192.0.2.1\nc=IN IP4 192.0.2.2\n").Session.MediaNetworkAddress, "192.0.2.2");
  // A c= line without exactly three fields is no address.
  EXPECT_EQ(Parsed("c=IN IP4\n").Session.MediaNetworkAddress, "");
  EXPECT_EQ(Parsed("c=IN IP4 1.2.3.4 extra\n").Session.MediaNetworkAddress, "1.2.3.4 extra");
}

TEST(SDPPacketTest, MediaLines) {
  EXPECT_THAT(Parsed("m=audio 4000 RTP/AVP 8 0 abc 300 101\n").Audio.PayloadTypes, ElementsAre(8, 0, 101));
  EXPECT_THAT(Parsed("m=audio 4000 RTP/AVP 255 256 -1 +5 007  9\n").Audio.PayloadTypes,
              ElementsAre(255, 7, 9));

  // Another profile: port and protocol only, but its attributes still count.
  const SDPPacket savp = Parsed("m=audio 5004 RTP/SAVP 0 8\na=rtpmap:0 PCMU/8000\na=sendrecv\n");
  EXPECT_EQ(savp.Audio.Port, 5004);
  EXPECT_EQ(savp.Audio.Protocol, "RTP/SAVP");
  EXPECT_THAT(savp.Audio.PayloadTypes, IsEmpty());
  EXPECT_EQ(savp.Audio.RTPMap.size(), 1u);
  EXPECT_TRUE(savp.Audio.SendReceive);

  // A second audio line replaces port and protocol and adds its types.
  const SDPPacket twice = Parsed("m=audio 1000 RTP/AVP 0\nm=audio 2000 RTP/AVP 8\n");
  EXPECT_EQ(twice.Audio.Port, 2000);
  EXPECT_THAT(twice.Audio.PayloadTypes, ElementsAre(0, 8));

  // Other media leave the audio description alone, but once audio has been
  // seen the attributes of any later section land in it.
  const SDPPacket video = Parsed(
      "m=video 3000 RTP/AVP 31\na=sendrecv\n"
      "m=audio 2000 RTP/AVP 8\n"
      "m=video 3000 RTP/AVP 31 32\na=rtpmap:31 H261/9000\na=rtpmap:32 MPV/90000\na=sendonly\n");
  EXPECT_EQ(video.Audio.Port, 2000);
  EXPECT_THAT(video.Audio.PayloadTypes, ElementsAre(8));
  EXPECT_FALSE(video.Audio.SendReceive);
  EXPECT_TRUE(video.Audio.SendOnly);
  EXPECT_THAT(video.Audio.RTPMap,
              ElementsAre(Pair(31, RTPMapOpject{31, "H261", 9000})));  // 90000 is too wide

  // Fewer than three fields: no audio section at all.
  const SDPPacket short_line = Parsed("m=audio 4000\na=sendrecv\n");
  EXPECT_EQ(short_line.Audio.Port, 0);
  EXPECT_FALSE(short_line.Audio.SendReceive);
}

TEST(SDPPacketTest, LongMediaLineKeepsItsRestInOneField) {
  std::string line = "m=audio 4000 RTP/AVP";
  for (int i = 0; i < 130; ++i) line += " " + std::to_string(i);
  const SDPPacket p = Parsed(line);
  ASSERT_EQ(p.Audio.PayloadTypes.size(), 123u);  // the 124th field holds the rest of the line
  EXPECT_EQ(p.Audio.PayloadTypes.back(), 122);
}

struct NumberCase {
  const char* text;
  uint16_t port;
  int64_t start;
  int64_t stop;
};

class SDPNumberTest : public ::testing::TestWithParam<NumberCase> {};

// Numbers that do not read, including those too wide for their field, read
// as 0; they never wrap.
TEST_P(SDPNumberTest, ReadsOrZero) {
  const NumberCase& c = GetParam();
  const SDPPacket p = Parsed(c.text);
  EXPECT_EQ(p.Audio.Port, c.port);
  EXPECT_EQ(p.Session.StartTime, c.start);
  EXPECT_EQ(p.Session.StopTime, c.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SDPNumberTest,
    ::testing::Values(NumberCase{"m=audio 65535 RTP/AVP\nt=1 2", 65535, 1, 2},
                      NumberCase{"m=audio 65536 RTP/AVP\nt=9223372036854775807 -9223372036854775808", 0,
                                 INT64_MAX, INT64_MIN},
                      NumberCase{"m=audio 1234567890123456789012345678901234567890 RTP/AVP\n"
                                 "t=9223372036854775808 -9223372036854775809",
                                 0, 0, 0},
                      NumberCase{"m=audio -1 RTP/AVP\nt=+7 0x10", 0, 7, 0},
                      NumberCase{"m=audio  RTP/AVP\nt=1 2 3", 0, 1, 0},
                      NumberCase{"m=audio 08000 RTP/AVP\nt=5", 8000, 0, 0}));

TEST(SDPPacketTest, RtpmapAttributes) {
  const SDPPacket p = Parsed(
      "a=rtpmap:9 G722/8000\n"  // before any m= line: ignored
      "m=audio 4000 RTP/AVP 0 8 101 3 4 5\n"
      "a=rtpmap:0 PCMU\n"         // no clock rate
      "a=rtpmap:8 PCMA/8000/1\n"  // rate part "8000/1" does not read
      "a=rtpmap:101 telephone-event/8000\n"
      "a=rtpmap:256 X/8000\n"        // type too large
      "a=rtpmap:3GSM/8000\n"         // no space
      "a=rtpmap:4 G723/65536\n"      // rate too large
      "a=rtpmap:5  DVI4/8000\n"      // name is everything up to the slash
      "a=rtpmap 6 X/8000\n"          // not the rtpmap attribute
      "a=rtpmap:101 tone/16000\n");  // a later entry replaces an earlier one
  EXPECT_THAT(p.Audio.RTPMap, ElementsAre(Pair(5, RTPMapOpject{5, " DVI4", 8000}),
                                          Pair(101, RTPMapOpject{101, "tone", 16000})));
  EXPECT_EQ(p.AudioTypesS(), "ulaw,alaw,tone,gsm,g723, dvi4");
}

TEST(SDPPacketTest, SkipsMalformedLinesAndOddBytes) {
  const std::string text =
      "garbage\n=x\nvv=1\nv\no=a b c d e\ns=\xff\xfe\0name\no=a b c d e f g\n\n\r\n\r\r\r"s;
  const SDPPacket p = Parsed(text);
  EXPECT_EQ(p.Session.ProtocolVersion, "");
  EXPECT_EQ(p.Session.SessionName, std::string("\xff\xfe\0name", 7));
  EXPECT_EQ(p.Session.Username, "a");
  EXPECT_EQ(p.Session.NetworkAddress, "f g");

  const SDPPacket empty = Parsed("");
  EXPECT_EQ(empty.Buffer, "");
  EXPECT_EQ(empty.Marshall(), "\r\nv=\r\no=     \r\ns=\r\nc=  \r\nt=0 0\r\nm=audio 0 \r\n");
}

TEST(SDPPacketTest, PayloadTypeNames) {
  EXPECT_EQ(AudioTypeNameToS("PCMU"), "ulaw");
  EXPECT_EQ(AudioTypeNameToS("PCMA"), "alaw");
  EXPECT_EQ(AudioTypeNameToS("Telephone-Event"), "telephone-event");
  EXPECT_EQ(AudioTypeNameToS("pcma"), "pcma");

  const std::vector<std::pair<int, const char*>> table = {{0, "ulaw"},
                                                          {1, "rtp1"},
                                                          {3, "gsm"},
                                                          {4, "g723"},
                                                          {5, "dvi4"},
                                                          {6, "dvi4"},
                                                          {7, "lpc"},
                                                          {8, "alaw"},
                                                          {9, "g722"},
                                                          {10, "l16"},
                                                          {11, "l16"},
                                                          {12, "qcelp"},
                                                          {13, "cn"},
                                                          {14, "mpa"},
                                                          {15, "g728"},
                                                          {16, "dvi4"},
                                                          {17, "dvi4"},
                                                          {18, "g729"},
                                                          {19, "rtp19"},
                                                          {25, "celb"},
                                                          {26, "jpeg"},
                                                          {27, "rtp27"},
                                                          {28, "nv"},
                                                          {31, "h261"},
                                                          {32, "mpv"},
                                                          {33, "mp2t"},
                                                          {34, "h263"},
                                                          {96, "rtp96"},
                                                          {100, "telephone-event"},
                                                          {101, "tone"},
                                                          {127, "rtp127"},
                                                          {128, "rtp128"},
                                                          {255, "rtp255"}};
  for (const auto& [type, name] : table) EXPECT_EQ(AudioTypeIdToS(static_cast<uint8_t>(type)), name) << type;

  SDPPacket p = SDPPacket::New();
  p.Audio.PayloadTypes = {18, 96};
  EXPECT_EQ(p.AudioTypesS(), "g729,rtp96");
}

}  // namespace
}  // namespace k2v::network_packet::sdp
