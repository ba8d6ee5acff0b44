/*
 * Checks, line by line, what Xlog hands to its writer: fragments joined into text, the prefix, the
 * level threshold, escaping, dumps and writes from several threads. Most cases build a fresh
 * Fixture, log through it and compare the captured lines exactly, so the level name, prefix and
 * closing newline are part of each expectation. The last case uses a pipe and a reader thread
 * instead, because it tests what arrives at a descriptor. Changing the format of a line therefore
 * means changing the expected strings here too.
 */
#include "xlog/xlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "xlog/testing/capture_writer.h"

namespace k2v::xlog {
namespace {

using CaptureWriter = xlog::testing::CaptureWriter;

// The writer is declared first because members are initialised in order and log is built from it.
// Sharing it lets a test read the captured lines while the logger still holds it; the reads take
// no lock, as only the test's own thread logs through a Fixture.
struct Fixture {
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  Xlog log{writer};
};

// Counts conversions so a suppressed level can be shown to format nothing.
struct Counted {
  // A pointer, so that String() can stay const and the count outlives the temporary passed to the
  // logger.
  int* conversions;
  std::string String() const {
    ++*conversions;
    return "counted";
  }
};

// Covers the kinds of value a fragment can be. Spaces appear only where a fragment holds them:
// "a", 1 gives "a1".
TEST(Xlog, FragmentsAreJoinedWithoutSeparators) {
  Fixture f;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5060);
  inet_pton(AF_INET, "192.168.1.20", &address.sin_addr);
  int conversions = 0;

  f.log.Info("a", 1);
  f.log.Debug("Open - listening on: ", address);
  // The 8-bit integers must print as numbers, not characters, and the 64-bit ones at their
  // extremes must lose no digit or sign.
  f.log.Warn("flags: ", true, "/", false, " small: ", int8_t{-3}, "/", uint8_t{200},
             " big: ", uint64_t{18446744073709551615ull}, " min: ", int64_t{INT64_MIN});
  // An error code of zero prints as <nil>, like the null pointers and the empty optional below.
  f.log.Error("error: ", std::make_error_code(std::errc::permission_denied), " none: ", std::error_code{});
  f.log.Error("nil: ", nullptr, " ", std::optional<int>{}, " ", std::optional<int>{7}, " ",
              static_cast<const char*>(nullptr));
  f.log.Trace("record: ", Counted{&conversions}, " list: ", std::vector<int>{1, 2, 3});
  f.log.Fatal("k2v", " error creating PID file: ", std::runtime_error("boom\n"));

  EXPECT_EQ(f.writer->lines, (std::vector<std::string>{
                                 "INFO a1\n", "DEBUG Open - listening on: 192.168.1.20:5060\n",
                                 "WARN flags: true/false small: -3/200 big: 18446744073709551615 min: "
                                 "-9223372036854775808\n",
                                 "ERROR error: Permission denied none: <nil>\n",
                                 "ERROR nil: <nil> <nil> 7 <nil>\n", "TRACE record: counted list: [1 2 3]\n",
                                 "FATAL k2v error creating PID file: boom\n",  // no second newline
                             }));
}

TEST(Xlog, PrefixAndEmptyMessage) {
  Fixture f;
  f.log.SetPrefix("[SIPServer-%d] ", 1);
  // With no fragments the line still has its level, prefix and newline, so the space after the
  // prefix is left at the end.
  f.log.Info();
  f.log.Info("Run - started");
  f.log.Message(3, "unnamed");  // no name: the line starts with the space
  EXPECT_EQ(f.writer->lines,
            (std::vector<std::string>{"INFO [SIPServer-1] \n", "INFO [SIPServer-1] Run - started\n",
                                      " [SIPServer-1] unnamed\n"}));
}

// The threshold is inclusive: 16 still writes DEBUG and drops only TRACE, 8 drops DEBUG as well,
// and 0 silences even FATAL.
TEST(Xlog, ThresholdIsTestedBeforeFormatting) {
  struct Case {
    uint8_t threshold;
    std::vector<std::string> written;
  };
  for (const Case& c : {Case{32, {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"}},
                        Case{16, {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"}},
                        Case{8, {"FATAL", "ERROR", "WARN", "INFO"}}, Case{0, {}}}) {
    Fixture f;
    f.log.LogLevel = c.threshold;
    int conversions = 0;
    for (uint8_t level : {FATAL, ERROR, WARN, INFO, DEBUG, TRACE})
      f.log.Message(level, Counted{&conversions});
    std::vector<std::string> names;
    for (const auto& line : f.writer->lines) names.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, c.written) << "threshold " << int(c.threshold);
    // One conversion per written line, so threshold 8 gives 4 for six calls. A higher count would
    // mean that dropped messages were formatted too.
    EXPECT_EQ(conversions, static_cast<int>(c.written.size())) << "threshold " << int(c.threshold);
  }
}

// Values can come from a hostile peer or bus client: whatever they hold, the
// message stays on one line of its own and decodes to exactly what was sent.
TEST(Xlog, ValuesAreEscapedLiteralsAreNot) {
  struct Case {
    std::string value;
    std::string logged;
  };
  // The value with a NUL needs its explicit length, 8, or the string would end after "nul". A
  // backslash is doubled before r, n, t, x or another backslash, and at the end of the value: a\\b
  // becomes a\\\b, as only the first of the two is followed by a backslash.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\r\nERROR [SIPServer-1] forged", "a\\r\\nERROR [SIPServer-1] forged"},
      {"\nINFO x", "\\nINFO x"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"Zoë ☎", "Zoë ☎"},  // UTF-8 is text, not control bytes
      // A backslash is doubled only where it could start an escape.
      {"C:\\dir\\sub", "C:\\dir\\sub"},
      {"\\r\\n\\t\\x00", "\\\\r\\\\n\\\\t\\\\x00"},
      {"a\\\\b", "a\\\\\\b"},
      {"ends\\", "ends\\\\"},
      {"\\\n", "\\\\\\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.log.SetPrefix("[SIPServer-%d] ", 1);
    // The same value goes in as a string, a view and inside an optional, since the three must be
    // escaped alike.
    f.log.Warn("string: ", c.value, " view: ", std::string_view(c.value),
               " record: ", std::optional<std::string>(c.value), " end");
    const std::string expected =
        "WARN [SIPServer-1] string: " + c.logged + " view: " + c.logged + " record: " + c.logged + " end\n";
    EXPECT_EQ(f.writer->lines, std::vector<std::string>{expected}) << c.value;
  }

  // Literal fragments are ours and written as they are; single characters,
  // error texts and records are values.
  Fixture f;
  // A const char* counts as a literal, so its tab stays raw, while the lone '\n' is a value and is
  // escaped. Strings inside the vector and the pair are escaped too.
  f.log.Info("one\ttwo", static_cast<const char*>("\tthree"), '\n', std::runtime_error("bad\r\nthing"),
             std::vector<std::string>{"x\ny"}, std::pair<std::string, int>{"\r", 1});
  EXPECT_EQ(f.writer->lines,
            std::vector<std::string>{"INFO one\ttwo\tthree\\nbad\\r\\nthing[x\\ny]{\\r 1}\n"});
}

// Only a newline that ends the whole message ends the line; anywhere else it
// is escaped like any other.
TEST(Xlog, TrailingNewlineOfTheLastValueEndsTheLine) {
  Fixture f;
  f.log.Fatal("k2v", " error creating PID file: ", std::string("open /x: Is a directory\n"));
  f.log.Error("first: ", std::string("a\n"), " then more");
  // Only the final newline is taken as the line's end; the carriage return before it is still
  // escaped. Likewise "a\n\n" below keeps its first newline as an escape.
  f.log.Error("crlf: ", std::string("a\r\n"));
  f.log.Error("two: ", std::string("a\n\n"));
  EXPECT_EQ(f.writer->lines, (std::vector<std::string>{
                                 "FATAL k2v error creating PID file: open /x: Is a directory\n",
                                 "ERROR first: a\\n then more\n",
                                 "ERROR crlf: a\\r\n",
                                 "ERROR two: a\\n\n",
                             }));
}

// A dump keeps the message's own lines, each marked so that it cannot be
// taken for one of our lines, all in one write.
TEST(Xlog, DumpLinesAreMarked) {
  struct Case {
    std::string bytes;
    std::string logged;
  };
  // Only CRLF splits a dump; a bare CR or LF is escaped within its line. A closing CRLF opens no
  // further line, so a text ending in two of them shows one empty marked line. The key after
  // "inline:" is replaced up to a '|', ';', space or line end, leaving "|2^31" readable.
  const Case cases[] = {
      {"", ""},
      {"OPTIONS sip:a SIP/2.0\r\nVia: x\r\n\r\n", "\n  | OPTIONS sip:a SIP/2.0\n  | Via: x\n  | "},
      {"body without end", "\n  | body without end"},
      {"bare\nlf\r\n", "\n  | bare\\n\n  | lf"},
      {std::string("lone\rcr\r\n\tx\0\x1b", 13), "\n  | lone\\rcr\n  | \\tx\\x00\\x1b"},
      {"\r\nERROR [SIPServer-1] forged\r\nINFO x", "\n  | \n  | ERROR [SIPServer-1] forged\n  | INFO x"},
      // SRTP keys of a session description never reach the log.
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0a2V5|2^31\r\n"
       "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:b3RoZXJrZXk=\r\n"
       "a=crypto:3 X inline:k1;inline:k2 KDR=1\r\ninline:",
       "\n  | a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:\xE2\x80\xA6|2^31"
       "\n  | a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:\xE2\x80\xA6"
       "\n  | a=crypto:3 X inline:\xE2\x80\xA6;inline:\xE2\x80\xA6 KDR=1\n  | inline:\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.log.SetPrefix("[SIPServer-%d] ", 1);
    f.log.Trace("Run - received from: ", std::string("192.0.2.1:5060"), Dump(c.bytes));
    EXPECT_EQ(
        f.writer->lines,
        std::vector<std::string>{"TRACE [SIPServer-1] Run - received from: 192.0.2.1:5060" + c.logged + "\n"})
        << c.bytes;
  }
}

// Lines written by many threads through one descriptor arrive whole.
TEST(Xlog, ConcurrentLinesNeverMix) {
  int fds[2];
  // Asserted before the reader starts, because leaving the test with a joinable thread would
  // terminate the program.
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // Drains the pipe while the writers run: the 4000 lines come to about half a megabyte, and a
  // full pipe would block them.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  {
    Xlog log(std::make_shared<FdLineWriter>(fds[1]));
    log.SetPrefix("[T-%d] ", 9);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&log, t] {
        // Each thread fills its lines with its own letter, thread 3 with 'd', so a piece of
        // another thread's line would show.
        for (int i = 0; i < 500; ++i) log.Info("thread ", t, " line ", i, " ", std::string(100, 'a' + t));
      });
    }
    for (auto& w : writers) w.join();
  }
  // Closing the write end gives the reader its end of file; joining first would wait forever.
  // After the join, received can be read without a lock.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream lines(received);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "INFO [T-9] thread %d line %d ", &t, &i), 2) << line;
    // The last 101 characters must be a space and 100 copies of the letter that belongs to the
    // thread number just parsed.
    ASSERT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'a' + t)) << line;
    seen.insert(line.substr(0, line.size() - 101));
  }
  // What is left of a line names its thread and number, so a lost line leaves fewer than 4000
  // entries.
  EXPECT_EQ(seen.size(), 8u * 500u);
}

}  // namespace
}  // namespace k2v::xlog
