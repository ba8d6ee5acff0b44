// Cost of the media engine's receive path per packet: parse the RTP header,
// decode a 20 ms frame (160 G.711 samples) and put it into the jitter
// buffer. Packets carry consecutive sequence numbers, and the samples are
// taken out again through the playback callback in batches of 25 frames,
// so that the buffer never fills.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtp_server/rtp_server.h"
#include "rtp_server/testing/fake_sound.h"

namespace {

using k2v::rtp_server::AudioStream;
using k2v::rtp_server::RTPPacket;
using k2v::rtp_server::RTPServer;

constexpr uint32_t kLocal = 0x7F000001;
constexpr uint32_t kPeer = 0x7F000002;
constexpr size_t kFrameSamples = 160;
constexpr int kFramesPerDrain = 25;

struct RunningStream : AudioStream {
  RunningStream()
      : AudioStream(std::make_shared<k2v::rtp_server::testing::FakeSoundStream>(
            1, k2v::rtp_server::StreamRequest{})) {
    running = true;
  }
};

std::unique_ptr<RTPServer> Engine() {
  auto engine = RTPServer::New(2);
  engine->log.LogLevel = 0;
  engine->SetPlaybackStream(std::make_shared<RunningStream>());
  engine->PlaybackActive = true;
  engine->RemoteAddress = kPeer;
  return engine;
}

std::vector<uint8_t> Datagram(uint8_t type) {
  std::vector<uint8_t> out = {0x80, type, 0x00, 0x01, 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78};
  for (size_t i = 0; i < kFrameSamples; ++i) out.push_back(static_cast<uint8_t>(i * 37));
  return out;
}

void Drain(RTPServer& engine, std::array<int16_t, kFrameSamples * kFramesPerDrain>& sink) {
  engine.PlaybackSamples(sink);
  benchmark::DoNotOptimize(sink);
}

// The next sequence number into the datagram's header.
void Number(std::vector<uint8_t>& datagram, uint16_t& sequence) {
  ++sequence;
  datagram[2] = static_cast<uint8_t>(sequence >> 8);
  datagram[3] = static_cast<uint8_t>(sequence);
}

// Parse, decode and queue: HandlePacket after the header is read.
void BM_ParseDecodeQueue(benchmark::State& state) {
  auto engine = Engine();
  std::vector<uint8_t> datagram = Datagram(static_cast<uint8_t>(state.range(0)));
  std::array<int16_t, kFrameSamples * kFramesPerDrain> sink{};
  int frames = 0;
  uint16_t sequence = 0;
  for (auto _ : state) {
    Number(datagram, sequence);
    RTPPacket packet = RTPPacket::New(kPeer, 4000, kLocal, 5004);
    packet.Parse(datagram);
    engine->HandlePacket(packet);
    if (++frames == kFramesPerDrain) {
      Drain(*engine, sink);
      frames = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["overrun"] = static_cast<double>(engine->playback_buffer_overrun);
}
BENCHMARK(BM_ParseDecodeQueue)->Arg(8)->Arg(0)->ArgName("payload_type");

// The whole per-datagram path after the socket read: the size checks, the
// control data (IP_PKTINFO), the own-packet check, then the above.
void BM_ReceiveDatagram(benchmark::State& state) {
  auto engine = Engine();
  engine->Setup("127.0.0.1", 5004, "127.0.0.1", 0, 0);
  std::vector<uint8_t> datagram = Datagram(8);
  std::vector<uint8_t> control(CMSG_SPACE(sizeof(in_pktinfo)));
  msghdr message{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(kLocal);
  info.ipi_addr.s_addr = htonl(kLocal);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_addr.s_addr = htonl(kPeer);
  sender.sin_port = htons(4000);
  std::array<int16_t, kFrameSamples * kFramesPerDrain> sink{};
  int frames = 0;
  uint16_t sequence = 0;
  for (auto _ : state) {
    Number(datagram, sequence);
    engine->HandleDatagram(datagram, control.data(), control.size(), sender);
    if (++frames == kFramesPerDrain) {
      Drain(*engine, sink);
      frames = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDatagram);

// A packet from a stranger: dropped before any decoding (logging off).
void BM_DropForeignSource(benchmark::State& state) {
  auto engine = Engine();
  const std::vector<uint8_t> datagram = Datagram(8);
  for (auto _ : state) {
    RTPPacket packet = RTPPacket::New(0x0A000001, 4000, kLocal, 5004);
    packet.Parse(datagram);
    engine->HandlePacket(packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DropForeignSource);

}  // namespace

BENCHMARK_MAIN();
