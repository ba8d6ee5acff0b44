// Text from the network made fit for a bus string.
#include "sip_server/bus_text.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace k2v::sip_server {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(ValidUtf8, ReplacesEachMaximalIllFormedPart) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII", "alice Smith", "alice Smith"},
      {"empty", "", ""},
      {"two bytes", "J\xC3\xBCrgen", "J\xC3\xBCrgen"},
      {"three bytes", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
      {"four bytes", "\xF0\x9F\x93\x9E", "\xF0\x9F\x93\x9E"},
      {"edges of the ranges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"noncharacter kept", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"stray bytes",
       "\xFF\xFE"
       "eve",
       R + R + "eve"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong NUL", "\xC0\x80", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"five-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"truncated at the end", "ab\xE2\x82", "ab" + R},
      {"truncated four bytes",
       "\xF0\x9F\x93"
       "x",
       R + "x"},
      {"truncated before a lead", "\xE2\x82\xC3\xBC", R + "\xC3\xBC"},
      {"NUL", std::string("a\0b", 3), "a" + R + "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.out) << c.what;
    // What comes out is left alone the next time.
    EXPECT_EQ(ValidUtf8(c.out), c.out) << c.what;
  }
}

TEST(ValidUtf8, ReachesTheStringsInsideReplies) {
  using Card = sdbus::Struct<uint32_t, std::string, std::vector<sdbus::Struct<std::string, uint32_t>>>;
  std::tuple<bool, std::string, std::vector<Card>> reply{
      true, "\xFF", {Card{7u, "ok", {sdbus::Struct<std::string, uint32_t>{"\xC3", 1u}}}}};
  MakeBusText(reply);
  EXPECT_TRUE(std::get<0>(reply));
  EXPECT_EQ(std::get<1>(reply), R);
  const Card& card = std::get<2>(reply).at(0);
  EXPECT_EQ(std::get<0>(card), 7u);
  EXPECT_EQ(std::get<1>(card), "ok");
  EXPECT_EQ(std::get<0>(std::get<2>(card).at(0)), R);
}

}  // namespace
}  // namespace k2v::sip_server
