// G.711 sample coding (A-law for RTP payload type 8, mu-law for type 0) and
// the byte-pair form of 16-bit linear samples (payload type 10). The results
// are those of the ITU-T G.191 reference routines applied to 16-bit samples,
// for every code and every sample value. All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace k2v::rtp_server {

// One 16-bit linear sample to its A-law code.
uint8_t EncodeAlawFrame(int16_t sample);
// One A-law code to its 16-bit linear sample (never 0, within +-32256).
int16_t DecodeAlawFrame(uint8_t code);
// One 16-bit linear sample to its mu-law code.
uint8_t EncodeUlawFrame(int16_t sample);
// One mu-law code to its 16-bit linear sample (within +-32124).
int16_t DecodeUlawFrame(uint8_t code);

// The sample whose big-endian two's-complement bytes are high, low.
inline int16_t MakePCMSample(uint8_t high, uint8_t low) {
  return static_cast<int16_t>(static_cast<uint16_t>((high << 8) | low));
}

// The big-endian bytes of a sample: high byte first, then low byte.
inline std::pair<uint8_t, uint8_t> EncodePCMSample(int16_t sample) {
  const auto bits = static_cast<uint16_t>(sample);
  return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

// Whole frames at once, for the per-packet paths: each converts
// min(in.size(), out.size()) values and returns that count.
size_t EncodeAlawBuffer(std::span<const int16_t> in, std::span<uint8_t> out);
size_t DecodeAlawBuffer(std::span<const uint8_t> in, std::span<int16_t> out);
size_t EncodeUlawBuffer(std::span<const int16_t> in, std::span<uint8_t> out);
size_t DecodeUlawBuffer(std::span<const uint8_t> in, std::span<int16_t> out);

}  // namespace k2v::rtp_server
