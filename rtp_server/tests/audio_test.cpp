// Device selection and the stream logic of the engine against the in-memory
// sound server: what a real server cannot show without a sound card (cards,
// profiles, ports), and the callbacks and the voice sender driven sample by
// sample. The same paths run against a real PulseAudio in
// audio_pulse_test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "rtp_server/codec_g711.h"
#include "rtp_server/rtp_server.h"
#include "rtp_server/testing/fake_sound.h"
#include "rtp_server/testing/media_peer.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::rtp_server {
namespace {

using namespace std::chrono_literals;
using testing::FakeSoundServer;
using testing::FakeSoundStream;
using testing::MediaPeer;
using CaptureWriter = xlog::testing::CaptureWriter;

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = RTPServer::New(2);
    engine->log = xlog::Xlog(log);
    engine->log.SetPrefix("[RTPServer-%d] ", 2);
    engine->sound_connect = sound.Connector();
    sound.sinks = {{.index = 0, .name = "speaker", .description = "Speaker", .active_port = "speaker-out"},
                   {.index = 1, .name = "earpiece", .description = "Earpiece", .active_port = "ear-out"}};
    sound.sink_ports = {{0, {"speaker-out"}}, {1, {"ear-out", "headset-out"}}};
    sound.sources = {{.index = 4, .name = "mic", .description = "Microphone", .active_port = "mic-in"},
                     {.index = 5, .name = "headset-mic", .description = "Headset microphone"}};
    sound.source_ports = {{4, {"mic-in", "headset-in"}}};
    sound.default_sink = "speaker";
    sound.default_source = "mic";
    sound.cards = {{.index = 9,
                    .name = "modem",
                    .driver = "alsa",
                    .active_profile = "off",
                    .profiles = {{"off", "Off", 0, 0}, {"voice-call", "Voice call", 1, 1}}}};
  }
  FakeSoundStream& Stream(size_t index) { return *sound.streams.at(index); }

  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  FakeSoundServer sound;
  std::unique_ptr<RTPServer> engine;
};

TEST_F(AudioTest, ProfileAndPortChangesGoToTheNamedDeviceAndEveryConnectionIsClosed) {
  EXPECT_EQ(engine->GetAudioProfileActive("modem"), std::make_pair(std::string("modem"), std::string("off")));
  EXPECT_TRUE(engine->SetAudioProfile("modem", "voice-call"));
  EXPECT_EQ(engine->GetAudioProfileActive("modem").second, "voice-call");
  EXPECT_FALSE(engine->SetAudioProfile("modem", "no-such-profile"));
  // Card names are compared exactly.
  EXPECT_FALSE(engine->SetAudioProfile("Modem", "off"));
  EXPECT_EQ(engine->GetAudioProfileActive("Modem"), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] GetAudioCard no such card: Modem"));

  EXPECT_TRUE(engine->SetSinkPort("earpiece", "headset-out"));
  EXPECT_EQ(engine->GetSinkPort("earpiece"),
            std::make_pair(std::string("earpiece"), std::string("headset-out")));
  EXPECT_EQ(engine->GetSinkPort("speaker").second, "speaker-out");  // the other sink untouched
  EXPECT_FALSE(engine->SetSinkPort("earpiece", "hdmi"));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetSinkPort error setting sink: No such entity"));
  EXPECT_FALSE(engine->SetSinkPort("nowhere", "ear-out"));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetSinkPort error retrieving sink"));
  EXPECT_EQ(engine->GetSinkPort("nowhere"), std::make_pair(std::string(), std::string()));

  EXPECT_TRUE(engine->SetSourcePort("mic", "headset-in"));
  EXPECT_EQ(engine->GetSourcePort("mic").second, "headset-in");
  EXPECT_FALSE(engine->SetSourcePort("mic", "line-in"));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetSourcePort error setting source: No such entity"));
  EXPECT_EQ(engine->GetSourcePort("").first, "mic");  // empty name: the default

  std::lock_guard lock(sound.mutex);
  EXPECT_EQ(sound.open_connections, 0);
  for (const auto& name : sound.connections) {
    EXPECT_TRUE(name == "k2v cards" || name == "k2v sinks" || name == "k2v sources") << name;
  }
}

TEST_F(AudioTest, AnUnreachableServerGivesEmptyResults) {
  sound.reachable = false;
  EXPECT_TRUE(engine->GetAudioCards().empty());
  EXPECT_TRUE(engine->GetAudioSinks().empty());
  EXPECT_TRUE(engine->GetAudioSources().empty());
  EXPECT_FALSE(engine->SetAudioSink("speaker"));
  EXPECT_FALSE(engine->SetAudioProfile("modem", "off"));
  EXPECT_EQ(engine->GetSinkPort("speaker"), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] GetAudioCards audio client: Connection refused"));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetAudioSink audio client: Connection refused"));
  engine->OpenPlaybackStream();
  engine->OpenRecordStream();
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] OpenPlaybackStream audio client: Connection refused"));
  EXPECT_EQ(engine->PlaybackStream(), nullptr);
  // Start and stop on absent streams only set flags.
  engine->StartPlaybackStream();
  engine->StartRecordStream();
  EXPECT_TRUE(engine->PlaybackActive && engine->RecordActive);
  engine->StopRecordStream();
  engine->StopPlaybackStream();
}

TEST_F(AudioTest, SelectedSinkIsUsedAndAnUnknownOneFallsBackToTheDefault) {
  ASSERT_TRUE(engine->SetAudioSink("earpiece"));
  engine->OpenPlaybackStream();
  ASSERT_EQ(sound.streams.size(), 1u);
  EXPECT_EQ(Stream(0).request.device_index, 1u);

  auto fresh = RTPServer::New(2);
  fresh->log = xlog::Xlog(log);
  fresh->sound_connect = sound.Connector();
  EXPECT_FALSE(fresh->SetAudioSink("bluetooth"));
  EXPECT_TRUE(log->Has("SetAudioSink error retrieving sink: bluetooth"));
  fresh->OpenPlaybackStream();
  ASSERT_EQ(sound.streams.size(), 2u);
  EXPECT_EQ(Stream(1).request.device_index, 0u);  // the default sink
}

// Before the start a selection is stored for the streams to open on (an
// unknown device keeps the last good choice); afterwards it moves the open
// stream, which is never closed or reopened for it.
TEST_F(AudioTest, SelectionsAreStoredBeforeTheStartAndMoveTheOpenStreamsAfterIt) {
  ASSERT_TRUE(engine->SetAudioSink("earpiece"));
  EXPECT_FALSE(engine->SetAudioSink("bluetooth"));
  ASSERT_TRUE(engine->SetAudioSource("headset-mic"));
  EXPECT_FALSE(engine->SetAudioSource("bluetooth"));
  EXPECT_FALSE(log->Has("kept on"));  // no stream to keep yet
  engine->OpenPlaybackStream();
  engine->OpenRecordStream();
  ASSERT_EQ(sound.streams.size(), 2u);
  FakeSoundStream& playback = Stream(0);
  FakeSoundStream& record = Stream(1);
  EXPECT_EQ(playback.request.device_index, 1u);
  EXPECT_EQ(record.request.device_index, 5u);
  EXPECT_TRUE(
      log->Has("DEBUG [RTPServer-2] OpenRecordStream - audio source: headset-mic (Headset microphone)"));

  struct Case {
    bool sink;
    const char* name;
    bool moved;
    const char* on;  // where the stream is afterwards
    const char* logged;
  } cases[] = {
      {true, "speaker", true, "speaker",
       "INFO [RTPServer-2] SetAudioSink - playback stream moved to: speaker (Speaker)"},
      {true, "nosuch", false, "speaker",
       "INFO [RTPServer-2] SetAudioSink - playback stream kept on: speaker"},
      {false, "mic", true, "mic",
       "INFO [RTPServer-2] SetAudioSource - record stream moved to: mic (Microphone)"},
      {false, "nosuch", false, "mic", "INFO [RTPServer-2] SetAudioSource - record stream kept on: mic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sink ? engine->SetAudioSink(c.name) : engine->SetAudioSource(c.name), c.moved) << c.name;
    EXPECT_EQ((c.sink ? playback : record).device, c.on) << c.name;
    EXPECT_EQ(log->Count(c.logged), 1u) << c.logged;
  }
  EXPECT_EQ(playback.moves, 1);
  EXPECT_EQ(record.moves, 1);
  EXPECT_FALSE(playback.deleted || record.deleted);
  EXPECT_EQ(sound.streams.size(), 2u);
  EXPECT_EQ(sound.open_connections, 2);  // only the long-lived clients

  // A stream the server cannot move stays where it is: false, logged.
  record.deleted = true;
  EXPECT_FALSE(engine->SetAudioSource("headset-mic"));
  EXPECT_TRUE(
      log->Has("ERROR [RTPServer-2] SetAudioSource - error moving record stream to: headset-mic, error: "));
  EXPECT_EQ(record.device, "mic");
}

TEST_F(AudioTest, StreamsAreSizedFromTheirOwnRateAndOpenedAsTheCallExpects) {
  engine->RecordLatency = 0.02;
  engine->OpenPlaybackStream();
  engine->OpenRecordStream();
  ASSERT_EQ(sound.streams.size(), 2u);
  FakeSoundStream& playback = Stream(0);
  FakeSoundStream& record = Stream(1);
  // 0.2 s at 8000 samples a second, two bytes each.
  EXPECT_EQ(playback.request.buffer_bytes, 3200u);
  EXPECT_EQ(record.request.buffer_bytes, 320u);
  EXPECT_EQ(record.request.device_index, StreamRequest::kDefaultDevice);
  // The playback stream's first buffer is asked for before it runs, then it
  // plays; the capture stream waits corked for a call.
  EXPECT_EQ(playback.primes, 1);
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] PlaybackSamples - no active stream - samples: 1600"), 1u);
  EXPECT_FALSE(playback.corked);
  EXPECT_TRUE(engine->PlaybackStream()->running);
  EXPECT_TRUE(record.corked);
  EXPECT_FALSE(engine->RecordStream()->running);
  EXPECT_TRUE(log->Has("DEBUG [RTPServer-2] OpenPlaybackStream - audio sink: speaker (Speaker)"));
  EXPECT_TRUE(log->Has("DEBUG [RTPServer-2] OpenRecordStream - audio source: mic (Microphone)"));

  engine->ClosePlaybackStream();
  engine->CloseRecordStream();
  EXPECT_TRUE(playback.deleted && record.deleted);
  EXPECT_EQ(sound.open_connections, 0);
  EXPECT_EQ(engine->PlaybackStream()->attached, false);
}

TEST_F(AudioTest, PlaybackAppliesGainAndMuteAndCountsUnderruns) {
  engine->OpenPlaybackStream();
  engine->StartPlaybackStream();
  struct Case {
    double volume;
    bool muted;
    int16_t in;
    int16_t out;
  } cases[] = {
      {1.0, false, 1234, 1234}, {2.0, false, 20000, -25536},  // no clipping: the product wraps
      {0.5, false, -3, -1},     {0.29, false, 100, 28},       // truncated toward zero
      {1.0, true, 1234, 0},
  };
  for (const auto& c : cases) {
    engine->PlaybackVolume = c.volume;
    engine->PlaybackMuted = c.muted;
    engine->PushPlaybackFrame(c.in);
    std::vector<int16_t> slots(3, 77);
    Stream(0).fill(slots);
    EXPECT_EQ(slots, (std::vector<int16_t>{c.out, 0, 0})) << c.volume << " " << c.in;
  }
  EXPECT_EQ(engine->playback_buffer_underrun, 2u * std::size(cases));
  engine->StopPlaybackStream();
  EXPECT_TRUE(log->Has("StopPlaybackStream - stopping stream - buffer samples underrun: 10, overrun: 0"));
}

TEST_F(AudioTest, CapturedAudioOnlyQueuedWhileRecordingAndAFullQueueCountsOverruns) {
  engine->Setup("127.0.0.1", 0, "127.0.0.1", 0, 100);
  engine->OpenRecordStream();
  std::vector<int16_t> chunk(60, 1000);
  auto deliver = Stream(0).deliver;
  // Corked: a stray chunk is dropped and reported.
  deliver(chunk);
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] RecordSamples - no active stream - samples: 60, closed: false"));
  engine->StartRecordStream();
  EXPECT_FALSE(Stream(0).corked);
  deliver(chunk);
  deliver(chunk);  // 120 for a queue of 100
  EXPECT_EQ(engine->RecordChannel()->Size(), 100u);
  EXPECT_EQ(engine->record_buffer_overrun, 20u);
  engine->RecordActive = false;
  deliver(chunk);
  EXPECT_TRUE(log->Has("TRACE [RTPServer-2] RecordSamples - recording disabled - samples: 60"));
  engine->CloseRecordStream();
  EXPECT_TRUE(log->Has("CloseRecordStream - stream closed - buffer samples underrun: 0, overrun: 20"));
  EXPECT_EQ(engine->record_buffer_overrun, 0u);
}

// A callback for a stream that is not running (opening, or marked stopped
// before the server has taken the cork) is answered at once: silence for
// playback, a dropped chunk for capture, counted and reported once per stop.
// It runs on the sound client's thread with the client's lock held, so any
// wait there would hold up the cork and whoever waits for it.
TEST_F(AudioTest, CallbacksForAStreamThatIsNotRunningAnswerAtOnceAndReportOncePerStop) {
  engine->OpenPlaybackStream();
  engine->OpenRecordStream();
  auto fill = Stream(0).fill;
  auto deliver = Stream(1).deliver;
  EXPECT_EQ(engine->playback_stray_samples, 1600u);  // the first buffer, asked for before the start
  for (int stop = 0; stop < 2; ++stop) {
    engine->PlaybackStream()->running = false;  // as the quiet-socket step does before it corks
    for (int i = 0; i < 3; ++i) {
      std::vector<int16_t> slots(4, 77);
      fill(slots);
      EXPECT_EQ(slots, std::vector<int16_t>(4, 0));
    }
    engine->StartPlaybackStream();
  }
  EXPECT_EQ(engine->playback_stray_samples, 1600u + 2 * 3 * 4);
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] PlaybackSamples - no active stream - samples: "), 3u);

  const std::vector<int16_t> chunk(60, 1000);
  for (int stop = 0; stop < 2; ++stop) {
    for (int i = 0; i < 3; ++i) deliver(chunk);
    engine->StartRecordStream();
    engine->StopRecordStream();
  }
  EXPECT_EQ(engine->record_stray_samples, 2u * 3 * 60);
  EXPECT_EQ(engine->RecordChannel()->Size(), 0u);
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] RecordSamples - no active stream - samples: 60, closed: false"),
            2u);
}

// The voice sender turns captured samples into 160-byte frames for the peer.
TEST_F(AudioTest, VoiceFramesPerCodec) {
  MediaPeer peer;
  engine->Setup("127.0.0.1", 0, "127.0.0.1", 0, 0);
  ASSERT_TRUE(engine->Open());
  engine->OpenRecordStream();
  engine->RemoteAddress = peer.address;
  engine->RemotePort = peer.port;
  engine->StartRecordStream();
  ASSERT_TRUE(engine->StartAudioHandler());
  auto deliver = Stream(0).deliver;
  std::vector<int16_t> ramp(160);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 200 - 16000);

  struct Case {
    uint8_t codec;
    bool muted;
    size_t samples_per_frame;
  } cases[] = {{8, false, 160}, {0, false, 160}, {10, false, 80}, {8, true, 160}, {0, true, 160}};
  bool first = true;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  for (const auto& c : cases) {
    engine->Codec = c.codec;
    engine->RecordMuted = c.muted;
    // Delivered in slivers, as the server does: a frame is not a chunk.
    for (size_t at = 0; at < c.samples_per_frame; at += 7) {
      deliver(std::span<const int16_t>(ramp).subspan(at, std::min<size_t>(7, c.samples_per_frame - at)));
    }
    auto datagram = peer.Receive();
    ASSERT_EQ(datagram.size(), 12u + 160u) << int(c.codec);
    EXPECT_EQ(datagram[0], 0x80);  // version 2, no CSRC list
    EXPECT_EQ(datagram[1] & 0x7F, c.codec);
    const bool marker = (datagram[1] & 0x80) != 0;
    const uint16_t seq = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
    const uint32_t ts =
        uint32_t{datagram[4]} << 24 | uint32_t{datagram[5]} << 16 | uint32_t{datagram[6]} << 8 | datagram[7];
    if (!first) {
      EXPECT_EQ(seq, static_cast<uint16_t>(sequence + 1));
      // The media clock runs on while the test waits between frames: a
      // whole number of frames (160 units, also for 80-sample linear
      // frames), and the marker when the gap was more than one.
      const uint32_t step = ts - timestamp;
      EXPECT_EQ(step % 160, 0u);
      EXPECT_GE(step, 160u);
      EXPECT_EQ(marker, step > 160) << step;
    } else {
      EXPECT_TRUE(marker);  // the first packet of the call
    }
    first = false;
    sequence = seq;
    timestamp = ts;
    const uint8_t* payload = datagram.data() + 12;
    for (size_t i = 0; i < c.samples_per_frame; ++i) {
      const int16_t sample = c.muted ? 0 : ramp[i];
      switch (c.codec) {
        case 8:
          ASSERT_EQ(payload[i], EncodeAlawFrame(sample)) << i;
          break;
        case 0:
          ASSERT_EQ(payload[i], EncodeUlawFrame(sample)) << i;
          break;
        case 10:
          ASSERT_EQ(MakePCMSample(payload[2 * i], payload[2 * i + 1]), sample) << i;
          break;
      }
    }
    if (c.muted) {
      EXPECT_EQ(payload[0], c.codec == 8 ? 0xD5 : 0xFF);
    }
  }
  // An unknown codec consumes samples and sends nothing.
  engine->Codec = 9;
  engine->RecordMuted = false;
  deliver(ramp);
  EXPECT_TRUE(peer.Receive(300ms).empty());
  EXPECT_EQ(engine->RecordChannel()->Size(), 0u);
  engine->Stop();
}

// Without a call the voice sender sleeps: it must not poll the empty queue
// (a phone that wakes a thousand times a second drains its battery).
TEST_F(AudioTest, AnIdleVoiceSenderSleepsAndExitWakesIt) {
  engine->OpenRecordStream();
  ASSERT_TRUE(engine->StartAudioHandler());
  std::this_thread::sleep_for(1s);
  EXPECT_LE(engine->record_buffer_underrun, 3u);
  const auto asked = std::chrono::steady_clock::now();
  engine->Stop();  // joins the sender
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
}

}  // namespace
}  // namespace k2v::rtp_server
