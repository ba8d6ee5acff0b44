/*
 * Checks the scan functions against regular-expression references by running both over the same
 * inputs and requiring equal results. Inputs() gives both comparison tests the hand-picked strings
 * plus the lines and full text of four sample messages. One test compares single-group finds; the
 * other compares start line, header line and digest splits, where counts or presence must match
 * before elements are read. A last test checks literal results without the references, so a change
 * that shifts both sides alike still fails.
 */
#include "network_packet/sip/sip_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network_packet/sip/fuzz/sip_reference.h"
#include "network_packet/sip/tests/sip_test_messages.h"

namespace k2v::network_packet::sip {
namespace {

using namespace std::string_literals;

// Values where a hand-written scanner could most easily drift from the
// pattern it replaces: repeated and overlapping markers, empty groups, line
// feeds (which '.' does not cross), quotes, high bytes and NULs.
std::vector<std::string> Inputs() {
  // The last entry needs its s suffix: built from a plain literal it would stop at the first NUL
  // and hold just "sip:", four characters instead of fourteen.
  std::vector<std::string> inputs = {
      "",
      "\"Bob\" <sip:bob@192.0.2.7>;tag=abc",
      "Alice <sip:alice@10.0.0.1:5062;transport=udp>;tag=x1",
      "Alice   \"<sip:a@b>",
      "\"Al\"ice\" <sip:a@b>",
      "\"\" <sip:a@b>",
      "\"Bob\"   x<sip:a@b>",
      "<sip:192.0.2.5>",
      "sip:a@b@c;tag=;tag=t2",
      "sip:@x sip:a@b",
      "sip:a\n@b sip:c@d",
      "sip:x\nsip:y@z",
      "sip:a@\nb",
      "sip:;sip:host",
      "<><x>",
      "<>",
      "<<a>",
      "<a",
      "x@;y@z",
      "@",
      "SIP/2.0/UDP h;received=192.0.2.4;rport=5070;branch=1",
      "SIP/2.0/UDP h;rport;received",
      "receivedreceived=1",
      "rport==5",
      "info=;info=alert-autoanswer",
      "SIP/2.0 200 OK",
      " SIP/2.0  486\tBusy Here ",
      "\t\r\n",
      "a b",
      "a ",
      "Via : x",
      ":",
      "Name:\t \f",
      "a:b:c",
      R"(Digest realm="pbx", nonce="4a1f", qop="auth,auth-int", algorithm=MD5, opaque="x1")",
      R"(Digest Realm="x",nonce="",qop=auth,x="unterminated)",
      R"(a=b=c d="e"f="g" h=, i=)",
      "abc=\"\"\"",
      "\xff\xfe<sip:\xc3\x28@\xe2\x82>;tag=\x80\x81",
      "sip:\0@\0;tag=\0x"s,
  };
  for (std::string_view message :
       {testdata::kInvite, testdata::kOk, testdata::kUnauthorized, testdata::kNotify}) {
    size_t pos = 0;
    while (pos < message.size()) {
      // For "a\nb" the first pass stores "a" and moves pos to 2; the second finds no line feed,
      // and substr cuts the huge count npos - pos down to the rest, "b".
      const size_t end = message.find('\n', pos);
      inputs.emplace_back(message.substr(pos, end - pos));
      // A final line feed puts pos at the size and ends the loop without an extra empty input,
      // while the blank line after the headers does add one.
      pos = end == std::string_view::npos ? message.size() : end + 1;
    }
    inputs.emplace_back(message);
  }
  return inputs;
}

TEST(SipScan, FindsAgreeWithPatterns) {
  const SipPatterns& p = Patterns();
  struct Scanner {
    const char* name;
    std::optional<std::string_view> (*scan)(std::string_view);
    const RE2& pattern;
  };
  const Scanner scanners[] = {
      {"Urn", scan::Urn, p.urn_regexp},
      {"PeerName", scan::PeerName, p.peer_name_regexp},
      {"PeerDisplayName", scan::PeerDisplayName, p.peer_display_name_regexp},
      {"PeerAddress", scan::PeerAddress, p.peer_address_regexp},
      {"PeerAddressNoname", scan::PeerAddressNoname, p.peer_address_noname_regexp},
      {"PeerTag", scan::PeerTag, p.peer_tag_regexp},
      {"ReceivedTag", scan::ReceivedTag, p.received_tag_regexp},
      {"RportTag", scan::RportTag, p.rport_tag_regexp},
      {"InfoTag", scan::InfoTag, p.info_tag_regexp},
  };
  for (const std::string& input : Inputs()) {
    for (const Scanner& s : scanners) {
      const auto got = s.scan(input);
      const auto want = reference::FindGroup1(s.pattern, input);
      // EXPECT carries on after a mismatch, so one run names each differing scanner and input;
      // "none" in the message tells no match from an empty group.
      EXPECT_TRUE(reference::SameFind(got, want))
          << s.name << " on [" << input << "]: got " << (got ? std::string(*got) : "none")
          << ", pattern gives " << (want ? std::string(*want) : "none");
    }
  }
}

TEST(SipScan, SplitsAndDigestParametersAgreeWithPatterns) {
  for (const std::string& input : Inputs()) {
    const scan::StartLineParts got = scan::SplitStartLine(input);
    const scan::StartLineParts want = reference::SplitStartLine(input);
    ASSERT_EQ(got.count, want.count) << input;
    for (size_t i = 0; i < got.count; ++i)
      EXPECT_TRUE(reference::SameView(got.part[i], want.part[i])) << input;

    const auto header = scan::SplitHeaderLine(input);
    const auto header_want = reference::SplitHeaderLine(input);
    // With presence equal on both sides, testing header alone is enough to dereference both.
    ASSERT_EQ(header.has_value(), header_want.has_value()) << input;
    if (header) {
      EXPECT_TRUE(reference::SameView(header->name, header_want->name)) << input;
      EXPECT_TRUE(reference::SameView(header->value, header_want->value)) << input;
    }

    scan::DigestParam params[12];
    const size_t count = scan::DigestParams(input, params, 12);
    const auto params_want = reference::DigestParams(input, 12);
    ASSERT_EQ(count, params_want.size()) << input;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(reference::SameView(params[i].name, params_want[i].name)) << input;
      EXPECT_TRUE(reference::SameView(params[i].value, params_want[i].value)) << input;
    }
  }
}

// What the patterns themselves decide, pinned so a change to either side shows.
TEST(SipScan, PatternBehaviour) {
  // No match becomes "-", which no expected value here equals, so it cannot pass for an empty
  // match such as the bare rport below.
  EXPECT_EQ(scan::PeerName("<sip:a@b@c>").value_or("-"), "a@b");  // greedy: up to the last '@'
  // An unquoted name keeps the space before '<'; the quoted form drops its quotes and the spaces
  // after them.
  EXPECT_EQ(scan::PeerDisplayName("Alice <sip:a@b>").value_or("-"), "Alice ");
  EXPECT_EQ(scan::PeerDisplayName("\"Alice\"  <sip:a@b>").value_or("-"), "Alice");
  EXPECT_EQ(scan::RportTag("x;rport;branch=1").value_or("-"), "");
  EXPECT_FALSE(scan::Urn("<>").has_value());
  const scan::StartLineParts parts = scan::SplitStartLine("SIP/2.0 486 Busy Here");
  ASSERT_EQ(parts.count, 3u);
  EXPECT_EQ(parts.part[2], "Busy Here");
  scan::DigestParam params[2];
  // Three parameters meet room for two: the count stops at 2 and qop is not stored.
  EXPECT_EQ(scan::DigestParams(R"(realm="a b", nonce=x, qop=y)", params, 2), 2u);
  EXPECT_EQ(params[0].value, "a b");
  EXPECT_EQ(params[1].value, "x");
}

}  // namespace
}  // namespace k2v::network_packet::sip
