/*
 * Checks the G.711 encoders and decoders, their buffer forms and the PCM byte-pair helpers. Fixed
 * vectors pin a few known values, then loops over the whole 16-bit sample range and all 256 codes
 * compare the codec with the functions in the reference namespace. Since those reach each result
 * by another route, a slip in the codec's arithmetic shows up as a mismatch.
 */
#include "rtp_server/codec_g711.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace k2v::rtp_server {
namespace {

// A second, independent formulation of G.711: the magnitude is located by a
// search over the segment end points of the standard's tables instead of by
// shifting, and the expanders rebuild the segment base from the bias.
namespace reference {

// Maps -1 to 0 and -32768 to 32767, so both signs cover 0..32767 and the most negative sample
// needs no clamp.
int OnesComplementMagnitude(int x) { return x < 0 ? -(x + 1) : x; }

uint8_t AlawEncode(int x) {
  static constexpr std::array<int, 8> kSegmentEnd = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  // At most 0xFFF, the last segment end, so the search below always stops inside the table. For
  // 1000 it is 125: segment 2, mantissa 15, giving 0xAF before the final XOR and 0xFA after it.
  const int magnitude = OnesComplementMagnitude(x) >> 3;  // 12 bits
  int segment = 0;
  while (magnitude > kSegmentEnd[segment]) ++segment;
  // Segments 0 and 1 have the same step size, hence the same shift by one; from segment 2 on the
  // step doubles with each segment.
  const int mantissa = segment < 2 ? (magnitude >> 1) & 0x0F : (magnitude >> segment) & 0x0F;
  const int sign = x >= 0 ? 0x80 : 0x00;
  return static_cast<uint8_t>((sign | segment << 4 | mantissa) ^ 0x55);
}

int AlawDecode(uint8_t code) {
  const int v = code ^ 0x55;
  const int segment = (v >> 4) & 0x07;
  int magnitude = (v & 0x0F) << 4;
  switch (segment) {
    case 0:
      // Half of a 16-wide step: the decoded value lies in the middle of the samples that share the
      // code, and is never 0.
      magnitude += 8;
      break;
    case 1:
      magnitude += 0x108;
      break;
    default:
      // Code 0x2A becomes 0x7F after the XOR: segment 7, (240 + 264) << 6 = 32256, negative
      // because the top bit is clear.
      magnitude = (magnitude + 0x108) << (segment - 1);
      break;
  }
  return (v & 0x80) != 0 ? magnitude : -magnitude;
}

uint8_t UlawEncode(int x) {
  static constexpr std::array<int, 8> kSegmentEnd = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  constexpr int kBias = 33;
  int magnitude = (OnesComplementMagnitude(x) >> 2) + kBias;
  // The bias can lift the magnitude to 8224, past the last segment end; without this clamp the
  // search would run off the table.
  if (magnitude > 0x1FFF) magnitude = 0x1FFF;
  int segment = 0;
  while (magnitude > kSegmentEnd[segment]) ++segment;
  const int value = segment << 4 | ((magnitude >> (segment + 1)) & 0x0F);
  // The value uses seven bits, so the XOR inverts them all and sets the top bit only for
  // non-negative samples.
  return static_cast<uint8_t>(value ^ (x >= 0 ? 0xFF : 0x7F));
}

int UlawDecode(uint8_t code) {
  constexpr int kBias = 0x84;
  const int v = ~code & 0xFF;
  // Code 0x55 inverts to 0xAA: (80 + 132) << 2 = 848, and taking off the bias with the sign set
  // gives -716.
  const int t = (((v & 0x0F) << 3) + kBias) << ((v >> 4) & 0x07);
  return (v & 0x80) != 0 ? kBias - t : t - kBias;
}

}  // namespace reference

struct EncodeCase {
  int16_t sample;
  uint8_t alaw;
  uint8_t ulaw;
};

TEST(CodecG711Test, EncodesKnownSamples) {
  // 0 and -1 differ only in the sign bit of their codes. 8 still shares the A-law code of 0 but
  // already moves to the next mu-law step.
  const EncodeCase cases[] = {{0, 0xD5, 0xFF},     {1, 0xD5, 0xFF},     {-1, 0x55, 0x7F},
                              {8, 0xD5, 0xFE},     {100, 0xD3, 0xF2},   {-100, 0x53, 0x73},
                              {1000, 0xFA, 0xCE},  {-1000, 0x7A, 0x4E}, {8000, 0x8A, 0xA0},
                              {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}};
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(EncodeAlawFrame(c.sample), c.alaw) << c.sample;
    EXPECT_EQ(EncodeUlawFrame(c.sample), c.ulaw) << c.sample;
  }
}

struct DecodeCase {
  uint8_t code;
  int16_t alaw;
  int16_t ulaw;
};

TEST(CodecG711Test, DecodesKnownCodes) {
  const DecodeCase cases[] = {{0x00, -5504, -32124}, {0x55, -8, -716},      {0xD5, 8, 716},
                              {0x80, 5504, 32124},   {0x2A, -32256, -5372}, {0xAA, 32256, 5372},
                              {0xFF, 848, 0},        {0x7F, -848, 0},       {0x01, -5248, -31100}};
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodeAlawFrame(c.code), c.alaw) << int{c.code};
    EXPECT_EQ(DecodeUlawFrame(c.code), c.ulaw) << int{c.code};
  }
}

TEST(CodecG711Test, EverySampleEncodesAsTheReference) {
  // The counter is an int because an int16_t could never exceed INT16_MAX and end the loop.
  for (int x = INT16_MIN; x <= INT16_MAX; ++x) {
    const auto sample = static_cast<int16_t>(x);
    ASSERT_EQ(EncodeAlawFrame(sample), reference::AlawEncode(x)) << x;
    ASSERT_EQ(EncodeUlawFrame(sample), reference::UlawEncode(x)) << x;
  }
}

TEST(CodecG711Test, EveryCodeDecodesAsTheReference) {
  int alaw_min = 0, alaw_max = 0, ulaw_min = 0, ulaw_max = 0;
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    const int16_t alaw = DecodeAlawFrame(code);
    const int16_t ulaw = DecodeUlawFrame(code);
    ASSERT_EQ(alaw, reference::AlawDecode(code)) << c;
    ASSERT_EQ(ulaw, reference::UlawDecode(code)) << c;
    EXPECT_NE(alaw, 0) << c;
    // Every A-law code survives a round trip; for mu-law only the negative
    // zero 0x7F comes back as the positive zero 0xFF.
    EXPECT_EQ(EncodeAlawFrame(alaw), code) << c;
    EXPECT_EQ(EncodeUlawFrame(ulaw), c == 0x7F ? 0xFF : code) << c;
    alaw_min = std::min<int>(alaw_min, alaw);
    alaw_max = std::max<int>(alaw_max, alaw);
    ulaw_min = std::min<int>(ulaw_min, ulaw);
    ulaw_max = std::max<int>(ulaw_max, ulaw);
  }
  EXPECT_EQ(alaw_min, -32256);
  EXPECT_EQ(alaw_max, 32256);
  // The mu-law peak is (120 + 132) << 7 = 32256 less the bias of 132, so it stays below the A-law
  // one.
  EXPECT_EQ(ulaw_min, -32124);
  EXPECT_EQ(ulaw_max, 32124);
}

TEST(CodecG711Test, BuffersMatchSingleSamplesAndStopAtTheShorterSide) {
  std::vector<int16_t> samples;
  for (int x = INT16_MIN; x <= INT16_MAX; x += 7) samples.push_back(static_cast<int16_t>(x));
  // One byte longer than the input: the spare 0xEE must survive, which shows that encoding stops
  // with the samples.
  std::vector<uint8_t> codes(samples.size() + 1, 0xEE);
  ASSERT_EQ(EncodeAlawBuffer(samples, codes), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(codes[i], EncodeAlawFrame(samples[i])) << i;
  EXPECT_EQ(codes.back(), 0xEE);
  ASSERT_EQ(EncodeUlawBuffer(samples, codes), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(codes[i], EncodeUlawFrame(samples[i])) << i;

  std::vector<uint8_t> all_codes(256);
  for (int c = 0; c < 256; ++c) all_codes[c] = static_cast<uint8_t>(c);
  // One slot short of the 256 codes, so here the output side sets the limit and code 0xFF is left
  // undecoded.
  std::vector<int16_t> decoded(255, 1);
  ASSERT_EQ(DecodeAlawBuffer(all_codes, decoded), 255u);
  for (int c = 0; c < 255; ++c) ASSERT_EQ(decoded[c], DecodeAlawFrame(static_cast<uint8_t>(c))) << c;
  ASSERT_EQ(DecodeUlawBuffer(all_codes, decoded), 255u);
  for (int c = 0; c < 255; ++c) ASSERT_EQ(decoded[c], DecodeUlawFrame(static_cast<uint8_t>(c))) << c;

  EXPECT_EQ(EncodeAlawBuffer({}, codes), 0u);
  EXPECT_EQ(DecodeUlawBuffer(all_codes, {}), 0u);
}

TEST(CodecG711Test, PCMBytePairs) {
  EXPECT_EQ(MakePCMSample(0xFF, 0x38), -200);
  EXPECT_EQ(EncodePCMSample(-200), std::make_pair(uint8_t{0xFF}, uint8_t{0x38}));
  EXPECT_EQ(MakePCMSample(0x7F, 0xFF), INT16_MAX);
  EXPECT_EQ(MakePCMSample(0x80, 0x00), INT16_MIN);
  for (int x = INT16_MIN; x <= INT16_MAX; ++x) {
    const auto [high, low] = EncodePCMSample(static_cast<int16_t>(x));
    // The mask turns a negative x into its unsigned bit pattern: -200 is 65336, or 255 * 256 + 56,
    // high byte first.
    ASSERT_EQ(high * 256 + low, x & 0xFFFF) << x;
    ASSERT_EQ(MakePCMSample(high, low), x) << x;
  }
}

}  // namespace
}  // namespace k2v::rtp_server
