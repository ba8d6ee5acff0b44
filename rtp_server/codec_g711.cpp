#include "rtp_server/codec_g711.h"

#include <algorithm>
#include <array>

namespace k2v::rtp_server {

namespace {

// The G.191 arithmetic, evaluated once at compile time to fill the tables.
// Shifts of negative values are arithmetic; ~x of a negative sample is -x-1,
// the one's-complement magnitude G.711 codes.

constexpr uint8_t AlawCompress(int x) {
  int ix = (x < 0 ? ~x : x) >> 4;  // 0 to 2047
  if (ix > 15) {
    int e = 1;
    while (ix > 31) {
      ix >>= 1;
      ++e;
    }
    ix = ix - 16 + e * 16;
  }
  if (x >= 0) ix |= 0x80;
  return static_cast<uint8_t>(ix ^ 0x55);
}

constexpr int16_t AlawExpand(uint8_t c) {
  const int t = c ^ 0x55;
  const int e = (t & 0x7F) >> 4;
  int m = t & 0x0F;
  if (e > 0) m += 16;
  m = m * 16 + 8;  // half a quantisation step
  if (e > 1) m <<= e - 1;
  return static_cast<int16_t>(c > 127 ? m : -m);
}

constexpr uint8_t UlawCompress(int x) {
  int a = ((x < 0 ? ~x : x) >> 2) + 33;
  if (a > 0x1FFF) a = 0x1FFF;
  int s = 1;
  for (int i = a >> 6; i != 0; i >>= 1) ++s;
  const int high = 8 - s;
  const int low = 15 - ((a >> s) & 0x0F);
  int code = high * 16 + low;
  if (x >= 0) code |= 0x80;
  return static_cast<uint8_t>(code);
}

constexpr int16_t UlawExpand(uint8_t c) {
  const int sign = c >= 0x80 ? 1 : -1;
  const int n = ~c;
  const int e = (n >> 4) & 7;
  const int m = n & 0x0F;
  const int step = 4 << (e + 1);
  return static_cast<int16_t>(sign * ((128 << e) + step * m + step / 2 - 132));
}

// A-law only looks at sample >> 4 and mu-law at sample >> 2 (the sign
// included), so 12-bit and 14-bit indexes cover every 16-bit sample.
constexpr int kAlawShift = 4;
constexpr int kUlawShift = 2;

template <int Shift, uint8_t (*Compress)(int)>
constexpr auto MakeEncodeTable() {
  std::array<uint8_t, ((1u << 16) >> Shift)> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = Compress(static_cast<int16_t>(static_cast<uint16_t>(i << Shift)));
  }
  return table;
}

template <int16_t (*Expand)(uint8_t)>
constexpr auto MakeDecodeTable() {
  std::array<int16_t, 256> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = Expand(static_cast<uint8_t>(i));
  return table;
}

constexpr auto kAlawEncode = MakeEncodeTable<kAlawShift, AlawCompress>();
constexpr auto kUlawEncode = MakeEncodeTable<kUlawShift, UlawCompress>();
constexpr auto kAlawDecode = MakeDecodeTable<AlawExpand>();
constexpr auto kUlawDecode = MakeDecodeTable<UlawExpand>();

inline uint8_t AlawCode(int16_t sample) { return kAlawEncode[static_cast<uint16_t>(sample) >> kAlawShift]; }
inline uint8_t UlawCode(int16_t sample) { return kUlawEncode[static_cast<uint16_t>(sample) >> kUlawShift]; }

}  // namespace

uint8_t EncodeAlawFrame(int16_t sample) { return AlawCode(sample); }

int16_t DecodeAlawFrame(uint8_t code) { return kAlawDecode[code]; }

uint8_t EncodeUlawFrame(int16_t sample) { return UlawCode(sample); }

int16_t DecodeUlawFrame(uint8_t code) { return kUlawDecode[code]; }

size_t EncodeAlawBuffer(std::span<const int16_t> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = AlawCode(in[i]);
  return n;
}

size_t DecodeAlawBuffer(std::span<const uint8_t> in, std::span<int16_t> out) {
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = kAlawDecode[in[i]];
  return n;
}

size_t EncodeUlawBuffer(std::span<const int16_t> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = UlawCode(in[i]);
  return n;
}

size_t DecodeUlawBuffer(std::span<const uint8_t> in, std::span<int16_t> out) {
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = kUlawDecode[in[i]];
  return n;
}

}  // namespace k2v::rtp_server
