// One-way delay of captured audio: from a sample entering the capture
// stream to its RTP frame leaving the engine's socket, for the stream
// latencies given on the command line (seconds; default 0.2 and 0.02).
//
// A player client writes a click into the default sink of a PulseAudio whose
// default source is that sink's monitor; the engine captures it and sends it
// as A-law frames to a socket of this program. Three moments per click:
//   written  - the player hands the click to the server,
//   captured - the engine's capture callback receives it,
//   sent     - the frame carrying it arrives on the loopback socket (the
//              send itself is a few microseconds earlier).
// Needs PULSE_SERVER (bench/audio_delay.sh starts a server). The figures
// include the player's own 10 ms buffer; the null sink renders on its own
// timer, so treat them as this machine's, not a phone's.
//
// With "--load SECONDS" it instead carries a call's audio both ways for that
// long (the peer sends 20 ms A-law frames, the engine sends what it
// captures) and prints the CPU time the engine's threads used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtp_server/codec_g711.h"
#include "rtp_server/rtp_server.h"
#include "rtp_server/testing/media_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using k2v::rtp_server::RecordCallback;
using k2v::rtp_server::SoundClient;
using k2v::rtp_server::SoundStatus;

constexpr int16_t kClick = 30000;
constexpr int kClicks = 25;

std::atomic<int64_t> captured_at{0};  // steady-clock ns of the chunk that held the click

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The real PulseAudio client with the capture callback timed.
class TimedClient : public SoundClient {
 public:
  explicit TimedClient(std::unique_ptr<SoundClient> inner) : inner_(std::move(inner)) {}
  SoundStatus ListCards(std::vector<k2v::rtp_server::SoundCard>& c) override { return inner_->ListCards(c); }
  SoundStatus ListSinks(std::vector<k2v::rtp_server::SoundDevice>& d) override {
    return inner_->ListSinks(d);
  }
  SoundStatus ListSources(std::vector<k2v::rtp_server::SoundDevice>& d) override {
    return inner_->ListSources(d);
  }
  SoundStatus GetSink(const std::string& n, k2v::rtp_server::SoundDevice& d) override {
    return inner_->GetSink(n, d);
  }
  SoundStatus GetSource(const std::string& n, k2v::rtp_server::SoundDevice& d) override {
    return inner_->GetSource(n, d);
  }
  SoundStatus SetCardProfile(uint32_t i, const std::string& p) override {
    return inner_->SetCardProfile(i, p);
  }
  SoundStatus SetSinkPort(uint32_t i, const std::string& p) override { return inner_->SetSinkPort(i, p); }
  SoundStatus SetSourcePort(uint32_t i, const std::string& p) override { return inner_->SetSourcePort(i, p); }
  std::shared_ptr<k2v::rtp_server::SoundStream> CreatePlaybackStream(const k2v::rtp_server::StreamRequest& r,
                                                                     k2v::rtp_server::PlaybackCallback f,
                                                                     SoundStatus& s) override {
    return inner_->CreatePlaybackStream(r, std::move(f), s);
  }
  std::shared_ptr<k2v::rtp_server::SoundStream> CreateRecordStream(const k2v::rtp_server::StreamRequest& r,
                                                                   RecordCallback deliver,
                                                                   SoundStatus& s) override {
    return inner_->CreateRecordStream(
        r,
        [deliver = std::move(deliver)](std::span<const int16_t> samples) {
          for (int16_t sample : samples) {
            if (sample > kClick / 2) {
              int64_t expected = 0;
              captured_at.compare_exchange_strong(expected, Now());
              break;
            }
          }
          deliver(samples);
        },
        s);
  }

 private:
  std::unique_ptr<SoundClient> inner_;
};

struct Figures {
  std::vector<double> total_ms, daemon_ms;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

bool Measure(double latency, Figures& figures) {
  // The call's far end, on 127.0.0.2 (the engine drops its own address).
  const k2v::rtp_server::testing::MediaPeer peer;
  const int fd = peer.fd;

  auto engine = k2v::rtp_server::RTPServer::New(2);
  engine->log.LogLevel = 0;
  engine->sound_connect = [](const std::string& name, SoundStatus& status) -> std::unique_ptr<SoundClient> {
    auto inner = k2v::rtp_server::ConnectPulse(name, status);
    if (!inner) return nullptr;
    return std::make_unique<TimedClient>(std::move(inner));
  };
  engine->RecordLatency = latency;
  engine->Setup("127.0.0.1", 0, "127.0.0.1", 0, 0);
  engine->Start();
  engine->StartAudioHandler();
  engine->OpenRecordStream();
  if (!engine->RecordStream()) {
    std::fprintf(stderr, "no capture stream (is PULSE_SERVER set?)\n");
    return false;
  }
  engine->RemoteAddress = 0x7F000002;
  engine->RemotePort = peer.port;
  engine->Codec = 8;
  engine->StartRecordStream();

  SoundStatus status;
  auto player = k2v::rtp_server::ConnectPulse("k2v delay player", status);
  if (!player) {
    std::fprintf(stderr, "player: %s\n", status.error.c_str());
    return false;
  }
  std::atomic<bool> armed{false};
  std::atomic<int64_t> written_at{0};
  auto stream = player->CreatePlaybackStream(
      {.buffer_bytes = 160},
      [&](std::span<int16_t> slots) {
        std::fill(slots.begin(), slots.end(), 0);
        if (armed.exchange(false)) {
          std::fill(slots.begin(), slots.begin() + std::min<size_t>(8, slots.size()), kClick);
          written_at = Now();
        }
      },
      status);
  if (!stream || !stream->Cork(false).ok()) {
    std::fprintf(stderr, "player stream: %s\n", status.error.c_str());
    return false;
  }
  std::this_thread::sleep_for(1s);  // settle
  std::vector<uint8_t> buffer(2048);
  for (int click = 0; click < kClicks; ++click) {
    // Drain what is in flight, then click.
    while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
    captured_at = 0;
    written_at = 0;
    armed = true;
    const auto deadline = Clock::now() + 5s;
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      const int64_t arrived = Now();
      for (ssize_t i = 16; i < n; ++i) {
        if (k2v::rtp_server::DecodeAlawFrame(buffer[static_cast<size_t>(i)]) > kClick / 2) {
          seen = true;
          break;
        }
      }
      if (seen && written_at != 0 && captured_at != 0) {
        figures.total_ms.push_back(static_cast<double>(arrived - written_at) / 1e6);
        figures.daemon_ms.push_back(static_cast<double>(arrived - captured_at) / 1e6);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  stream->Delete();
  player.reset();
  engine->Stop();
  return true;
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Load(int seconds) {
  // The call's far end, on 127.0.0.2 (the engine drops its own address).
  const k2v::rtp_server::testing::MediaPeer peer;
  const int fd = peer.fd;
  const double before = CpuSeconds(RUSAGE_SELF);
  auto engine = k2v::rtp_server::RTPServer::New(2);
  engine->log.LogLevel = 0;
  engine->Setup("127.0.0.1", 0, "127.0.0.1", 0, 0);
  engine->Start();
  engine->StartAudioHandler();
  while (engine->rtp_socket < 0) std::this_thread::sleep_for(10ms);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(engine->rtp_socket, reinterpret_cast<sockaddr*>(&bound), &length);
  engine->OpenPlaybackStream();
  engine->OpenRecordStream();
  if (!engine->RecordStream() || !engine->PlaybackStream()) {
    std::fprintf(stderr, "no streams (is PULSE_SERVER set?)\n");
    return 1;
  }
  engine->RemoteAddress = 0x7F000002;
  engine->RemotePort = peer.port;
  engine->StartPlaybackStream();
  engine->StartRecordStream();
  // The peer's own work is measured on its thread and taken off the total.
  std::atomic<double> peer_cpu{0};
  std::atomic<uint64_t> received{0};
  std::thread talker([&] {
    std::vector<uint8_t> datagram(12 + 160);
    datagram[0] = 0x80;
    datagram[1] = 8;
    std::vector<uint8_t> in(2048);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto next = Clock::now();
    for (uint16_t sequence = 0; Clock::now() < end; ++sequence) {
      datagram[2] = static_cast<uint8_t>(sequence >> 8);
      datagram[3] = static_cast<uint8_t>(sequence);
      for (size_t i = 0; i < 160; ++i) {
        datagram[12 + i] = k2v::rtp_server::EncodeAlawFrame(
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * static_cast<double>(i % 20) / 20)));
      }
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
      while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) ++received;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    peer_cpu = CpuSeconds(RUSAGE_THREAD);
  });
  talker.join();
  const double total = CpuSeconds(RUSAGE_SELF) - before;
  std::printf(
      "audio both ways for %d s: engine CPU %.2f s (%.1f%% of one core), frames received from it: %llu\n",
      seconds, total - peer_cpu, 100 * (total - peer_cpu) / seconds,
      static_cast<unsigned long long>(received.load()));
  engine->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load") return Load(std::atoi(argv[2]));
  std::vector<double> latencies;
  for (int i = 1; i < argc; ++i) latencies.push_back(std::atof(argv[i]));
  if (latencies.empty()) latencies = {0.2, 0.02};
  std::printf("%-10s %7s %22s %22s\n", "latency s", "clicks", "click->wire ms med/max",
              "callback->wire ms med/max");
  for (double latency : latencies) {
    Figures figures;
    if (!Measure(latency, figures)) return 1;
    std::printf("%-10.3f %7zu %10.1f / %-9.1f %10.2f / %-9.2f\n", latency, figures.total_ms.size(),
                Median(figures.total_ms), Max(figures.total_ms), Median(figures.daemon_ms),
                Max(figures.daemon_ms));
  }
  return 0;
}
