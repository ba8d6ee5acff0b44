// Real audio through a real PulseAudio: the engine's capture stream turns a
// tone played into the default sink into RTP frames for the peer, and RTP
// from the peer comes out of the sink with volume and mute applied. The
// server has one 8000 Hz mono null sink, so its monitor is the default
// source. The null sink's clock is not real time here: the checks look at
// what the audio carries, never at its rate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtp_server/codec_g711.h"
#include "rtp_server/rtp_server.h"
#include "rtp_server/testing/media_peer.h"
#include "tests/harness/lossy_relay.h"
#include "tests/harness/pulse.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::rtp_server {
namespace {

using namespace std::chrono_literals;
using CaptureWriter = xlog::testing::CaptureWriter;
using testing::MediaPeer;

constexpr uint32_t kPeer = 0x7F000002;  // another loopback address: the engine drops its own packets
constexpr int16_t kAmplitude = 10000;

// A tone of 400 Hz at 8000 Hz: 20 samples a period, sample `n`.
int16_t Tone(uint64_t n, double amplitude = kAmplitude) {
  return static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * static_cast<double>(n % 20) / 20)));
}

int Peak(std::span<const int16_t> samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

class AudioPulseTest : public ::testing::Test {
 protected:
  // The sound server's devices: one null sink, whose monitor is then the
  // only source.
  virtual std::vector<std::string> Modules() const {
    return {
        "module-null-sink sink_name=k2v_sink rate=8000 channels=1 "
        "sink_properties=device.description=K2vSink"};
  }
  void SetUp() override {
    std::string error;
    pulse = k2v::testing::PulseServer::Start({.modules = Modules()}, &error);
    ASSERT_TRUE(pulse) << error;
    pulse->Export();
    // The streams open on the server's defaults.
    ASSERT_TRUE(pulse->Pactl({"set-default-sink", "k2v_sink"}));
    ASSERT_TRUE(pulse->Pactl({"set-default-source", "k2v_sink.monitor"}));
    engine = RTPServer::New(2);
    engine->log = xlog::Xlog(log);
    engine->log.SetPrefix("[RTPServer-%d] ", 2);
    engine->log.LogLevel = 0x1F;  // no TRACE: the callbacks would write a line per request
    engine->Setup("127.0.0.1", 0, "127.0.0.1", 0, 0);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitFor([&] { return engine->rtp_socket >= 0; }));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(engine->rtp_socket, reinterpret_cast<sockaddr*>(&bound), &length);
    engine_port = ntohs(bound.sin_port);
    ASSERT_TRUE(engine->StartAudioHandler());
    engine->OpenPlaybackStream();
    engine->OpenRecordStream();
    ASSERT_NE(engine->PlaybackStream(), nullptr);
    ASSERT_NE(engine->RecordStream(), nullptr);
    engine->RemoteAddress = kPeer;
    engine->RemotePort = peer.port;
  }
  void TearDown() override {
    if (engine) engine->Stop();
  }
  static bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The block of `pactl list <what>` about one stream ("Sink Input #3").
  std::string Section(const std::string& what, const std::string& header) {
    return k2v::testing::PactlSection(pulse->Pactl({"list", what}).value_or(""), header);
  }

  // The tone of the peer, as A-law RTP a little faster than real time (so
  // that the playback queue never runs dry), until `talking` is cleared.
  void Talk(const std::atomic<bool>& talking) {
    uint64_t n = 0;
    uint16_t sequence = 0;
    while (talking) {
      std::vector<uint8_t> datagram = {
          0x80, 8, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 0, 0, 0, 0, 0, 0,
          0,    1};
      ++sequence;
      for (int i = 0; i < 160; ++i) datagram.push_back(EncodeAlawFrame(Tone(n++)));
      peer.SendTo(engine_port, datagram);
      std::this_thread::sleep_for(10ms);
    }
  }

  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  std::unique_ptr<k2v::testing::PulseServer> pulse;
  std::unique_ptr<RTPServer> engine;
  MediaPeer peer;
  uint16_t engine_port = 0;
};

// Frames leave for the peer carrying what the microphone (here: the sink's
// monitor) hears, in the call's codec; a muted microphone sends silence.
TEST_F(AudioPulseTest, CapturedToneLeavesAsTwentyMillisecondFrames) {
  // The tone, played into the sink by a client of the test's own.
  SoundStatus status;
  auto player = ConnectPulse("k2v test tone", status);
  ASSERT_TRUE(player) << status.error;
  std::atomic<uint64_t> played{0};
  auto tone = player->CreatePlaybackStream(
      {.buffer_bytes = 1600},
      [&](std::span<int16_t> slots) {
        for (auto& slot : slots) slot = Tone(played++);
      },
      status);
  ASSERT_TRUE(tone) << status.error;
  ASSERT_TRUE(tone->Cork(false).ok());

  // The server asks the new playback stream for data before it runs (at
  // creation and when primed): reported once, not once per request.
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] PlaybackSamples - no active stream - samples: "), 1u);
  engine->StartRecordStream();
  struct Case {
    uint8_t codec;
    bool muted;
  } cases[] = {{8, false}, {0, false}, {8, true}};
  for (const auto& c : cases) {
    engine->Codec = c.codec;
    engine->RecordMuted = c.muted;
    auto decode = [&](const std::vector<uint8_t>& datagram, std::vector<int16_t>& samples) {
      samples.clear();
      for (size_t i = 12; i < datagram.size(); ++i) {  // after the 12-byte header
        samples.push_back(c.codec == 8 ? DecodeAlawFrame(datagram[i]) : DecodeUlawFrame(datagram[i]));
      }
    };
    std::vector<int16_t> samples;
    auto matches = [&](const std::vector<uint8_t>& datagram) {
      if (datagram.size() != 172 || (datagram[1] & 0x7F) != c.codec) return false;
      decode(datagram, samples);
      const int peak = Peak(samples);
      return c.muted ? peak <= 8 : peak > kAmplitude * 8 / 10 && peak < kAmplitude * 12 / 10;
    };
    // Frames queued before the switch, and frames that straddle a gap when
    // the loaded machine underruns the player, do not count: five in a row
    // must carry the new setting.
    int in_a_row = 0;
    for (int i = 0; i < 1000 && in_a_row < 5; ++i) {
      auto datagram = peer.Receive();
      ASSERT_FALSE(datagram.empty()) << "no frame from the engine";
      in_a_row = matches(datagram) ? in_a_row + 1 : 0;
    }
    EXPECT_EQ(in_a_row, 5) << "codec " << int(c.codec) << " muted " << c.muted;
  }
  engine->StopRecordStream();
  tone->Delete();
}

// A source that posts its audio a second at a time (the server's sine
// source does) still has its voice sent: the capture stream must not bound
// the server's record buffer below such a block, or every block is dropped
// there and the call goes silent.
TEST_F(AudioPulseTest, ASourceWithLargeBlocksIsStillSent) {
  ASSERT_TRUE(pulse->Pactl({"load-module", "module-sine-source", "source_name=k2v_tone", "rate=8000"}));
  ASSERT_TRUE(engine->SetAudioSource("k2v_tone"));
  // A capture queue that holds such a block: then every sample is sent.
  ASSERT_TRUE(engine->Setup("127.0.0.1", 0, "127.0.0.1", 0, 16000));
  engine->StartRecordStream();
  // 100 frames are two seconds of audio; a capped record buffer lets
  // through a few frames a second.
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (frames < 100 && std::chrono::steady_clock::now() < deadline) {
    if (!peer.Receive(1s).empty()) ++frames;
  }
  EXPECT_EQ(frames, 100);
  engine->StopRecordStream();
}

// RTP from the peer is decoded and played into the sink, with the playback
// volume and mute applied on the way.
TEST_F(AudioPulseTest, PeerAudioIsPlayedWithVolumeAndMute) {
  SoundStatus status;
  auto listener = ConnectPulse("k2v test monitor", status);
  ASSERT_TRUE(listener) << status.error;
  std::mutex mutex;
  std::deque<int> peaks;  // per 160 samples heard
  std::vector<int16_t> pending;
  auto monitor = listener->CreateRecordStream(
      {.buffer_bytes = 320},
      [&](std::span<const int16_t> samples) {
        std::lock_guard lock(mutex);
        pending.insert(pending.end(), samples.begin(), samples.end());
        while (pending.size() >= 160) {
          peaks.push_back(Peak(std::span<const int16_t>(pending.data(), 160)));
          pending.erase(pending.begin(), pending.begin() + 160);
        }
      },
      status);
  ASSERT_TRUE(monitor) << status.error;
  ASSERT_TRUE(monitor->Cork(false).ok());

  engine->StartPlaybackStream();
  // The peer talks a little faster than real time, so the playback queue
  // stays full and the sink never plays gaps.
  std::atomic<bool> talking{true};
  std::thread talker([&] { Talk(talking); });
  struct Case {
    double volume;
    bool muted;
    int low, high;  // the peak the sink must play
  } cases[] = {{1.0, false, kAmplitude * 9 / 10, kAmplitude * 11 / 10},
               {0.5, false, kAmplitude * 45 / 100, kAmplitude * 55 / 100},
               {1.0, true, 0, 0}};
  for (const auto& c : cases) {
    engine->PlaybackVolume = c.volume;
    engine->PlaybackMuted = c.muted;
    // Once the setting shows, twenty blocks in a row keep it (what was
    // queued before the change has been played by then).
    int in_a_row = 0;
    const bool held = WaitFor([&] {
      std::lock_guard lock(mutex);
      while (!peaks.empty()) {
        const int peak = peaks.front();
        peaks.pop_front();
        in_a_row = peak >= c.low && peak <= c.high ? in_a_row + 1 : 0;
        if (in_a_row >= 20) return true;
      }
      return false;
    });
    EXPECT_TRUE(held) << "volume " << c.volume << " muted " << c.muted;
  }
  talking = false;
  talker.join();
  monitor->Delete();
}

// After a call the receive loop corks the idle playback stream; a call that
// starts playback while that cork is on its way must still be heard.
TEST_F(AudioPulseTest, TheQuietSocketStepCorksButNeverSilencesACallStartingMeanwhile) {
  auto stream = engine->PlaybackStream();
  const std::string header = "Sink Input #" + std::to_string(stream->index);
  auto corked = [&] { return Section("sink-inputs", header).find("Corked: yes") != std::string::npos; };
  for (int round = 0; round < 10; ++round) {
    engine->StartPlaybackStream();
    engine->StopPlaybackStream();
    engine->QuietSocket();
    EXPECT_FALSE(stream->running);
    EXPECT_TRUE(corked()) << "round " << round;

    engine->StartPlaybackStream();
    engine->StopPlaybackStream();
    std::thread call([&] { engine->StartPlaybackStream(); });
    engine->QuietSocket();
    call.join();
    EXPECT_TRUE(stream->running);
    EXPECT_FALSE(corked()) << "round " << round;
  }
  EXPECT_EQ(engine->PlaybackStream(), stream);
}

// The peer's voice crosses a bad network (5% of its packets lost, each
// delayed 0 to 40 ms, so that they also overtake each other) on its way
// to the engine, and what the sink plays is checked frame by frame: the
// frames come out in the order they were sent, and a gap holds no more
// concealed frames than packets were lost there. Each frame is a 1 kHz
// tone, 20 whole periods, whose level tells the frame's number.
TEST_F(AudioPulseTest, AudioThroughALossyNetworkPlaysInOrderWithLossesConcealed) {
  constexpr int kLevels = 16;
  // Level of frame `n`: far enough apart that G.711 (at most 512 off up
  // there) never mixes them up.
  auto level = [](uint64_t n) { return static_cast<int>(1500 * (n % kLevels + 2)); };
  // 1 kHz at 8000 Hz: 8 samples a period, the peak at the third.
  auto tone = [](int amplitude, size_t i) {
    return static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * static_cast<double>(i % 8) / 8)));
  };

  SoundStatus status;
  auto listener = ConnectPulse("k2v test monitor", status);
  ASSERT_TRUE(listener) << status.error;
  std::mutex mutex;
  std::vector<int16_t> heard;
  bool listening = false;
  auto monitor = listener->CreateRecordStream(
      {.buffer_bytes = 320},
      [&](std::span<const int16_t> samples) {
        std::lock_guard lock(mutex);
        if (listening) heard.insert(heard.end(), samples.begin(), samples.end());
      },
      status);
  ASSERT_TRUE(monitor) << status.error;
  ASSERT_TRUE(monitor->Cork(false).ok());
  engine->StartPlaybackStream();

  struct Case {
    uint8_t codec;
    uint32_t ssrc;
    uint64_t seed;
  } cases[] = {{8, 0x0A0B0C0D, 7}, {0, 0x01020304, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE("codec " + std::to_string(c.codec));
    // The peer and the relay on 127.0.0.2: the engine drops what comes
    // from its own address.
    std::string error;
    auto relay =
        k2v::testing::LossyRelay::Start({.listen_address = "127.0.0.2",
                                         .a_address = "127.0.0.2",
                                         .b_address = "127.0.0.1",
                                         .b_port = engine_port,
                                         .a_to_b = {.loss = 0.05, .delay_min_ms = 0, .delay_max_ms = 40},
                                         .seed = c.seed},
                                        &error);
    ASSERT_TRUE(relay) << error;
    // The sink plays (the engine's silence) before the peer starts.
    {
      std::lock_guard lock(mutex);
      heard.clear();
      listening = true;
    }
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mutex);
      return heard.size() >= 1600;
    }));
    constexpr int kFrames = 500;  // 10 s
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kFrames; ++n) {
      const auto sequence = static_cast<uint16_t>(1000 + n);
      const uint32_t timestamp = 160u * static_cast<uint32_t>(n);
      std::vector<uint8_t> datagram = {0x80,
                                       c.codec,
                                       static_cast<uint8_t>(sequence >> 8),
                                       static_cast<uint8_t>(sequence),
                                       static_cast<uint8_t>(timestamp >> 24),
                                       static_cast<uint8_t>(timestamp >> 16),
                                       static_cast<uint8_t>(timestamp >> 8),
                                       static_cast<uint8_t>(timestamp),
                                       static_cast<uint8_t>(c.ssrc >> 24),
                                       static_cast<uint8_t>(c.ssrc >> 16),
                                       static_cast<uint8_t>(c.ssrc >> 8),
                                       static_cast<uint8_t>(c.ssrc)};
      for (size_t i = 0; i < 160; ++i) {
        const int16_t sample = tone(level(static_cast<uint64_t>(n)), i);
        datagram.push_back(c.codec == 8 ? EncodeAlawFrame(sample) : EncodeUlawFrame(sample));
      }
      peer.SendTo(relay->port_for_a(), datagram, kPeer);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (n + 1)));
    }
    // Played out: the buffer's delay, then its concealment fading away.
    std::this_thread::sleep_for(500ms);
    std::vector<int16_t> played;
    {
      std::lock_guard lock(mutex);
      listening = false;
      played.swap(heard);
    }
    const uint64_t dropped = relay->a_to_b().dropped;
    relay.reset();

    // The periods: where the samples at the peaks sit (the third of every
    // 8), found as the phase whose samples are largest.
    size_t phase = 0;
    double best = 0;
    for (size_t p = 0; p < 8; ++p) {
      double sum = 0;
      for (size_t i = p; i < played.size(); i += 8) sum += played[i];
      if (sum > best) best = sum, phase = p;
    }
    std::vector<int> peaks;
    for (size_t i = phase; i < played.size(); i += 8) peaks.push_back(played[i]);
    // Frames: where the level changes, which is every 20 periods in step
    // with the first change.
    size_t first_change = 0;
    while (first_change + 1 < peaks.size() && std::abs(peaks[first_change + 1] - peaks[first_change]) < 700) {
      ++first_change;
    }
    ASSERT_LT(first_change + 1, peaks.size()) << "nothing was played";
    std::vector<int> frames;  // the number (mod kLevels) of each frame played; -1: not a sent frame
    for (size_t at = (first_change + 1) % 20; at + 20 <= peaks.size(); at += 20) {
      const auto [low, high] = std::minmax_element(peaks.begin() + at, peaks.begin() + at + 20);
      const int index = static_cast<int>(std::lround(*high / 1500.0)) - 2;
      const bool steady = *high - *low <= 8;
      frames.push_back(steady && index >= 0 && index < kLevels && std::abs(*high - level(index)) < 600 ? index
                                                                                                       : -1);
    }
    // From the first frame played to the last: each sent frame that follows
    // one played is a later one, and the frames in between are concealment
    // for the sent frames skipped (lost, or dropped to shorten the delay).
    // A gap may hold a few frames more while the buffer waits for a packet
    // that may only be late (its depth adapting, or the sender here held up
    // by the machine), but over the call the concealment stays near the
    // packets the network lost.
    const auto first = std::find_if(frames.begin(), frames.end(), [](int f) { return f >= 0; });
    const auto last = std::find_if(frames.rbegin(), frames.rend(), [](int f) { return f >= 0; }).base();
    ASSERT_LT(first, last);
    std::string heard_frames;  // for the failure messages: the number of each frame, "." for none
    for (auto it = first; it != last; ++it) heard_frames += *it < 0 ? '.' : "0123456789abcdef"[*it];
    int previous = *first;
    int between = 0;
    int sent_frames = 1;
    int concealed = 0;
    for (auto it = first + 1; it != last; ++it) {
      if (*it < 0) {
        ++between;
        continue;
      }
      const int step = (*it - previous + kLevels) % kLevels;
      EXPECT_TRUE(step >= 1 && step < kLevels / 2)
          << "frame " << *it << " after " << previous << " in " << heard_frames;
      EXPECT_LE(between, step - 1 + JitterBuffer::kQuietFrames) << heard_frames;
      concealed += between;
      sent_frames += step;
      previous = *it;
      between = 0;
    }
    EXPECT_GE(sent_frames, kFrames - 10) << heard_frames;
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(concealed, static_cast<int>(dropped) + kFrames / 25) << heard_frames;
  }
  monitor->Delete();
}

// A headset plugged in mid-call: the running streams are moved to it as
// they are, and a device that does not exist leaves them where they were.
class AudioRoutingTest : public AudioPulseTest {
 protected:
  std::vector<std::string> Modules() const override {
    auto modules = AudioPulseTest::Modules();
    modules.push_back(
        "module-null-sink sink_name=k2v_other rate=8000 channels=1 "
        "sink_properties=device.description=K2vOther");
    return modules;
  }
  // The device a stream sits on: the second column of `pactl list short`.
  std::optional<uint32_t> DeviceOf(const std::string& what, uint32_t stream) {
    std::istringstream lines(pulse->Pactl({"list", "short", what}).value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      uint32_t index, device;
      if (fields >> index >> device && index == stream) return device;
    }
    return std::nullopt;
  }
  std::optional<uint32_t> IndexOf(bool sink, const std::string& name) {
    auto device = sink ? engine->GetAudioSink(name) : engine->GetAudioSource(name);
    if (!device) return std::nullopt;
    return device->index;
  }
};

TEST_F(AudioRoutingTest, ADeviceChangeMidCallMovesTheLiveStreams) {
  engine->StartPlaybackStream();
  engine->StartRecordStream();
  auto playback = engine->PlaybackStream();
  auto record = engine->RecordStream();
  ASSERT_EQ(DeviceOf("sink-inputs", playback->index), IndexOf(true, "k2v_sink"));
  ASSERT_EQ(DeviceOf("source-outputs", record->index), IndexOf(false, "k2v_sink.monitor"));
  struct Case {
    bool sink;
    std::string name;
    bool moved;
    std::string on;  // where the stream must be afterwards
  } cases[] = {
      {true, "k2v_other", true, "k2v_other"},
      {true, "nosuch", false, "k2v_other"},
      {false, "k2v_other.monitor", true, "k2v_other.monitor"},
      {false, "nosuch", false, "k2v_other.monitor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sink ? engine->SetAudioSink(c.name) : engine->SetAudioSource(c.name), c.moved) << c.name;
    EXPECT_EQ(c.sink ? DeviceOf("sink-inputs", playback->index) : DeviceOf("source-outputs", record->index),
              IndexOf(c.sink, c.on))
        << c.name;
  }
  EXPECT_EQ(engine->PlaybackStream(), playback);
  EXPECT_EQ(engine->RecordStream(), record);
  EXPECT_TRUE(log->Has("INFO [RTPServer-2] SetAudioSink - playback stream moved to: k2v_other (K2vOther)"));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetAudioSink error retrieving sink: nosuch"));
  EXPECT_TRUE(log->Has("INFO [RTPServer-2] SetAudioSink - playback stream kept on: k2v_other"));
  EXPECT_TRUE(log->Has("INFO [RTPServer-2] SetAudioSource - record stream moved to: k2v_other.monitor ("));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetAudioSource error retrieving source: nosuch"));
  EXPECT_TRUE(log->Has("INFO [RTPServer-2] SetAudioSource - record stream kept on: k2v_other.monitor"));

  // The moved streams still carry the call: the peer's tone, played into
  // the new sink, is captured from its monitor and comes back in frames.
  std::atomic<bool> talking{true};
  std::thread talker([&] { Talk(talking); });
  int in_a_row = 0;
  std::vector<int16_t> samples;
  for (int i = 0; i < 1000 && in_a_row < 5; ++i) {
    auto datagram = peer.Receive();
    if (datagram.empty()) break;
    samples.clear();
    for (size_t at = 12; at < datagram.size(); ++at) samples.push_back(DecodeAlawFrame(datagram[at]));
    const int peak = Peak(samples);
    const bool tone = datagram.size() == 172 && peak > kAmplitude * 8 / 10 && peak < kAmplitude * 12 / 10;
    in_a_row = tone ? in_a_row + 1 : 0;
  }
  talking = false;
  talker.join();
  EXPECT_EQ(in_a_row, 5) << "the tone did not come back through the moved streams";
  engine->StopRecordStream();
  engine->StopPlaybackStream();
}

}  // namespace
}  // namespace k2v::rtp_server
