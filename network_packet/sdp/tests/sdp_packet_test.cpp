/*
 * Checks the session description class in both directions: remote texts go through Parse and the
 * resulting fields are compared, local descriptions go through Marshall and the text is compared.
 * Some tests close the loop by parsing what Marshall wrote. Two helpers give the usual starting
 * points, a fresh packet that has parsed one text and a filled local description, so tests share
 * no mutable state and may run in any order. Where a rule has many input variants, a parameterized
 * fixture runs one body over a table of cases, and a new variant needs only a new row.
 */
#include "network_packet/sdp/sdp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace k2v::network_packet::sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::string_literals;

// Starts from New() for each text because Parse keeps fields the text does not mention and appends
// payload types. A reused packet would mix the results of two texts.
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

// The other parsing tests build on this state: a field that still has its empty value after Parse
// was not set by the text.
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

// Compares the complete text, so the order of the lines counts as well as their content: rtpmap
// lines in payload type order, then ptime, fmtp and the direction last. The one NetworkAddress
// appears in both the o= and the c= line.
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

// Type 101 is named "telephone-event" here because its rtpmap entry takes precedence; the static
// table alone would call it "tone".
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

// PayloadTypes alone decides which types are written and in what order. The rtpmap lines follow 8,
// 0 and not the key order of the map, and the entry for 101 that Defaults left in the map is not
// written because 101 is no longer listed.
TEST(SDPPacketTest, MarshallFollowsPayloadTypesAndDirection) {
  SDPPacket p = LocalDescription();
  p.Audio.PayloadTypes = {8, 0, 18};  // 18 has no rtpmap entry
  p.Audio.Ptime = 0;
  p.Audio.SendOnly = true;  // wins over sendrecv
  // Negative and maximal times go out as plain signed decimals, without clamping.
  p.Session.StartTime = -1;
  p.Session.StopTime = INT64_MAX;
  const std::string body = p.Marshall();
  EXPECT_NE(body.find("t=-1 9223372036854775807\r\n"), std::string::npos);
  // The searched text spans several lines in a row, so it also proves that nothing stands between
  // the last rtpmap line and the direction.
  EXPECT_NE(
      body.find("m=audio 12000 RTP/AVP 8 0 18\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=sendonly"),
      std::string::npos);
  EXPECT_EQ(body.find("a=rtpmap:18"), std::string::npos);
  EXPECT_EQ(body.find("a=ptime"), std::string::npos);
  // TelephoneEvent is still 101 from Defaults, but an fmtp line for a type missing from the m=
  // line must not be written.
  EXPECT_EQ(body.find("a=fmtp"), std::string::npos);
  EXPECT_TRUE(body.ends_with("a=sendonly"));

  // With Dir at SendRecv and both flags off there is no direction line. The text then ends with
  // the rtpmap line including its CR LF, since only a direction line goes out without one.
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

  // Reading the text back shows the effect on a receiver: "a=sendonly" is now part of the address
  // and no longer an attribute that would change the direction.
  const SDPPacket back = Parsed(body);
  EXPECT_FALSE(back.Audio.SendOnly);
  EXPECT_EQ(back.Session.NetworkAddress, "10.0.0.1a=sendonlyx=");
}

// The values are chosen so that mix-ups show. The o= and c= addresses differ, the payload types
// are not in numeric order, the start time 2873397496 does not fit a signed 32-bit integer, and
// ptime is 30 so that a parser reading it would not leave 0. Lines end in a bare LF, which
// WithLineEnding replaces.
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

// The ending is appended to a separate string and never scanned again, so an ending that itself
// contains LF, such as CR LF, is not expanded a second time.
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

// The parameter is the line ending put after every line of the offer.
class SDPLineEndingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SDPLineEndingTest, ReadsARemoteOffer) {
  const std::string text = WithLineEnding(kRemoteOffer, GetParam());
  const SDPPacket p = Parsed(text);
  // Buffer keeps the text byte for byte, line endings included; only the fields are free of them.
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
  // The map is ordered by payload type (0, 8, 101), while PayloadTypes keeps the peer's order of
  // preference (8, 0, 101). Code that picks a codec by preference has to walk the vector.
  EXPECT_THAT(p.Audio.RTPMap,
              ElementsAre(Pair(0, RTPMapOpject{0, "PCMU", 8000}), Pair(8, RTPMapOpject{8, "PCMA", 8000}),
                          Pair(101, RTPMapOpject{101, "telephone-event", 8000})));
  EXPECT_TRUE(p.Audio.SendOnly);
  EXPECT_FALSE(p.Audio.SendReceive);
  EXPECT_EQ(p.Audio.Ptime, 0);  // ptime is never read
  EXPECT_EQ(p.String(), "198.51.100.7:49170 (alaw,ulaw,telephone-event)");
}

// With CR CR LF both CRs have to go; removing just one would leave a session name of "call\r" and
// the comparisons would fail.
INSTANTIATE_TEST_SUITE_P(LineEndings, SDPLineEndingTest, ::testing::Values("\n", "\r\n", "\r\r\n"));

// Covers the Session fields only. Audio.ConnectionAddress follows the opposite rule, where the
// stream's own c= line beats the session's; the SDPStreamTest cases check that one.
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
  // The third field takes the rest of the line, spaces included, so surplus words end up in the
  // address. Only a line with too few fields is dropped.
  EXPECT_EQ(Parsed("c=IN IP4 1.2.3.4 extra\n").Session.MediaNetworkAddress, "1.2.3.4 extra");
}

TEST(SDPPacketTest, MediaLines) {
  // Tokens that are not numbers ("abc") or exceed 255 (300) are left out instead of being read as
  // 0, because 0 is a real payload type (PCMU) and would look like an offered codec.
  EXPECT_THAT(Parsed("m=audio 4000 RTP/AVP 8 0 abc 300 101\n").Audio.PayloadTypes, ElementsAre(8, 0, 101));
  // Signs disqualify a payload type (-1 and +5), leading zeros do not (007 is 7), and the empty
  // token between the two spaces before 9 is passed over.
  EXPECT_THAT(Parsed("m=audio 4000 RTP/AVP 255 256 -1 +5 007  9\n").Audio.PayloadTypes,
              ElementsAre(255, 7, 9));

  // SRTP's profile lists its payload types like RTP/AVP.
  const SDPPacket savp = Parsed("m=audio 5004 RTP/SAVP 0 8\na=rtpmap:0 PCMU/8000\na=sendrecv\n");
  EXPECT_EQ(savp.Audio.Port, 5004);
  EXPECT_EQ(savp.Audio.Protocol, "RTP/SAVP");
  EXPECT_THAT(savp.Audio.PayloadTypes, ElementsAre(0, 8));
  // Another profile: port and protocol only, but its attributes still count.
  const SDPPacket savpf = Parsed("m=audio 5004 UDP/TLS/RTP/SAVPF 0 8\na=rtpmap:0 PCMU/8000\na=sendrecv\n");
  // The payload types 0 and 8 of this line are not taken over, so a caller must expect an audio
  // stream with a port but an empty PayloadTypes.
  EXPECT_EQ(savpf.Audio.Port, 5004);
  EXPECT_EQ(savpf.Audio.Protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_THAT(savpf.Audio.PayloadTypes, IsEmpty());
  EXPECT_EQ(savpf.Audio.RTPMap.size(), 1u);
  EXPECT_TRUE(savpf.Audio.SendReceive);

  // Only the first audio line is the audio stream; a second one is listed
  // among the streams and nothing more.
  const SDPPacket twice = Parsed("m=audio 1000 RTP/AVP 0\nm=audio 2000 RTP/AVP 8\n");
  EXPECT_EQ(twice.Audio.Port, 1000);
  EXPECT_THAT(twice.Audio.PayloadTypes, ElementsAre(0));
  EXPECT_EQ(twice.Medias.size(), 2u);

  // Other media, before or after, leave the audio description alone.
  const SDPPacket video = Parsed(
      "m=video 3000 RTP/AVP 31\na=sendrecv\n"
      "m=audio 2000 RTP/AVP 8\n"
      "m=video 3000 RTP/AVP 31 32\na=rtpmap:31 H261/9000\na=rtpmap:32 MPV/90000\na=sendonly\n");
  // The video sections carry sendrecv, sendonly and rtpmap lines on both sides of the audio
  // section, so an attribute credited to the wrong stream would show up in one of the checks
  // below.
  EXPECT_EQ(video.Audio.Port, 2000);
  EXPECT_THAT(video.Audio.PayloadTypes, ElementsAre(8));
  EXPECT_FALSE(video.Audio.SendReceive);
  EXPECT_FALSE(video.Audio.SendOnly);
  // No direction was stated for the audio stream, so Dir holds the default SendRecv while both
  // flags stay false. The flags tell "stated" from "assumed", which Dir alone cannot.
  EXPECT_EQ(video.Audio.Dir, Audio::Direction::SendRecv);
  EXPECT_THAT(video.Audio.RTPMap, IsEmpty());
  // The index counts all m= lines from 0, not just the audio ones; the audio line is second.
  EXPECT_EQ(video.Audio.MediaIndex, 1u);

  // Fewer than three fields: no audio section at all.
  const SDPPacket short_line = Parsed("m=audio 4000\na=sendrecv\n");
  // The a=sendrecv after the unusable line is ignored too, as there is no audio stream it could
  // belong to.
  EXPECT_EQ(short_line.Audio.Port, 0);
  EXPECT_FALSE(short_line.Audio.SendReceive);
}

// The line lists types 0 to 129, but the number of fields it is split into is bounded. Types 0 to
// 122 get a field each; the last field is "123 124 ... 129", which does not read as a number and
// is dropped, leaving 123 types.
TEST(SDPPacketTest, LongMediaLineKeepsItsRestInOneField) {
  std::string line = "m=audio 4000 RTP/AVP";
  // Each type equals its position, so the last value kept (122) also confirms that none was lost
  // or reordered on the way.
  for (int i = 0; i < 130; ++i) line += " " + std::to_string(i);
  const SDPPacket p = Parsed(line);
  ASSERT_EQ(p.Audio.PayloadTypes.size(), 123u);  // the 124th field holds the rest of the line
  EXPECT_EQ(p.Audio.PayloadTypes.back(), 122);
}

// One text with the values expected from its m= and t= lines. The t= line comes after the m= line
// in these texts, so the cases also show that session times are still read there.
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

// The limits themselves read (65535, INT64_MAX, INT64_MIN), one step beyond gives 0. Port -1 gives
// 0 and not 65535. A plus sign is accepted in times (+7 is 7), hexadecimal is not, and 08000 is
// decimal 8000. Two spaces after "audio" leave an empty port field, so 0. In "t=1 2 3" the second
// field is "2 3", which is no number, so only the stop time is 0; "t=5" lacks a field and leaves
// both times at 0.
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
  // Each rejected line is dropped alone and the lines after it are still read, so entries for 5, 8
  // and 101 remain out of the whole list.
  const SDPPacket p = Parsed(
      "a=rtpmap:9 G722/8000\n"  // before any m= line: ignored
      "m=audio 4000 RTP/AVP 0 8 101 3 4 5\n"
      "a=rtpmap:0 PCMU\n"         // no clock rate
      "a=rtpmap:8 PCMA/8000/1\n"  // a channel count is read past
      "a=rtpmap:101 telephone-event/8000\n"
      "a=rtpmap:256 X/8000\n"        // type too large
      "a=rtpmap:3GSM/8000\n"         // no space
      "a=rtpmap:4 G723/65536\n"      // rate too large
      "a=rtpmap:5  DVI4/8000\n"      // name is everything up to the slash
      "a=rtpmap 6 X/8000\n"          // not the rtpmap attribute
      "a=rtpmap:101 tone/16000\n");  // a later entry replaces an earlier one
  EXPECT_THAT(p.Audio.RTPMap,
              ElementsAre(Pair(5, RTPMapOpject{5, " DVI4", 8000}), Pair(8, RTPMapOpject{8, "PCMA", 8000}),
                          Pair(101, RTPMapOpject{101, "tone", 16000})));
  // Types 0, 3 and 4 have no usable rtpmap entry and fall back to the static table. Type 5 keeps
  // the extra space in front of its name, because names are only lowered in case and not trimmed.
  EXPECT_EQ(p.AudioTypesS(), "ulaw,alaw,tone,gsm,g723, dvi4");
}

TEST(SDPPacketTest, SkipsMalformedLinesAndOddBytes) {
  // The s suffix makes this a std::string with its full length. As a plain character pointer the
  // text would end at the embedded NUL and the lines after it would never be tested.
  const std::string text =
      "garbage\n=x\nvv=1\nv\no=a b c d e\ns=\xff\xfe\0name\no=a b c d e f g\n\n\r\n\r\r\r"s;
  const SDPPacket p = Parsed(text);
  EXPECT_EQ(p.Session.ProtocolVersion, "");
  // Bytes that are not valid UTF-8 and the NUL pass through unchanged; the explicit length 7 keeps
  // the NUL from cutting the expected value short.
  EXPECT_EQ(p.Session.SessionName, std::string("\xff\xfe\0name", 7));
  // The first o= line has five fields and is ignored as a whole. The second has seven words, and
  // the sixth field takes the rest, which gives "f g" as the address.
  EXPECT_EQ(p.Session.Username, "a");
  EXPECT_EQ(p.Session.NetworkAddress, "f g");

  const SDPPacket empty = Parsed("");
  EXPECT_EQ(empty.Buffer, "");
  // Encoding does not check for missing values: the separators are written around empty fields, so
  // o= is followed by the five spaces between its six fields. Callers must fill the description
  // before sending it.
  EXPECT_EQ(empty.Marshall(), "\r\nv=\r\no=     \r\ns=\r\nc=  \r\nt=0 0\r\nm=audio 0 \r\n");
}

// Bodies as peers write them, each reduced to the lines that decide one
// field of the audio stream.
struct StreamCase {
  // Becomes the test's name in googletest, so it must be unique within the table and made of
  // letters and digits only.
  const char* name;
  const char* body;
  const char* address;  // Audio.ConnectionAddress
  Audio::Direction dir;
  bool send_receive;  // the older flags
  bool send_only;
  int16_t telephone_event;
  bool rtcp_mux;
  uint16_t rtcp_port;
  size_t media_index;
  const char* types;  // Medias[i].Type, comma separated
};

// Found by googletest through argument-dependent lookup, so it has to stay in the namespace of
// StreamCase. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class SDPStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Checks all stream fields in every case, including those the case is not about, so a rule that
// leaks into another field is noticed.
TEST_P(SDPStreamTest, ReadsTheAudioStream) {
  const StreamCase& c = GetParam();
  const SDPPacket p = Parsed(WithLineEnding(c.body, "\r\n"));
  EXPECT_TRUE(p.Audio.Present);
  EXPECT_EQ(p.Audio.ConnectionAddress, c.address);
  EXPECT_EQ(p.Audio.Dir, c.dir);
  EXPECT_EQ(p.Audio.SendReceive, c.send_receive);
  EXPECT_EQ(p.Audio.SendOnly, c.send_only);
  EXPECT_EQ(p.Audio.TelephoneEvent, c.telephone_event);
  EXPECT_EQ(p.Audio.RtcpMux, c.rtcp_mux);
  EXPECT_EQ(p.Audio.RtcpPort, c.rtcp_port);
  EXPECT_EQ(p.Audio.MediaIndex, c.media_index);
  std::string types;
  // The parentheses matter: + binds tighter than ?:, and without them the type would be appended
  // only to the comma.
  for (const Media& m : p.Medias) types += (types.empty() ? "" : ",") + m.Type;
  EXPECT_EQ(types, c.types);
}

using Dir = Audio::Direction;

INSTANTIATE_TEST_SUITE_P(
    Bodies, SDPStreamTest,
    ::testing::Values(
        StreamCase{"SessionLevelAddress",
                   "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\n"
                   "m=audio 4000 RTP/AVP 0 8 101\na=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\n",
                   "192.0.2.10", Dir::SendRecv, false, false, 101, false, 0, 0, "audio"},
        StreamCase{"MediaLevelAddressOverridesTheSession",
                   "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\n"
                   "m=audio 4000 RTP/AVP 0\nc=IN IP4 203.0.113.9\na=sendrecv\n",
                   "203.0.113.9", Dir::SendRecv, true, false, -1, false, 0, 0, "audio"},
        StreamCase{"OnlyTheAudioSectionsOwnAddressCounts",
                   "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nt=0 0\n"
                   "m=video 5000 RTP/AVP 96\nc=IN IP4 203.0.113.50\n"
                   "m=audio 4000 RTP/AVP 0\nc=IN IP4 203.0.113.9\n",
                   "203.0.113.9", Dir::SendRecv, false, false, -1, false, 0, 1, "video,audio"},
        StreamCase{"NoConnectionLineFallsBackToTheOrigin",
                   "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 8\n", "198.51.100.7",
                   Dir::SendRecv, false, false, -1, false, 0, 0, "audio"},
        StreamCase{"HoldWithTheNullAddress",
                   "v=0\no=- 1 2 IN IP4 198.51.100.7\ns=-\nc=IN IP4 0.0.0.0\nt=0 0\n"
                   "m=audio 4000 RTP/AVP 8\na=sendonly\n",
                   "0.0.0.0", Dir::SendOnly, false, true, -1, false, 0, 0, "audio"},
        StreamCase{"MulticastAddressWithoutItsTtl",
                   "v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 233.252.0.1/127\nt=0 0\n"
                   "m=audio 4000 RTP/AVP 0\n",
                   "233.252.0.1", Dir::SendRecv, false, false, -1, false, 0, 0, "audio"},
        StreamCase{"SessionLevelRecvonly",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\na=recvonly\n"
                   "m=audio 4000 RTP/AVP 0\n",
                   "192.0.2.1", Dir::RecvOnly, false, false, -1, false, 0, 0, "audio"},
        StreamCase{"SessionLevelSendonly",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\na=sendonly\n"
                   "m=audio 4000 RTP/AVP 0\n",
                   "192.0.2.1", Dir::SendOnly, false, true, -1, false, 0, 0, "audio"},
        StreamCase{"MediaLevelDirectionOverridesTheSession",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\na=sendonly\n"
                   "m=audio 4000 RTP/AVP 0\na=sendrecv\n",
                   "192.0.2.1", Dir::SendRecv, true, false, -1, false, 0, 0, "audio"},
        StreamCase{"MediaLevelInactive",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                   "m=audio 4000 RTP/AVP 0\na=inactive\n",
                   "192.0.2.1", Dir::Inactive, false, false, -1, false, 0, 0, "audio"},
        StreamCase{"TelephoneEventOn96WithChannelCounts",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                   "m=audio 7078 RTP/AVP 8 0 96\na=rtpmap:8 PCMA/8000/1\na=rtpmap:0 PCMU/8000/1\n"
                   "a=rtpmap:96 telephone-event/8000\na=fmtp:96 0-16\n",
                   "192.0.2.1", Dir::SendRecv, false, false, 96, false, 0, 0, "audio"},
        StreamCase{"TelephoneEventOn100NotTheWidebandOne",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                   "m=audio 7078 RTP/AVP 96 8 101 100\na=rtpmap:96 opus/48000/2\n"
                   "a=rtpmap:101 telephone-event/48000\na=rtpmap:100 Telephone-Event/8000\n",
                   "192.0.2.1", Dir::SendRecv, false, false, 100, false, 0, 0, "audio"},
        StreamCase{"TelephoneEventMapButNotOffered",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                   "m=audio 7078 RTP/AVP 8\na=rtpmap:101 telephone-event/8000\n",
                   "192.0.2.1", Dir::SendRecv, false, false, -1, false, 0, 0, "audio"},
        StreamCase{"AudioAndVideoAttributesStayApart",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                   "m=video 9078 RTP/AVP 96\na=rtpmap:96 telephone-event/8000\na=rtcp-mux\na=inactive\n"
                   "m=audio 7078 RTP/AVP 0 101\na=rtpmap:101 telephone-event/8000\na=recvonly\n"
                   "m=video 9080 RTP/AVP 97\na=sendonly\na=rtcp:9081\n",
                   "192.0.2.1", Dir::RecvOnly, false, false, 101, false, 0, 1, "video,audio,video"},
        StreamCase{"RtcpMuxAndRtcpPort",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                   "m=audio 7078 RTP/AVP 0\na=rtcp:7079 IN IP4 192.0.2.1\na=rtcp-mux\n",
                   "192.0.2.1", Dir::SendRecv, false, false, -1, true, 7079, 0, "audio"},
        // SRTP's profile is read as fully as plain RTP's: its keys come
        // in attributes of the same stream.
        StreamCase{"SecureProfileIsReadLikePlain",
                   "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                   "m=audio 7078 RTP/SAVP 0 101\na=rtpmap:101 telephone-event/8000\n",
                   "192.0.2.1", Dir::SendRecv, false, false, 101, false, 0, 0, "audio"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(SDPPacketTest, MediasListEveryLine) {
  const SDPPacket p = Parsed(
      "m=video 9078 RTP/AVP 96  97\nc=IN IP4 203.0.113.50\nc=IN IP4 203.0.113.51\n"
      "m=audio 7078 RTP/SAVP 0 101\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "m=text\n");
  // The bare "m=text" line counts too. Leaving it out would shift the positions of later streams,
  // and an answer must have one m= line for each offered one.
  ASSERT_EQ(p.Medias.size(), 4u);
  EXPECT_EQ(p.Medias[0].Type, "video");
  EXPECT_EQ(p.Medias[0].Port, 9078);
  EXPECT_EQ(p.Medias[0].Protocol, "RTP/AVP");
  // The double space in the line does not produce an empty format between the two.
  EXPECT_THAT(p.Medias[0].Formats, ElementsAre("96", "97"));
  EXPECT_EQ(p.Medias[0].ConnectionAddress, "203.0.113.50");  // the first of a section's c= lines
  EXPECT_EQ(p.Medias[1].Protocol, "RTP/SAVP");
  EXPECT_THAT(p.Medias[1].Formats, ElementsAre("0", "101"));
  EXPECT_THAT(p.Audio.PayloadTypes, ElementsAre(0, 101));  // SRTP's profile is read like RTP/AVP
  EXPECT_EQ(p.Audio.MediaIndex, 1u);
  EXPECT_THAT(p.Medias[2].Formats, ElementsAre("webrtc-datachannel"));
  EXPECT_EQ(p.Medias[3].Type, "text");  // too short to use, still one of the streams
  EXPECT_TRUE(p.Medias[3].Protocol.empty());

  // No audio at all: nothing about audio is set.
  const SDPPacket video = Parsed("c=IN IP4 192.0.2.1\nm=video 9078 RTP/AVP 96\n");
  EXPECT_FALSE(video.Audio.Present);
  // The session's c= address is not copied into Audio when there is no audio line, so an empty
  // address goes together with Present being false.
  EXPECT_EQ(video.Audio.ConnectionAddress, "");
  EXPECT_EQ(video.Audio.TelephoneEvent, -1);

  // Past 16 streams nothing more is read, audio included.
  std::string many;
  // Sixteen video lines use up the limit exactly, which makes the audio line the seventeenth.
  for (int i = 0; i < 16; ++i) many += "m=video " + std::to_string(5000 + i) + " RTP/AVP 96\n";
  const SDPPacket crowded = Parsed(many + "m=audio 4000 RTP/AVP 0\nc=IN IP4 192.0.2.1\n");
  EXPECT_EQ(crowded.Medias.size(), 16u);
  EXPECT_FALSE(crowded.Audio.Present);
  // The c= line after the limit would be the first of the description and would otherwise be
  // taken, so the empty value shows that reading stopped altogether.
  EXPECT_EQ(crowded.Session.MediaNetworkAddress, "");
}

// Unset is -1 and not 0 because 0 is a valid payload type; the field is signed and wider than a
// byte for that reason.
TEST(SDPPacketTest, DefaultsCarryTelephoneEvent101) {
  SDPPacket p = SDPPacket::New();
  EXPECT_EQ(p.Audio.TelephoneEvent, -1);
  p.Defaults();
  EXPECT_EQ(p.Audio.TelephoneEvent, 101);
  EXPECT_EQ(p.Audio.Dir, Audio::Direction::SendRecv);
  EXPECT_FALSE(p.Audio.RtcpMux);
}

TEST(SDPPacketTest, MarshallWritesDirectionMuxAndEventsType) {
  SDPPacket p = LocalDescription();
  p.Audio.Dir = Audio::Direction::RecvOnly;
  // SendReceive is still true from Defaults, yet recvonly is written: the flags are consulted only
  // while Dir is SendRecv.
  EXPECT_TRUE(p.Marshall().ends_with("a=fmtp:101 0-15\r\na=recvonly"));
  p.Audio.Dir = Audio::Direction::Inactive;
  p.Audio.RtcpMux = true;
  // Attributes such as rtcp-mux go before the direction, which remains the last line of the
  // section.
  EXPECT_TRUE(p.Marshall().ends_with("a=fmtp:101 0-15\r\na=rtcp-mux\r\na=inactive"));
  p.Audio.Dir = Audio::Direction::SendOnly;
  p.Audio.SendReceive = true;  // Dir decides over the flags
  EXPECT_TRUE(p.Marshall().ends_with("a=sendonly"));

  // Answering a peer that sends its events on 96: fmtp and rtpmap follow,
  // the latter even without an RTPMap entry.
  SDPPacket events = LocalDescription();
  // Only the list and TelephoneEvent change. The map still holds the entries for 0, 8 and 101 from
  // Defaults and none for 96, so the rtpmap line for 96 can only come from TelephoneEvent.
  events.Audio.PayloadTypes = {8, 96};
  events.Audio.TelephoneEvent = 96;
  EXPECT_EQ(events.Marshall(),
            "\r\nv=0\r\no=k2v 1 1 IN IP4 192.168.1.20\r\ns=k2v\r\nc=IN IP4 192.168.1.20\r\nt=0 0\r\n"
            "m=audio 12000 RTP/AVP 8 96\r\n"
            "a=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:96 telephone-event/8000\r\n"
            "a=ptime:20\r\n"
            "a=fmtp:96 0-15\r\n"
            "a=sendrecv");
  // Not listed on the m= line: neither line.
  events.Audio.PayloadTypes = {8, 101};
  // TelephoneEvent is still 96, which is not in {8, 101}, so no fmtp line is due. Type 101 gets
  // its rtpmap line from the map like any codec, but no fmtp line, since it is not the type named
  // by TelephoneEvent.
  EXPECT_EQ(events.Marshall().find("a=fmtp"), std::string::npos);
  EXPECT_NE(events.Marshall().find("a=rtpmap:101 telephone-event/8000\r\n"), std::string::npos);
}

// SDES (RFC 4568): the audio stream's a=crypto lines are kept as written, in
// order and within bounds; those of other streams are not; a SAVP stream's
// payload types are read like an AVP one's; our own lines go out one each.
TEST(SDPPacketTest, CryptoAttributesOfTheAudioStream) {
  std::string offer =
      "v=0\r\no=bob 1 1 IN IP4 203.0.113.4\r\ns=-\r\nc=IN IP4 203.0.113.4\r\nt=0 0\r\n"
      "m=video 9078 RTP/SAVP 96\r\n"
      "a=crypto:9 AES_CM_128_HMAC_SHA1_80 inline:VIDEOKEY\r\n"
      "m=audio 7078 RTP/SAVP 0 8 101\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEYONE|2^31\r\n"
      "a=crypto:" +
      std::string(300, 'x') +
      "\r\n"
      "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:KEYTWO\r\n";
  // Twenty more short lines bring the usable ones to 22, enough to pass the limit of 16.
  for (int i = 0; i < 20; ++i) offer += "a=crypto:" + std::to_string(10 + i) + " X inline:Y\r\n";
  const SDPPacket p = Parsed(offer);
  EXPECT_EQ(p.Audio.Protocol, "RTP/SAVP");
  EXPECT_THAT(p.Audio.PayloadTypes, ElementsAre(0, 8, 101));
  // The 300-byte line is skipped without using up a place: keys 1 and 2 plus the first fourteen of
  // the short lines make 16. If it counted, only 15 would be left.
  ASSERT_EQ(p.Audio.Crypto.size(), 16u);
  EXPECT_EQ(p.Audio.Crypto[0], "1 AES_CM_128_HMAC_SHA1_80 inline:KEYONE|2^31");
  EXPECT_EQ(p.Audio.Crypto[1], "2 AES_CM_128_HMAC_SHA1_32 inline:KEYTWO");
  EXPECT_EQ(p.Audio.Crypto[2], "10 X inline:Y");

  SDPPacket local = LocalDescription();
  local.Audio.Protocol = "RTP/SAVP";
  // The second value carries a line break to show that crypto values are cleaned like other
  // fields: "B" and "a=x" end up joined on one line.
  local.Audio.Crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:A", "2 AES_CM_128_HMAC_SHA1_32 inline:B\r\na=x"};
  const std::string text = local.Marshall();
  EXPECT_NE(text.find("m=audio 12000 RTP/SAVP 0 8 101\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:A\r\n"
                      "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:Ba=x\r\n"),
            std::string::npos)
      << text;
}

// The audio stream sits between two others, so an answer has to place refused streams both before
// and after it. The last stream has "*" as its format, which is no number and has to be returned
// as written.
constexpr const char* kAudioVideoOffer =
    "v=0\n"
    "o=bob 3724 3725 IN IP4 203.0.113.4\n"
    "s=Talk\n"
    "c=IN IP4 203.0.113.4\n"
    "t=0 0\n"
    "m=video 9078 RTP/AVP 96 97\n"
    "a=rtpmap:96 H264/90000\n"
    "m=audio 7078 RTP/AVP 8 0 101\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "m=application 5060 UDP/BFCP *\n";

TEST(SDPPacketTest, MirrorStreamsAnswersEveryOfferedStream) {
  const SDPPacket offer = Parsed(kAudioVideoOffer);
  SDPPacket answer = LocalDescription();
  // Must precede Marshall, which consults the stored streams. It settles only the layout: the
  // audio line below keeps our own 0 8 101 and not the offer's 8 0 101, so choosing codecs is up
  // to the caller.
  answer.MirrorStreams(offer);
  const std::string body = answer.Marshall();
  // The refused video line keeps just 96 of its two formats. The sendrecv line, otherwise the end
  // of the text, has its CR LF here because another m= line follows, and the last refused line
  // goes without one instead.
  EXPECT_EQ(body,
            "\r\nv=0\r\no=k2v 1 1 IN IP4 192.168.1.20\r\ns=k2v\r\nc=IN IP4 192.168.1.20\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\n"
            "m=audio 12000 RTP/AVP 0 8 101\r\n"
            "a=rtpmap:0 PCMU/8000\r\n"
            "a=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n"
            "a=ptime:20\r\n"
            "a=fmtp:101 0-15\r\n"
            "a=sendrecv\r\n"
            "m=application 0 UDP/BFCP *");

  // Parsing the answer confirms what the offerer relies on: as many streams as offered, with audio
  // at the same index.
  const SDPPacket back = Parsed(body);
  ASSERT_EQ(back.Medias.size(), offer.Medias.size());
  EXPECT_EQ(back.Audio.MediaIndex, offer.Audio.MediaIndex);
  EXPECT_EQ(back.Medias[0].Port, 0);
  EXPECT_EQ(back.Medias[2].Port, 0);
  EXPECT_EQ(back.Audio.Port, 12000);
  EXPECT_EQ(back.Audio.Dir, Audio::Direction::SendRecv);

  // An audio section without a direction line keeps its line ending.
  answer.Audio.SendReceive = false;
  // Exactly one CR LF may stand between the fmtp line and the next m= line; a second one would put
  // an empty line inside the description.
  EXPECT_NE(answer.Marshall().find("a=fmtp:101 0-15\r\nm=application 0 UDP/BFCP *"), std::string::npos);

  // No audio offered: every stream refused.
  SDPPacket refusal = LocalDescription();
  // The offer is a temporary that is gone before Marshall runs. That works because the packet
  // holds the offer's streams by value in its own vector.
  refusal.MirrorStreams(Parsed("c=IN IP4 192.0.2.1\nm=video 9078 RTP/AVP 96\nm=text 9080 RTP/AVP 98\n"));
  EXPECT_TRUE(refusal.Marshall().ends_with("t=0 0\r\nm=video 0 RTP/AVP 96\r\nm=text 0 RTP/AVP 98"));

  // An offer without streams leaves the output as it was.
  SDPPacket plain = LocalDescription();
  plain.MirrorStreams(Parsed("v=0\n"));
  EXPECT_EQ(plain.Marshall(), LocalDescription().Marshall());
}

TEST(SDPPacketTest, PayloadTypeNames) {
  // The two special names match only in this exact upper-case spelling. The lower-case "pcma"
  // below is not turned into "alaw" but passes through as any other name.
  EXPECT_EQ(AudioTypeNameToS("PCMU"), "ulaw");
  EXPECT_EQ(AudioTypeNameToS("PCMA"), "alaw");
  EXPECT_EQ(AudioTypeNameToS("Telephone-Event"), "telephone-event");
  EXPECT_EQ(AudioTypeNameToS("pcma"), "pcma");

  // Besides the named types the rows probe the gaps and the edges of the range (1, 19, 27, 127,
  // 128, 255), which give "rtp" and the number. The types are held as int so that a failure
  // message prints a number; a uint8_t would be streamed as a character.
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

  // There are no rtpmap entries in this packet, so both names come from the static table: 18 is in
  // it, 96 is not and becomes "rtp96".
  SDPPacket p = SDPPacket::New();
  p.Audio.PayloadTypes = {18, 96};
  EXPECT_EQ(p.AudioTypesS(), "g729,rtp96");
}

}  // namespace
}  // namespace k2v::network_packet::sdp
