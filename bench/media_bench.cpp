// Costs of the media wire codecs and the G.711 coders on the sizes a call
// uses: one SDP body per offer or answer, one RTP packet and one 160-sample
// (20 ms) G.711 frame every 20 ms in each direction.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "network_packet/rtp/rtp_packet.h"
#include "network_packet/sdp/sdp_packet.h"
#include "rtp_server/codec_g711.h"

namespace {

using k2v::network_packet::rtp::RTPPacket;
using k2v::network_packet::sdp::SDPPacket;

// A G.711 code is one byte, so this one number sizes the PCM arrays, the code arrays and the
// payload of the RTP datagram alike.
constexpr size_t kFrameSamples = 160;

const std::string kOffer =
    "v=0\r\n"
    "o=alice 2890844526 2890844527 IN IP4 198.51.100.7\r\n"
    "s=call\r\n"
    "c=IN IP4 198.51.100.7\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 8 0 18 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

void BM_SdpParse(benchmark::State& state) {
  for (auto _ : state) {
    SDPPacket p = SDPPacket::New();
    // The packet is built anew for each pass, so no field is left over from the previous parse,
    // and its construction is part of the time.
    p.Parse(kOffer);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOffer.size()));
}
BENCHMARK(BM_SdpParse);

void BM_SdpMarshall(benchmark::State& state) {
  SDPPacket p = SDPPacket::New();
  // Prepared once, outside the loop: the time covers only Marshall and the string it returns,
  // including the freeing of that string.
  p.Defaults();
  p.Session.NetworkAddress = "192.168.1.20";
  p.Audio.Port = 12000;
  for (auto _ : state) {
    std::string body = p.Marshall();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_SdpMarshall);

// A received voice frame: 12-byte header plus 160 bytes of A-law.
std::vector<uint8_t> VoiceDatagram() {
  std::vector<uint8_t> d(12 + kFrameSamples);
  // Fills all 172 bytes with 0, 1, 2 and so on, so it has to run before the two header bytes are
  // set. What stays of it gives sequence number 0x0203 and timestamp 0x04050607.
  std::iota(d.begin(), d.end(), uint8_t{0});
  // Version 2 with no padding, extension or CSRC entries, which is what makes the header exactly
  // 12 bytes and starts the payload at offset 12.
  d[0] = 0x80;
  d[1] = 0x08;
  return d;
}

void BM_RtpParse(benchmark::State& state) {
  const std::vector<uint8_t> datagram = VoiceDatagram();
  // One packet serves all passes, so unlike BM_SdpParse its construction is not timed.
  RTPPacket p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.Parse(datagram));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_RtpParse);

void BM_RtpMarshal(benchmark::State& state) {
  const std::vector<uint8_t> datagram = VoiceDatagram();
  RTPPacket p;
  p.Parse(datagram);
  for (auto _ : state) {
    std::vector<uint8_t> wire = p.Marshal();
    benchmark::DoNotOptimize(wire.data());
  }
}
BENCHMARK(BM_RtpMarshal);

// Pseudo-random samples over the whole int16 range, from a fixed seed, so that the encoders get
// the same input in every run.
std::array<int16_t, kFrameSamples> SpeechLikeFrame() {
  std::array<int16_t, kFrameSamples> frame{};
  uint32_t seed = 12345;
  for (int16_t& s : frame) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the upper half is taken. The
    // first step gives 3554416254, whose upper half 54236 becomes the sample -11300.
    s = static_cast<int16_t>(seed >> 16);
  }
  return frame;
}

template <size_t (*Encode)(std::span<const int16_t>, std::span<uint8_t>)>
void BM_EncodeFrame(benchmark::State& state) {
  const auto samples = SpeechLikeFrame();
  std::array<uint8_t, kFrameSamples> codes{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(samples.data());
    Encode(samples, codes);
    benchmark::DoNotOptimize(codes.data());
    // Makes the compiler assume that the codes are read here; without it, stores that nothing
    // reads could be dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrameSamples));
}
BENCHMARK(BM_EncodeFrame<k2v::rtp_server::EncodeAlawBuffer>)->Name("BM_G711AlawEncodeFrame");
BENCHMARK(BM_EncodeFrame<k2v::rtp_server::EncodeUlawBuffer>)->Name("BM_G711UlawEncodeFrame");

template <size_t (*Decode)(std::span<const uint8_t>, std::span<int16_t>)>
void BM_DecodeFrame(benchmark::State& state) {
  std::array<uint8_t, kFrameSamples> codes{};
  // Codes 40 to 199, without wrapping, so both values of the top bit, the sign in G.711, occur.
  std::iota(codes.begin(), codes.end(), uint8_t{40});
  std::array<int16_t, kFrameSamples> samples{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(codes.data());
    Decode(codes, samples);
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrameSamples));
}
BENCHMARK(BM_DecodeFrame<k2v::rtp_server::DecodeAlawBuffer>)->Name("BM_G711AlawDecodeFrame");
BENCHMARK(BM_DecodeFrame<k2v::rtp_server::DecodeUlawBuffer>)->Name("BM_G711UlawDecodeFrame");

// The per-sample entry points, as a loop that does not use the frame helpers.
void BM_G711AlawEncodeFramePerSample(benchmark::State& state) {
  const auto samples = SpeechLikeFrame();
  std::array<uint8_t, kFrameSamples> codes{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(samples.data());
    // Same input as BM_G711AlawEncodeFrame, so the difference in time per iteration is that
    // between 160 single calls and one buffer call.
    for (size_t i = 0; i < kFrameSamples; ++i) codes[i] = k2v::rtp_server::EncodeAlawFrame(samples[i]);
    benchmark::DoNotOptimize(codes.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_G711AlawEncodeFramePerSample);

}  // namespace

BENCHMARK_MAIN();
