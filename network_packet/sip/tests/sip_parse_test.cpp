/*
 * Checks how SIP text on the wire turns into the public fields of a SIPPacket, from complete
 * messages down to single header values. Tests of whole messages go through Parsed or WithHeaders,
 * which build a packet with fixed endpoints and call Parse on it. Tests of one header's grammar
 * call a parse_ method on a packet made anew for each table row, or a free function such as
 * ExtractURI, so no row sees state from the one before. Table rows mostly stream their input into
 * the assertion, which is what identifies the failing row. The later tests cover the header/body
 * split, hostile bytes, address packing, request codes and registrar answers.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/tests/sip_test_messages.h"

namespace k2v::network_packet::sip {
namespace {

using testdata::Crlf;
using namespace std::string_literals;

// The two endpoints come from these constructor arguments and not from the message, and the
// String() expectations below depend on them. An address is packed with its first octet on top:
// 0xc000020a is the octets 192, 0, 2 and 10.
SIPPacket Parsed(std::string_view wire) {
  SIPPacket packet(0xc000020a, 5060, 0xc0000214, 5060);
  packet.Parse(wire);
  return packet;
}

// A message made of a start line and the given header lines, CR LF framed.
SIPPacket WithHeaders(std::string_view headers) {
  // The caller passes header lines without a final line feed, because one is added here. No empty
  // line follows, so these messages end inside the header section and also check that Parse works
  // without a separator. The copy into std::string is needed because a string_view cannot be
  // joined with +.
  return Parsed(Crlf("OPTIONS sip:a@192.0.2.1 SIP/2.0\n" + std::string(headers) + "\n"));
}

// Covers one complete request, including fields that must stay at their defaults, so a parser that
// begins to fill one of them shows up here.
TEST(SipParseMessage, InviteWithSdp) {
  const SIPPacket p = Parsed(Crlf(testdata::kInvite));
  EXPECT_FALSE(p.Response);
  EXPECT_EQ(p.PacketType, kRequestInvite);
  EXPECT_EQ(p.RequestMethod, "INVITE");
  EXPECT_EQ(p.RequestURI, "sip:bob@192.0.2.20:5060");
  EXPECT_EQ(p.RequestVersion, "SIP/2.0");
  EXPECT_EQ(p.FromPeer, "alice");
  EXPECT_EQ(p.FromPeerAddress, "atlanta.example.com");
  EXPECT_EQ(p.FromPeerDisplayName, "Alice Liddell");
  EXPECT_EQ(p.FromPeerTag, "1928301774");
  EXPECT_EQ(p.ToPeer, "bob");
  // An unquoted display name is everything before the '<', so the space in front of the bracket
  // belongs to it.
  EXPECT_EQ(p.ToPeerDisplayName, "Bob ");
  // A missing tag reads as an empty string; there is no separate flag for it.
  EXPECT_EQ(p.ToPeerTag, "");
  EXPECT_EQ(p.ContactPeer, "alice");
  EXPECT_EQ(p.ContactPeerAddress, "192.0.2.10:5060");
  EXPECT_EQ(p.ContactPort, 0);  // never filled from the wire
  EXPECT_EQ(p.CallId, "a84b4c76e66710@pc33.atlanta.example.com");
  EXPECT_EQ(p.CseqSequence, 314159u);
  EXPECT_EQ(p.CseqMethod, "INVITE");
  EXPECT_EQ(p.UserAgent, "Deskphone 4.2");
  EXPECT_EQ(p.ContentType, "application/sdp");
  ASSERT_EQ(p.Vias.size(), 1u);
  EXPECT_TRUE(p.RportTagPresent);
  EXPECT_EQ(p.Branch, "");  // a received Via's branch is not extracted
  // Keys of the Header map are in lower case, so lookups must use lower case too. The values stay
  // text, even for numeric headers.
  EXPECT_EQ(p.Header.at("max-forwards"), "70");
  EXPECT_EQ(p.Header.at("content-length"), "226");
  EXPECT_EQ(p.Payload.substr(0, 5), "v=0\r\n");
  // The ending is 12 bytes long, ten characters plus CR LF. Checking both the first and the last
  // line shows that the body was cut at neither end.
  EXPECT_EQ(p.Payload.substr(p.Payload.size() - 12), "a=sendrecv\r\n");
  EXPECT_EQ(p.SourcePort, 5060);
  // A request is summarised as its two endpoints, the method and the URI; a response shows its
  // code and reason text instead.
  EXPECT_EQ(p.String(), "192.0.2.10:5060 => 192.0.2.20:5060 (INVITE) sip:bob@192.0.2.20:5060");
}

TEST(SipParseMessage, ChallengesAndResponses) {
  const SIPPacket ok = Parsed(Crlf(testdata::kOk));
  EXPECT_TRUE(ok.Response);
  // PacketType serves both kinds of message: a response stores its status code, and a request a
  // code from a separate range, such as 1100 for REGISTER.
  EXPECT_EQ(ok.PacketType, 200);
  EXPECT_EQ(ok.ResponseText, "OK");
  EXPECT_EQ(ok.Server, "PBX 16.2");
  EXPECT_EQ(ok.ReceivedTag, "198.51.100.7");
  EXPECT_EQ(ok.Rport, 61234);
  EXPECT_EQ(ok.ToPeerTag, "as5e1c8f0b");
  EXPECT_EQ(ok.Payload, "");
  EXPECT_EQ(ok.String(), "192.0.2.10:5060 => 192.0.2.20:5060 (200 OK)");

  const SIPPacket challenge = Parsed(Crlf(testdata::kUnauthorized));
  EXPECT_EQ(challenge.PacketType, 401);
  // AuthProxy is what tells a proxy's challenge from a server's. Both kinds fill the same realm,
  // nonce and related fields.
  EXPECT_FALSE(challenge.AuthProxy);
  EXPECT_EQ(challenge.AuthRealm, "pbx.example.net");
  EXPECT_EQ(challenge.AuthNonce, "6c3e5e0b8d2f4a1c9b7e");
  EXPECT_EQ(challenge.AuthQOP, "auth");
  EXPECT_EQ(challenge.AuthOpaque, "5ccc069c403ebaf9");
  EXPECT_EQ(challenge.AuthAlgorithm, "MD5");

  const SIPPacket proxy = Parsed(Crlf(testdata::kProxyAuth));
  EXPECT_EQ(proxy.PacketType, 407);
  EXPECT_EQ(proxy.ResponseText, "Proxy Authentication Required");
  EXPECT_TRUE(proxy.AuthProxy);
  // The nonce itself ends in '=', so a parameter has to be split at its first '=' and the rest
  // kept whole.
  EXPECT_EQ(proxy.AuthNonce, "W3m1Yh7QmFh0ZXN0bm9uY2U=");
  EXPECT_EQ(proxy.AuthQOP, "");
}

TEST(SipParseMessage, CompactHeadersAreParsedAndStoredUnderTheirFullName) {
  const SIPPacket p = Parsed(Crlf(testdata::kNotify));
  EXPECT_EQ(p.PacketType, kRequestNotify);
  EXPECT_EQ(p.Vias.size(), 1u);
  EXPECT_EQ(p.FromPeerTag, "as1f2e3d4c");
  EXPECT_EQ(p.ToPeerAddress, "192.0.2.10:5060");
  EXPECT_EQ(p.CallId, "1b2c3d4e@pbx.example.net");
  EXPECT_EQ(p.Event, "message-summary");
  EXPECT_EQ(p.ContentType, "application/simple-message-summary");
  EXPECT_EQ(p.Header.at("content-type"), "application/simple-message-summary");
  // The one-letter key must not remain beside the full one, otherwise readers of the map would
  // have to look under both names.
  EXPECT_EQ(p.Header.count("c"), 0u);
  // The map and the list agree here only because the message has a single Via; with several, the
  // map holds the last one.
  EXPECT_EQ(p.Header.at("via"), p.Vias[0]);
  EXPECT_EQ(p.Header.at("event"), "message-summary");
  EXPECT_EQ(p.Header.at("subscription-state"), "active");
  EXPECT_EQ(p.SubscriptionState, "");  // only written, never parsed
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(p.Payload.rfind("Messages-Waiting: yes\r\n", 0), 0u);

  const SIPPacket m = WithHeaders("m: <sip:bob@192.0.2.9:5070>");
  EXPECT_EQ(m.Contact, "<sip:bob@192.0.2.9:5070>");
  EXPECT_EQ(m.ContactPeerAddress, "192.0.2.9:5070");
}

// Bare line feeds frame a message exactly like CR LF.
TEST(SipParseMessage, LineFeedFramingMatchesCrlf) {
  // Every fixture is parsed twice, as it stands and after Crlf, and the two packets are compared
  // field by field.
  for (std::string_view message : {testdata::kInvite, testdata::kOk, testdata::kNotify, testdata::kOptions}) {
    const SIPPacket lf = Parsed(message);
    const SIPPacket crlf = Parsed(Crlf(message));
    EXPECT_EQ(lf.PacketType, crlf.PacketType);
    EXPECT_EQ(lf.Header, crlf.Header);
    EXPECT_EQ(lf.Vias, crlf.Vias);
    EXPECT_EQ(lf.From, crlf.From);
    EXPECT_EQ(lf.CseqSequence, crlf.CseqSequence);
    EXPECT_EQ(lf.ResponseText, crlf.ResponseText);
    // Parse leaves the line ends of the body alone, so the line feed payload must be converted
    // before the two can be equal.
    EXPECT_EQ(Crlf(lf.Payload), crlf.Payload);
  }
}

// One start line and what it should yield. For a request, code stays 0 and text empty; for a
// response, method stays empty. An unknown method gives type 0 but is still kept as text, as the
// FOO row shows.
struct StartLineCase {
  const char* line;
  bool response;
  uint16_t type;
  uint16_t code;
  const char* text;
  const char* method;
};

// googletest finds this function by argument-dependent lookup when it prints a parameter. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const StartLineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class SipParseStartLine : public testing::TestWithParam<StartLineCase> {};

TEST_P(SipParseStartLine, Classifies) {
  const StartLineCase& c = GetParam();
  // The start line is followed by one header and an empty line, so each row also shows whether
  // header parsing goes on after a start line that was not recognised.
  const SIPPacket p = Parsed(std::string(c.line) + "\r\nCall-ID: x\r\n\r\n");
  EXPECT_EQ(p.Response, c.response);
  EXPECT_EQ(p.PacketType, c.type);
  EXPECT_EQ(p.ResponseCode, c.code);
  EXPECT_EQ(p.ResponseText, c.text);
  EXPECT_EQ(p.RequestMethod, c.method);
  EXPECT_EQ(p.CallId, "x");  // headers are read whatever the start line
}

// The space after the status code decides whether a line is a response: "SIP/2.0 200 " is one with
// empty text, while "SIP/2.0 200" is not. Runs of spaces before the code and before the text are
// skipped. A code that cannot be held, such as 99999 in 16 bits, becomes 0, yet the line still
// counts as a response and keeps its text. Methods are matched by case, so "invite" is stored as
// text with type 0, and a leading space leaves every start line field empty.
INSTANTIATE_TEST_SUITE_P(
    Lines, SipParseStartLine,
    testing::Values(StartLineCase{"SIP/2.0 200 OK", true, 200, 200, "OK", ""},
                    StartLineCase{"SIP/2.0 486 Busy Here", true, 486, 486, "Busy Here", ""},
                    StartLineCase{"SIP/2.0  180   Ringing now", true, 180, 180, "Ringing now", ""},
                    StartLineCase{"SIP/2.0 200 ", true, 200, 200, "", ""},
                    StartLineCase{"SIP/2.0 200", false, 0, 0, "", ""},
                    StartLineCase{"SIP/2.0 99999 Big", true, 0, 0, "Big", ""},
                    StartLineCase{"SIP/2.0 1000000000000000000000000000000000000000 X", true, 0, 0, "X", ""},
                    StartLineCase{"SIP/2.0 -1 X", true, 0, 0, "X", ""},
                    StartLineCase{"INVITE sip:bob@192.0.2.1 SIP/2.0", false, kRequestInvite, 0, "", "INVITE"},
                    StartLineCase{"BYE sip:bob@192.0.2.1 SIP/2.0", false, kRequestBye, 0, "", "BYE"},
                    StartLineCase{"MESSAGE sip:bob@192.0.2.1 SIP/2.0", false, kRequestMessage, 0, "",
                                  "MESSAGE"},
                    StartLineCase{"UPDATE sip:bob@192.0.2.1 SIP/2.0", false, kRequestUpdate, 0, "", "UPDATE"},
                    StartLineCase{"FOO sip:bob@192.0.2.1 SIP/2.0", false, 0, 0, "", "FOO"},
                    StartLineCase{"invite sip:bob@192.0.2.1 SIP/2.0", false, 0, 0, "", "invite"},
                    StartLineCase{" INVITE sip:bob SIP/2.0", false, 0, 0, "", ""},
                    StartLineCase{"", false, 0, 0, "", ""}));

TEST(SipParseHeaders, LaterLinesReplaceStoredValuesAndParsersRunPerLine) {
  // The three Via lines differ on purpose: the first has received and a valued rport, the second,
  // in compact form, a bare rport, and the third neither. That shows which fields each line
  // overwrites.
  const SIPPacket p = WithHeaders(
      "Call-ID: first\n"
      "Via: SIP/2.0/UDP 10.0.0.1;branch=a;received=192.0.2.4;rport=5070\n"
      "v: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK1\n"
      "Via: SIP/2.0/UDP 10.0.0.3;branch=c\n"
      "Record-Route: <sip:p1;lr>\n"
      "Record-Route: <sip:p2;lr>\n"
      "call-id: second");
  EXPECT_EQ(p.CallId, "second");
  EXPECT_EQ(p.Header.at("call-id"), "second");
  // Each Via line is appended to Vias in order, although the map keeps only the last value for a
  // name.
  ASSERT_EQ(p.Vias.size(), 3u);
  EXPECT_EQ(p.Vias[1], "SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK1");
  EXPECT_EQ(p.Header.at("via"), "SIP/2.0/UDP 10.0.0.3;branch=c");
  EXPECT_EQ(p.Header.count("v"), 0u);  // stored as "via", then replaced by the last Via line
  // The last Via carrying a parameter wins; one without leaves it alone.
  EXPECT_TRUE(p.RportTagPresent);
  // The bare rport of the second Via replaces the 5070 of the first with an empty tag and port 0.
  // The third has no rport, so that result stands.
  EXPECT_EQ(p.RportTag, "");
  EXPECT_EQ(p.Rport, 0);
  EXPECT_TRUE(p.ReceivedTagPresent);
  // Only the first Via carries received, and the later two do not clear it.
  EXPECT_EQ(p.ReceivedTag, "192.0.2.4");
  EXPECT_EQ(p.Routes, (std::vector<std::string>{"<sip:p1;lr>", "<sip:p2;lr>"}));
}

TEST(SipParseHeaders, MalformedLinesAreSkippedOrStoredAsTheyStand) {
  // Names are lower-cased but not trimmed, while values are trimmed. "Via " with a space before
  // the colon therefore becomes the key "via ", which reaches no Via parser. A line without a
  // colon is dropped, and an indented line becomes a header of its own and is not joined to the
  // line above.
  const SIPPacket p = WithHeaders(
      "Via : SIP/2.0/UDP 10.0.0.9\n"
      "no colon here\n"
      "   continuation: folded\n"
      "Subject:\n"
      "CSeq: 12\n"
      "X-Empty:   \t ");
  EXPECT_TRUE(p.Vias.empty());
  EXPECT_EQ(p.Header.at("via "), "SIP/2.0/UDP 10.0.0.9");
  EXPECT_EQ(p.Header.at("   continuation"), "folded");
  EXPECT_EQ(p.Header.at("subject"), "");
  EXPECT_EQ(p.Header.at("x-empty"), "");
  // The raw text is stored even when it cannot be split. Without a space there is no method, and
  // the number is then not taken either, so the sequence stays 0.
  EXPECT_EQ(p.Cseq, "12");
  EXPECT_EQ(p.CseqSequence, 0u);
  EXPECT_EQ(p.CseqMethod, "");
}

TEST(SipParseHeaders, Cseq) {
  // The value is split at the first space, so a second space ends up in the method, as in "
  // INVITE". The number must be plain digits that fit 64 bits: 18446744073709551615 is the largest
  // accepted, one more gives 0, and so does a leading '+'. The method is kept when the number
  // fails.
  struct Case {
    const char* value;
    uint64_t sequence;
    const char* method;
  } cases[] = {
      {"12 INVITE", 12, "INVITE"},
      {"12  INVITE", 12, " INVITE"},
      {"18446744073709551615 BYE", 18446744073709551615ull, "BYE"},
      {"18446744073709551616 BYE", 0, "BYE"},
      {"1000000000000000000000000000000000000000 ACK", 0, "ACK"},
      {"+5 ACK", 0, "ACK"},
      {"12", 0, ""},
  };
  for (const Case& c : cases) {
    SIPPacket p;
    p.parse_cseq(c.value);
    EXPECT_EQ(p.Cseq, c.value);
    EXPECT_EQ(p.CseqSequence, c.sequence) << c.value;
    EXPECT_EQ(p.CseqMethod, c.method) << c.value;
  }
}

TEST(SipParseHeaders, PeersOfFromAndTo) {
  // A value and its expected parts. The peer runs up to the last '@' and the address starts after
  // the first, so "a@b@c" gives "a@b" and "b@c". The address keeps its port but drops URI
  // parameters. The tag is read only from parameters outside the angle brackets and outside
  // quotes; its name and the URI scheme are matched without regard to case. Quotes and their
  // escapes are removed from a display name. A tel URI gives no peer and no address.
  struct Case {
    const char* value;
    const char* peer;
    const char* address;
    const char* display;
    const char* tag;
  } cases[] = {
      {"\"Bob\" <sip:bob@192.0.2.7>;tag=abc", "bob", "192.0.2.7", "Bob", "abc"},
      {"Alice <sip:alice@10.0.0.1:5062;transport=udp>;tag=x1", "alice", "10.0.0.1:5062", "Alice ", "x1"},
      {"<sip:192.0.2.5>", "", "192.0.2.5", "", ""},
      {"sip:carol@example.com;tag=9", "carol", "example.com", "", "9"},
      {"\"A <b>\" <sip:a@h>", "a", "h", "A <b>", ""},
      {"<sip:a@b@c>", "a@b", "b@c", "", ""},
      {"<sips:dave@192.0.2.1>;tag=1", "dave", "192.0.2.1", "", "1"},
      {"<tel:+15551234>", "", "", "", ""},
      {"", "", "", "", ""},
      // Display names holding specials, parameters after '>'.
      {"\"Bob \\\"B\\\" <x>\" <sip:bob@10.0.0.5:5062;transport=udp>;+sip.instance=\"<urn:uuid:1>\";tag=t9",
       "bob", "10.0.0.5:5062", "Bob \"B\" <x>", "t9"},
      {"\"Doe, John; Jr\" <sips:john@example.com>;x=\"a;tag=no\";TAG=a1", "john", "example.com",
       "Doe, John; Jr", "a1"},
      {"\"tag=fake\" <sip:x@h>", "x", "h", "tag=fake", ""},
      {"<sip:a@h;tag=in-uri>", "a", "h", "", ""},  // a URI parameter, not the dialog's tag
      {"\"Unterminated <sip:u@h>;tag=z", "u", "h", "Unterminated ", "z"},
      {"SIP:Carol@Example.com", "Carol", "Example.com", "", ""},
      {"  <sip:pad@h> ;tag = p ", "pad", "h", "", "p"},
  };
  for (const Case& c : cases) {
    SIPPacket p;
    p.parse_to(c.value);
    EXPECT_EQ(p.To, c.value);
    EXPECT_EQ(p.ToPeer, c.peer) << c.value;
    EXPECT_EQ(p.ToPeerAddress, c.address) << c.value;
    EXPECT_EQ(p.ToPeerDisplayName, c.display) << c.value;
    EXPECT_EQ(p.ToPeerTag, c.tag) << c.value;
    // The free functions must agree with the fields that parse_to fills, so each row is checked
    // through both routes.
    const PeerParts parts = ExtractPeer(c.value);
    EXPECT_EQ(parts.Peer, c.peer);
    EXPECT_EQ(parts.Address, c.address);
    EXPECT_EQ(parts.DisplayName, c.display);
    EXPECT_EQ(ExtractTag(c.value), c.tag);
  }
}

TEST(SipParseHeaders, CompactFormsAreStoredUnderTheirFullNames) {
  // The full name is expected in lower case because it is compared with a key of the Header map.
  const struct {
    char letter;
    const char* name;
  } forms[] = {{'i', "call-id"},
               {'m', "contact"},
               {'e', "content-encoding"},
               {'l', "content-length"},
               {'c', "content-type"},
               {'f', "from"},
               {'s', "subject"},
               {'k', "supported"},
               {'t', "to"},
               {'v', "via"},
               {'o', "event"},
               {'r', "refer-to"},
               {'u', "allow-events"},
               {'x', "session-expires"}};
  for (const auto& form : forms) {
    // Runs each letter in lower and then upper case. The cast is required because the arithmetic
    // yields an int, and the braced list needs elements of one type.
    for (const char letter : {form.letter, static_cast<char>(form.letter - 'a' + 'A')}) {
      const SIPPacket p = WithHeaders(std::string(1, letter) + ": 1800");
      const auto found = p.Header.find(form.name);
      // This has to be an ASSERT, since the next line dereferences the iterator.
      ASSERT_NE(found, p.Header.end()) << letter;
      EXPECT_EQ(found->second, "1800");
      // The lower-case letter is the right key to look for in both rounds, because map keys are
      // lower-cased.
      EXPECT_EQ(p.Header.count(std::string(1, form.letter)), 0u);
      EXPECT_EQ(FullHeaderName(std::string(1, form.letter)), form.name);
      // Every compact form with a parser reaches the same parser as its full name.
      EXPECT_EQ(SIPPacket::FindHeaderParser(std::string(1, form.letter)),
                SIPPacket::FindHeaderParser(form.name))
          << form.letter;
    }
  }
  // Shows that compact names also fill the parsed fields, beyond being stored under the full name
  // in the map.
  const SIPPacket p = WithHeaders("k: timer, 100rel\nx: 90;refresher=uas\nc: application/sdp");
  EXPECT_EQ(p.Supported, "timer, 100rel");
  EXPECT_EQ(p.SessionExpires, 90u);
  EXPECT_EQ(p.SessionRefresher, "uas");
  EXPECT_TRUE(p.IsSdp());
  // A name that is already full, or a letter with no long form, comes back unchanged.
  EXPECT_EQ(FullHeaderName("via"), "via");
  EXPECT_EQ(FullHeaderName("z"), "z");
}

TEST(SipParseHeaders, CommaJoinedValuesSplitLikeSeparateLines) {
  // The reference packet has one value per line, some with commas inside quotes or angle brackets,
  // which must not split a value.
  const SIPPacket lines = WithHeaders(
      "Via: SIP/2.0/UDP 10.0.0.1;branch=a\n"
      "Via: SIP/2.0/UDP 10.0.0.2;branch=b;received=192.0.2.4;rport=5070\n"
      "Via: SIP/2.0/UDP [2001:db8::1]:5060;branch=c\n"
      "Record-Route: <sip:p1;lr>\n"
      "Record-Route: \"Proxy, two\" <sip:p2;lr;x=\"a,b\">\n"
      "Record-Route: <sip:p3,x;lr>");
  // The same values joined by commas. The space before a comma is trimmed, and the empty item
  // between ",," is dropped, so both lists should equal those of the reference packet.
  const SIPPacket joined = WithHeaders(
      "Via: SIP/2.0/UDP 10.0.0.1;branch=a ,SIP/2.0/UDP 10.0.0.2;branch=b;received=192.0.2.4;rport=5070\n"
      "v: SIP/2.0/UDP [2001:db8::1]:5060;branch=c\n"
      "Record-Route: <sip:p1;lr>, \"Proxy, two\" <sip:p2;lr;x=\"a,b\">,,<sip:p3,x;lr>");
  ASSERT_EQ(lines.Vias.size(), 3u);
  EXPECT_EQ(joined.Vias, lines.Vias);
  // Each joined Via is parsed as if it had its own line: the second value sets 5070, and the third
  // has no rport to replace it.
  EXPECT_EQ(joined.Rport, 5070);
  EXPECT_EQ(joined.ReceivedTag, "192.0.2.4");
  EXPECT_EQ(joined.Routes, lines.Routes);
  EXPECT_EQ(joined.Routes, (std::vector<std::string>{"<sip:p1;lr>", "\"Proxy, two\" <sip:p2;lr;x=\"a,b\">",
                                                     "<sip:p3,x;lr>"}));
  // The whole bracketed part is the URI, including the quoted comma in its parameter.
  EXPECT_EQ(ExtractURI(joined.Routes[1]), "sip:p2;lr;x=\"a,b\"");

  // A very long list: the first 64 values, nothing read past them.
  std::string many = "Via: ";
  // Builds 5000 values, h0 to h4999, far above the limit on how many values are split out of one
  // line.
  for (int i = 0; i < 5000; ++i) many += "SIP/2.0/UDP h" + std::to_string(i) + ",";
  const SIPPacket capped = WithHeaders(many + "\nRecord-Route: " + std::string(3000, ','));
  // Counting from h0, the 64 values kept end at h63. The size is asserted first because back() on
  // an empty vector is undefined.
  ASSERT_EQ(capped.Vias.size(), 64u);
  EXPECT_EQ(capped.Vias.back(), "SIP/2.0/UDP h63");
  EXPECT_EQ(capped.Routes, std::vector<std::string>{std::string(3000, ',')});  // no value at all: kept as is
  // An unterminated quote or '<' keeps the rest of the line in one value.
  EXPECT_EQ(WithHeaders("Record-Route: <sip:a>, \"b, <sip:c>").Routes,
            (std::vector<std::string>{"<sip:a>", "\"b, <sip:c>"}));
  // The bracket opened before the first address has not closed when the comma comes, so that comma
  // counts as part of the URI.
  EXPECT_EQ(WithHeaders("Record-Route: <sip:a, <sip:c>").Routes, std::vector<std::string>{"<sip:a, <sip:c>"});
}

TEST(SipParseHeaders, ExtractUri) {
  // Inside angle brackets the URI keeps its parameters; a bare URI ends at the first ';', since
  // what follows belongs to the header. Quoted names are skipped with their escapes, so in the row
  // with an escaped backslash the next quote really closes the name. If a quote is never closed
  // the '<' is still found, and a '<' that is never closed runs to the end of the value. A quoted
  // name alone gives an empty result.
  const struct {
    const char* value;
    const char* uri;
  } cases[] = {
      {"\"Bob \\\"B\\\" <x>\" "
       "<sip:bob@10.0.0.5:5062;transport=udp>;+sip.instance=\"<urn:uuid:1>\";expires=3600",
       "sip:bob@10.0.0.5:5062;transport=udp"},
      {"<sip:p1.example.com;lr>", "sip:p1.example.com;lr"},
      {"Bob <sips:bob@example.com>;tag=1", "sips:bob@example.com"},
      {"<tel:+15551234;phone-context=example.com>", "tel:+15551234;phone-context=example.com"},
      {"sip:carol@example.com;tag=9", "sip:carol@example.com"},
      {"  tel:+15551234  ", "tel:+15551234"},
      {"\"Doe, John; Jr\" < sip:john@h >;expires=0", "sip:john@h"},
      {"\"a\\\\\" <sip:after-escaped-backslash@h>", "sip:after-escaped-backslash@h"},
      {"\"unterminated <sip:u@h>", "sip:u@h"},
      {"<sip:open@h;lr", "sip:open@h;lr"},
      {"\"Only a name\"", ""},
      {"*", "*"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractURI(c.value), c.uri) << c.value;
}

// Contact keeps the complete header text, while the URI, peer and address come from its first
// value only.
TEST(SipParseHeaders, ContactUriIsTheFirstValue) {
  const struct {
    const char* value;
    const char* uri;
    const char* peer;
    const char* address;
  } cases[] = {
      {"<sip:alice@192.0.2.10:5060;transport=udp>;expires=300, <sip:alice@10.0.0.1>",
       "sip:alice@192.0.2.10:5060;transport=udp", "alice", "192.0.2.10:5060"},
      {"\"Bob \\\"B\\\" <x>\" "
       "<sip:bob@10.0.0.5:5062;transport=udp>;+sip.instance=\"<urn:uuid:1>\";expires=3600",
       "sip:bob@10.0.0.5:5062;transport=udp", "bob", "10.0.0.5:5062"},
      {"\"Doe, John\" <sips:john@192.0.2.7>", "sips:john@192.0.2.7", "john", "192.0.2.7"},
      {"sip:gw@198.51.100.1:5080;expires=60", "sip:gw@198.51.100.1:5080", "gw", "198.51.100.1:5080"},
      {"*", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const SIPPacket p = WithHeaders(std::string("m: ") + c.value);
    EXPECT_EQ(p.Contact, c.value);
    // For "*" the field is empty, although ExtractURI itself returns "*" for the same text. Code
    // that must recognise the wildcard has to look at Contact.
    EXPECT_EQ(p.ContactURI, c.uri) << c.value;
    EXPECT_EQ(p.ContactPeer, c.peer) << c.value;
    EXPECT_EQ(p.ContactPeerAddress, c.address) << c.value;
  }
}

TEST(SipParseHeaders, ContentTypeOfSdp) {
  // Only the media type before the ';' counts. It is trimmed and compared whole without regard to
  // case, so "application/sdpx" fails, and so does a space inside the type.
  const struct {
    const char* value;
    bool sdp;
  } cases[] = {
      {"application/sdp", true},
      {"Application/SDP", true},
      {"application/sdp; charset=utf-8", true},
      {" application/sdp ;", true},
      {"application/sdpx", false},
      {"application/pidf+xml", false},
      {"multipart/mixed;boundary=x", false},
      {"", false},
      {"application/ sdp", false},
  };
  for (const auto& c : cases) {
    SIPPacket p;
    p.parse_content_type(c.value);
    EXPECT_EQ(p.IsSdp(), c.sdp) << c.value;
  }
}

TEST(SipParseHeaders, OptionTagsAndSessionTimers) {
  // Supported appears three times, once in compact form and once empty, and Allow twice, to show
  // how repeated option lists are merged.
  const SIPPacket p = WithHeaders(
      "Require: timer\n"
      "Supported: replaces, 100rel\n"
      "k: Timer\n"
      "Supported:\n"
      "Unsupported: foo\n"
      "Allow: INVITE, ACK\n"
      "Allow: BYE\n"
      "Session-Expires: 1800;refresher=uac\n"
      "Min-SE: 90");
  EXPECT_EQ(p.Require, "timer");
  // Values are joined with ", " in the order they arrive and keep their case. The empty Supported
  // line adds neither text nor a separator.
  EXPECT_EQ(p.Supported, "replaces, 100rel, Timer");
  EXPECT_EQ(p.Unsupported, "foo");
  EXPECT_EQ(p.Allow, "INVITE, ACK, BYE");
  EXPECT_EQ(p.SessionExpires, 1800u);
  EXPECT_EQ(p.SessionRefresher, "uac");
  EXPECT_EQ(p.MinSE, 90u);
  // The stored text is "Timer", so this passes only because tags are compared without regard to
  // case.
  EXPECT_TRUE(HasOptionTag(p.Supported, "timer"));
  EXPECT_TRUE(HasOptionTag(p.Supported, "100REL"));

  // List items and the tag sought are both trimmed, and an item must match as a whole, so "timers"
  // does not contain "timer". An empty tag is not found, not even among the empty items of ",,".
  const struct {
    const char* list;
    const char* tag;
    bool found;
  } tags[] = {
      {"timer", "timer", true},   {" replaces ,\ttimer ", "TIMER", true},
      {"timers", "timer", false}, {"100rel,timer", " timer ", true},
      {"", "timer", false},       {"timer", "", false},
      {",,", "", false},
  };
  for (const auto& c : tags) EXPECT_EQ(HasOptionTag(c.list, c.tag), c.found) << c.list << " / " << c.tag;

  // The seconds and the refresher are read independently, so "abc;refresher=uac" gives 0 and
  // "uac". A refresher is stored in lower case, and "both" leaves the field empty. 4294967296 is
  // one more than 32 bits can hold and gives 0. A refresher inside another parameter's quoted
  // value is not used.
  const struct {
    const char* value;
    uint32_t seconds;
    const char* refresher;
  } timers[] = {
      {"1800;refresher=uac", 1800, "uac"},    {"1800 ; Refresher = UAS", 1800, "uas"}, {"90", 90, ""},
      {"1800;refresher=both", 1800, ""},      {"abc;refresher=uac", 0, "uac"},         {"4294967296", 0, ""},
      {"600;x=\"a;refresher=uac\"", 600, ""},
  };
  for (const auto& c : timers) {
    SIPPacket t;
    // Seeded so that rows without a usable refresher prove that parsing clears the old value; on
    // an untouched packet the field would be empty anyway.
    t.SessionRefresher = "stale";
    t.parse_session_expires(c.value);
    EXPECT_EQ(t.SessionExpires, c.seconds) << c.value;
    EXPECT_EQ(t.SessionRefresher, c.refresher) << c.value;
  }
  SIPPacket m;
  // The number ends at the ';', the space before it is ignored, and so is the unknown parameter.
  m.parse_min_se("120 ;x=1");
  EXPECT_EQ(m.MinSE, 120u);
}

TEST(SipParseHeaders, ViaParameters) {
  // Found is needed because a bare rport and a missing one both have an empty Value; these three
  // checks separate the two.
  EXPECT_EQ(ExtractRportTag("SIP/2.0/UDP h;rport;branch=1").Found, true);
  EXPECT_EQ(ExtractRportTag("SIP/2.0/UDP h;rport;branch=1").Value, "");
  EXPECT_EQ(ExtractRportTag("SIP/2.0/UDP h;branch=1").Found, false);
  EXPECT_EQ(ExtractReceivedTag("SIP/2.0/UDP h;received=192.0.2.4;rport=5070").Value, "192.0.2.4");

  // The tag text is kept whenever rport has a value, but the port is set only if the whole text is
  // a number up to 65535. So 65536 and "50x" keep their text and leave Rport at 0.
  struct Case {
    const char* via;
    bool rport_present;
    const char* rport_tag;
    uint16_t rport;
  } cases[] = {
      {"SIP/2.0/UDP h;rport=5070", true, "5070", 5070},
      {"SIP/2.0/UDP h;rport=65536", true, "65536", 0},
      {"SIP/2.0/UDP h;rport=50x", true, "50x", 0},
      {"SIP/2.0/UDP h;rport=1000000000000000000000000000000000000000", true,
       "1000000000000000000000000000000000000000", 0},
      {"SIP/2.0/UDP h;branch=z9hG4bK1", false, "", 0},
  };
  for (const Case& c : cases) {
    SIPPacket p;
    p.parse_via(c.via);
    EXPECT_EQ(p.RportTagPresent, c.rport_present) << c.via;
    EXPECT_EQ(p.RportTag, c.rport_tag) << c.via;
    EXPECT_EQ(p.Rport, c.rport) << c.via;
  }
}

TEST(SipParseHeaders, RetryAfter) {
  // The comment is stored without its parentheses, and spaces around the number are ignored. A
  // number too large for 64 bits gives 0 seconds, while its comment is still read.
  struct Case {
    const char* value;
    uint64_t seconds;
    uint64_t duration;
    const char* comment;
  } cases[] = {
      {"120;duration=3600", 120, 3600, ""},
      {"30 (busy)", 30, 0, "busy"},
      {"30", 30, 0, ""},
      {" 7200 ", 7200, 0, ""},
      {"18 (in a meeting) ;duration=60", 18, 0, "in a meeting"},
      {"5;duration=1 7 (x)", 7, 0, "x"},
      {"99999999999999999999999 (x)", 0, 0, "x"},
  };
  for (const Case& c : cases) {
    SIPPacket p;
    p.parse_retry_after(c.value);
    EXPECT_EQ(p.RetryAfterSeconds, c.seconds) << c.value;
    EXPECT_EQ(p.RetryAfterDuration, c.duration) << c.value;
    EXPECT_EQ(p.RetryAfterComment, c.comment) << c.value;
  }
}

TEST(SipParseHeaders, AutoAnswerIndications) {
  // One INVITE carries several auto-answer hints at once, and each must set its own flags without
  // disturbing the others.
  const SIPPacket p = Parsed(Crlf(testdata::kAutoAnswerInvite));
  EXPECT_TRUE(p.AnswerModePresent);
  EXPECT_TRUE(p.AnswerModeAutomatic);
  EXPECT_TRUE(p.AnswerModeRequire);
  EXPECT_TRUE(p.AlertInfoPresent);
  EXPECT_EQ(p.AlertInfoUrn, "http://www.notused.com");
  EXPECT_EQ(p.AlertInfoInfo, "alert-autoanswer");
  EXPECT_TRUE(p.AlertInfoAutoanswer);
  EXPECT_TRUE(p.CallInfoPresent);
  EXPECT_EQ(p.CallInfoUrn, "sip:203.0.113.5");
  EXPECT_TRUE(p.CallInfoAutoanswer);
  EXPECT_EQ(p.RetryAfterSeconds, 120u);
  EXPECT_EQ(p.RetryAfterDuration, 3600u);

  // The value is compared as a whole, ignoring case but not spaces. "auto; require" is therefore
  // automatic but not required, and "auto " with a trailing space is not recognised at all.
  struct ModeCase {
    const char* value;
    bool present, automatic, require;
  } modes[] = {
      {"Auto;require", true, true, true}, {"auto; require", true, true, false},
      {"Manual", true, false, false},     {"manual;REQUIRE", true, false, true},
      {"none", false, false, false},      {"auto ", false, false, false},
  };
  for (const ModeCase& c : modes) {
    SIPPacket m;
    m.parse_answer_mode(c.value);
    EXPECT_EQ(m.AnswerModePresent, c.present) << c.value;
    EXPECT_EQ(m.AnswerModeAutomatic, c.automatic) << c.value;
    EXPECT_EQ(m.AnswerModeRequire, c.require) << c.value;
  }

  // The info text keeps its case, but the auto-answer check ignores case and needs the whole word,
  // so "alert-autoanswer-not" does not count. The info part is found even with no URI before it.
  struct AlertCase {
    const char* value;
    const char* urn;
    const char* info;
    bool autoanswer;
  } alerts[] = {
      {"<http://x/y>;info=Alert-AutoAnswer", "http://x/y", "Alert-AutoAnswer", true},
      {"<urn:alert:service:normal>", "urn:alert:service:normal", "", false},
      {"info=alert-autoanswer-not", "", "alert-autoanswer-not", false},
      {"<>;info=", "", "", false},
  };
  for (const AlertCase& c : alerts) {
    SIPPacket a;
    a.parse_alert_info(c.value);
    // The header counts as present once it was parsed, even when both the URI and the info are
    // empty.
    EXPECT_TRUE(a.AlertInfoPresent);
    EXPECT_EQ(a.AlertInfoUrn, c.urn) << c.value;
    EXPECT_EQ(a.AlertInfoInfo, c.info) << c.value;
    EXPECT_EQ(a.AlertInfoAutoanswer, c.autoanswer) << c.value;
  }

  // Only the exact text "0" means answering at once; "00" and an empty value do not. A first
  // answer-after with another value does not stop a later "0" from counting.
  struct CallInfoCase {
    const char* value;
    bool autoanswer;
  } infos[] = {{"<sip:x>;answer-after=0", true},
               {"<sip:x>;answer-after=00", false},
               {"<sip:x>;answer-after=5", false},
               {"<sip:x>;answer-after=", false},
               {"answer-after=x;answer-after=0", true}};
  for (const CallInfoCase& c : infos) {
    SIPPacket i;
    i.parse_call_info(c.value);
    EXPECT_TRUE(i.CallInfoPresent);
    EXPECT_EQ(i.CallInfoAutoanswer, c.autoanswer) << c.value;
  }
  // No answer-after at all leaves an earlier result in place.
  SIPPacket twice;
  twice.parse_call_info("<sip:x>;answer-after=0");
  twice.parse_call_info("<sip:y>");
  EXPECT_TRUE(twice.CallInfoAutoanswer);
  // The second call does replace the URI, so the URI and the flag can come from different header
  // lines.
  EXPECT_EQ(twice.CallInfoUrn, "sip:y");
}

TEST(SipParseBody, SeparatorAndPayload) {
  // The headers end at the first empty line, so a body may itself contain CR LF CR LF. With no
  // empty line everything is header text and the payload is empty. In the mixed row the header
  // section reaches past the bare line feeds to the CR LF pair, so the second Call-ID replaces "a"
  // with "b". Extra CRs at the end of a value are trimmed.
  struct Case {
    std::string wire;
    const char* payload;
    const char* call_id;
  } cases[] = {
      {"SIP/2.0 200 OK\r\nCall-ID: a\r\nContent-Length: 0", "", "a"},
      {"SIP/2.0 200 OK\r\nCall-ID: a\r\n\r\n", "", "a"},
      {"SIP/2.0 200 OK\r\nCall-ID: a\r\n\r\nx\r\n\r\ny", "x\r\n\r\ny", "a"},
      {"SIP/2.0 200 OK\nCall-ID: a\n\nbody\n", "body\n", "a"},
      // A CR LF separator anywhere wins over an earlier bare-LF one.
      {"SIP/2.0 200 OK\nCall-ID: a\n\nCall-ID: b\r\n\r\nz", "z", "b"},
      {"SIP/2.0 200 OK\r\nCall-ID: a\r\r\r\n\r\n", "", "a"},
  };
  for (const Case& c : cases) {
    const SIPPacket p = Parsed(c.wire);
    EXPECT_EQ(p.Payload, c.payload);
    EXPECT_EQ(p.CallId, c.call_id);
  }
}

// Hostile input: nothing may crash, hang or read outside the bytes given
// (the sanitizers watch), and what is readable is still read.
TEST(SipParseBody, HostileInputs) {
  const std::string long_value(1500, 'A');
  // Forty digits overflow even a 64-bit integer, so one string exercises the range check of every
  // numeric field.
  const std::string digits(40, '9');
  // The order matters, because entries 9 and 11 are picked by index below; add new inputs at the
  // end. Entry 9 needs the s suffix, since a plain literal converted to std::string would stop at
  // its first zero byte.
  const std::vector<std::string> inputs = {
      "",
      "INVITE sip:a@b SIP/2.0",
      "\r\n\r\n",
      "\n",
      ":",
      "Via: " + long_value,
      "SIP/2.0 200 OK\r\nFrom: " + std::string(1500, '<') + "\r\n",
      "SIP/2.0 200 OK\r\nTo: \"" + std::string(1500, '"') + "\r\n",
      "SIP/2.0 200 OK\r\nVia: " + std::string(700, '@') + "sip:" + std::string(700, '@') + "\r\n",
      "SIP/2.0 200 OK\r\nCall-ID: a\0b\r\nTo: <sip:\0@\0>\r\n\r\n\0"s,
      "SIP/2.0 200 OK\r\nFrom: \xff\xfe<sip:\xc3\x28@\xe2\x82>;tag=\x80\r\n\r\n",
      "SIP/2.0 " + digits + " X\r\nCSeq: " + digits + " INVITE\r\nVia: x;rport=" + digits +
          "\r\nRetry-After: " + digits + ";duration=" + digits + "\r\n",
      "SIP/2.0 200 OK\r\nCSeq:\r\nCSeq: 7\r\nFrom:\r\nVia:\r\nWWW-Authenticate:\r\nAnswer-Mode:\r\n",
      "SIP/2.0 200 OK\r\nCall-ID: a\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    SIPPacket p;
    p.Parse(input);
    // Writing the packet out again sends the odd values through the serialiser too. A
    // Content-Length line is expected for each input, the empty one included.
    const std::string wire = p.Marshall();
    EXPECT_NE(wire.find("Content-Length: "), std::string::npos);
  }
  const SIPPacket nul = Parsed(inputs[9]);
  // Zero bytes are ordinary data: they must not end the call id, the user part or the payload
  // early.
  EXPECT_EQ(nul.CallId, "a\0b"s);
  EXPECT_EQ(nul.ToPeer, "\0"s);
  EXPECT_EQ(nul.Payload, "\0"s);
  const SIPPacket big = Parsed(inputs[11]);
  EXPECT_TRUE(big.Response);
  // The oversized status code and sequence number become 0, while the parts around them, such as
  // the CSeq method, are still read.
  EXPECT_EQ(big.ResponseCode, 0);
  EXPECT_EQ(big.CseqSequence, 0u);
  EXPECT_EQ(big.CseqMethod, "INVITE");
  EXPECT_EQ(big.RetryAfterSeconds, 0u);
  EXPECT_EQ(big.Vias.size(), 1u);
}

TEST(SipAddress, PackAndFormat) {
  // Text and its packed form. Octets above 255 are capped, so 300 becomes 0xff; a part that is not
  // a number, or is missing, becomes 0. Text is split into at most four parts, so the last part of
  // "1.2.3.4.5" is "4.5", which is no number and gives 0. A leading space spoils the first octet
  // in the same way.
  struct Case {
    const char* text;
    uint32_t packed;
  } cases[] = {
      {"192.0.2.10", 0xc000020a},
      {"255.255.255.255", 0xffffffff},
      {"10.0.0", 0x0a000000},
      {"300.1.2.3", 0xff010203},
      {"a.1.2.3", 0x00010203},
      {"1.2.3.4.5", 0x01020300},
      {"", 0},
      {"1.2.3.99999999999999999999", 0x010203ff},
      {" 1.2.3.4", 0x00020304},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToAddress(c.text), c.packed) << c.text;
  EXPECT_EQ(AddressToString(0xc000020a), "192.0.2.10");
  EXPECT_EQ(AddressToString(0), "0.0.0.0");
  // The ports are arbitrary here; only the conversion of the stored addresses back to text is
  // checked.
  const SIPPacket p(0x7f000001, 1, 0xffffffff, 2);
  EXPECT_EQ(p.SourceIP(), "127.0.0.1");
  EXPECT_EQ(p.DestinationIP(), "255.255.255.255");
}

TEST(SipRequestTypes, CodesAndTexts) {
  EXPECT_EQ(RequestType("REGISTER"), 1100);
  EXPECT_EQ(RequestType("OPTIONS"), 1800);
  EXPECT_EQ(RequestType("BYE"), 1900);
  // Method names are matched by exact case, and 0 stands for an unknown one, in line with the
  // start line cases above.
  EXPECT_EQ(RequestType("Bye"), 0);
  EXPECT_EQ(RequestType("REFER"), kRequestRefer);
  EXPECT_EQ(RequestType("refer"), 0);
  EXPECT_EQ(RequestType(""), 0);
  EXPECT_EQ(RequestTypeS(1600), "NOTIFY");
  EXPECT_EQ(RequestTypeS(402), "Payment required");
  EXPECT_EQ(RequestTypeS(480), "Temporarily unavailable");
  EXPECT_EQ(RequestTypeS(603), "Declined");
  // The code-to-text table covers selected codes only, so a caller must be ready for an empty
  // string even for a common status such as 404.
  EXPECT_EQ(RequestTypeS(404), "");
  EXPECT_EQ(RequestTypeS(0), "");
  // These codes are checked in both directions, so that the two lookups cannot drift apart for the
  // same method.
  const struct {
    uint16_t code;
    const char* method;
  } methods[] = {{kRequestUpdate, "UPDATE"},
                 {kRequestInfo, "INFO"},
                 {kRequestPrack, "PRACK"},
                 {kRequestMessage, "MESSAGE"},
                 {kRequestRefer, "REFER"}};
  for (const auto& m : methods) {
    EXPECT_EQ(RequestType(m.method), m.code);
    EXPECT_EQ(RequestTypeS(m.code), m.method);
  }
  EXPECT_EQ(RequestTypeS(420), "Bad Extension");
  EXPECT_EQ(RequestTypeS(422), "Session Interval Too Small");
  EXPECT_EQ(RequestTypeS(481), "Call/Transaction Does Not Exist");
  EXPECT_EQ(RequestTypeS(488), "Not Acceptable Here");
  EXPECT_EQ(RequestTypeS(491), "Request Pending");
  EXPECT_EQ(RequestType("Request Pending"), 0);  // reason phrases are no methods
}

// What a registrar's answer tells about a binding: every Contact value with
// its own expires, the Expires header, and the Min-Expires of a 423.
TEST(SipParseHeaders, RegistrarAnswerFields) {
  SIPPacket p;
  // Two Contact lines carry three bindings. The first line holds two of them, and the comma in the
  // quoted name must not be taken as a separator. The third has expires inside the brackets, where
  // it is part of the URI.
  p.Parse(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
      "To: <sip:a@x>;tag=2\r\nCall-ID: c\r\nCSeq: 2 REGISTER\r\n"
      "Contact: <sip:a@10.0.0.2:5060>;expires=60, \"Desk, left\" <sip:a@10.0.0.3>;EXPIRES=3600\r\n"
      "m: <sip:a@10.0.0.4;expires=5>\r\nExpires: 99999999999\r\nMin-Expires: 120\r\n\r\n");
  ASSERT_EQ(p.Contacts.size(), 3u);
  EXPECT_EQ(p.Contacts[1], "\"Desk, left\" <sip:a@10.0.0.3>;EXPIRES=3600");
  EXPECT_EQ(ExtractContactExpires(p.Contacts[0]), 60u);
  // The parameter name is matched without regard to case.
  EXPECT_EQ(ExtractContactExpires(p.Contacts[1]), 3600u);
  // A URI parameter is not the binding's expiry.
  EXPECT_EQ(ExtractContactExpires(p.Contacts[2]), std::nullopt);
  // A value that is not a number reads as no expiry at all, not as 0, which in SIP would mean that
  // the binding is removed.
  EXPECT_EQ(ExtractContactExpires("<sip:a@b>;expires=soon"), std::nullopt);
  // 99999999999 is more than 32 bits hold and is capped at the maximum, unlike the session timer
  // and CSeq number, which fall back to 0.
  EXPECT_EQ(p.ExpiresReceived, 0xFFFFFFFF);
  EXPECT_EQ(p.MinExpires, 120u);

  SIPPacket none;
  none.Parse("SIP/2.0 200 OK\r\nCall-ID: c\r\n\r\n");
  // -1 marks an answer without an Expires header, which keeps it distinct from a received value of
  // 0.
  EXPECT_EQ(none.ExpiresReceived, -1);
  EXPECT_TRUE(none.Contacts.empty());
}

}  // namespace
}  // namespace k2v::network_packet::sip
