// Stream framing: what one connection's reads turn into.
#include "transport/framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace k2v::transport {
namespace {

// A zero Content-Length ends this message at its blank line, so bytes placed after it in a case
// belong to the next unit.
const std::string kOptions =
    "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP 1.2.3.4\r\nContent-Length: 0\r\n\r\n";
// Uses the compact header name l, and puts another field after it, so the length must be found
// before the last header line.
const std::string kWithBody = "SIP/2.0 200 OK\r\nl: 5\r\nCall-ID: x\r\n\r\nhello";

// Feeds `reads` one by one and writes down every unit, "M:<message>",
// "ping", "pong" or "error".
std::vector<std::string> Frame(const std::vector<std::string>& reads, Framer::Limits limits = {}) {
  // One framer sees all the reads, so what a read leaves unfinished is carried into the next.
  Framer framer(limits);
  std::vector<std::string> units;
  for (const std::string& read : reads) {
    framer.Append(read);
    std::string message, error;
    // Drains the framer after each read, since one read may complete several units.
    for (Framer::Unit unit; (unit = framer.Next(&message, &error)) != Framer::Unit::kNone;) {
      if (unit == Framer::Unit::kMessage) units.push_back("M:" + message);
      if (unit == Framer::Unit::kPing) units.push_back("ping");
      if (unit == Framer::Unit::kPong) units.push_back("pong");
      if (unit == Framer::Unit::kError) {
        // Stopping here is needed: a fault leaves the bad bytes in the buffer, so Next would go on
        // returning kError and the loop would not end.
        units.push_back("error");
        return units;
      }
    }
  }
  return units;
}

TEST(FramerTest, CutsTheStreamIntoUnits) {
  const std::string header = "INVITE sip:a@b SIP/2.0\r\nContent-Length: 3\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> expected;
  };
  // In the blank line case the first read is 43 bytes and the CRLFCRLF begins at offset 41. The
  // framer has scanned 43 by then and steps back three, to 40, so it still finds it. A lone CRLF
  // stays undecided until more bytes come: a second CRLF makes it a ping, other bytes make it a
  // pong.
  const Case cases[] = {
      {"one message", {kOptions}, {"M:" + kOptions}},
      {"split inside the header and the body",
       {kWithBody.substr(0, 7), kWithBody.substr(7, 20), kWithBody.substr(27)},
       {"M:" + kWithBody}},
      {"the blank line split across reads",
       {header.substr(0, header.size() - 2), "\r\nabc"},
       {"M:" + header + "abc"}},
      {"two messages in one read", {kOptions + kWithBody}, {"M:" + kOptions, "M:" + kWithBody}},
      {"a message and the start of the next", {kOptions + "SIP/2.0 1"}, {"M:" + kOptions}},
      {"ping between messages",
       {kOptions + "\r\n\r\n" + kOptions},
       {"M:" + kOptions, "ping", "M:" + kOptions}},
      {"ping split in two", {"\r\n", "\r\n"}, {"ping"}},
      {"pong before a message", {"\r\n" + kOptions}, {"pong", "M:" + kOptions}},
      {"body not yet complete", {header + "ab"}, {}},
      {"garbage", {"\x16\x03\x01 hello\r\n"}, {"error"}},
      {"two Content-Length values", {"SIP/2.0 200 OK\r\nContent-Length: 1\r\nl: 2\r\n\r\n"}, {"error"}},
      {"Content-Length not a number", {"SIP/2.0 200 OK\r\nContent-Length: -1\r\n\r\n"}, {"error"}},
      {"Content-Length past the cap", {"SIP/2.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n"}, {"error"}},
      {"a message then a fault", {kOptions + "garbage\r\n"}, {"M:" + kOptions, "error"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Frame(c.reads), c.expected) << c.what;
}

TEST(FramerTest, HeaderPastTheCapEndsTheStreamBeforeItsEnd) {
  const Framer::Limits limits{.max_header_bytes = 1024, .max_body_bytes = 100};
  // An endless header: the fault comes once the cap is passed, however the
  // bytes arrive, and nothing past the cap is kept.
  Framer framer(limits);
  framer.Append("INVITE sip:a@b SIP/2.0\r\n");
  std::string message, error;
  Framer::Unit unit = Framer::Unit::kNone;
  // The start line is 24 bytes and each filler 52: after 19 fillers the buffer holds 1012 bytes,
  // after 20 it holds 1064 and the fault comes. The slack of 64 below covers that last append.
  for (int i = 0; i < 100 && unit == Framer::Unit::kNone; ++i) {
    framer.Append("X-Filler: " + std::string(40, 'x') + "\r\n");
    unit = framer.Next(&message, &error);
    EXPECT_LE(framer.Buffered(), limits.max_header_bytes + 64);
  }
  EXPECT_EQ(unit, Framer::Unit::kError);
  EXPECT_NE(error.find("header over 1024"), std::string::npos) << error;

  // A complete header above the cap, and a body above its cap.
  EXPECT_EQ(Frame({"INVITE sip:a@b SIP/2.0\r\nX: " + std::string(1100, 'y') + "\r\n\r\n"}, limits),
            std::vector<std::string>{"error"});
  // The announced length alone is refused; no body byte has to arrive. A length of exactly 100, as
  // in the next check, is still allowed.
  EXPECT_EQ(Frame({"SIP/2.0 200 OK\r\nContent-Length: 101\r\n\r\n"}, limits),
            std::vector<std::string>{"error"});
  EXPECT_EQ(Frame({"SIP/2.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')}, limits).size(),
            1u);
}

TEST(FramerTest, PartialTellsAMessageUnderWayFromAKeepAlive) {
  Framer framer;
  EXPECT_FALSE(framer.Partial());
  framer.Append("\r\n");
  EXPECT_FALSE(framer.Partial());  // half a ping, or a pong
  framer.Append("OPT");
  std::string message, error;
  // OPT shows that the CRLF was no half ping, so it comes off as a pong and the three letters stay
  // as the start of a message.
  EXPECT_EQ(framer.Next(&message, &error), Framer::Unit::kPong);
  EXPECT_TRUE(framer.Partial());
}

}  // namespace
}  // namespace k2v::transport
