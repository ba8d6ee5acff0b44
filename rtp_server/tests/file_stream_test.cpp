// Ringback and other file streams: real files played into the playback
// queue tick by tick, and a real RTP datagram from the peer ending a local
// ringback. No sound server: an in-memory stream stands in for the one the
// engine would play to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "rtp_server/rtp_server.h"
#include "rtp_server/testing/fake_sound.h"
#include "rtp_server/testing/media_peer.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::rtp_server {
namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;
using CaptureWriter = xlog::testing::CaptureWriter;
using testing::WaitUntil;
using Peer = testing::MediaPeer;
constexpr uint32_t kPeerAddress = 0x7F000002;  // the call's media peer

// Bytes 0, 1, 2, ... of `size`, so that every sample tells where it came from.
Bytes Counting(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return out;
}

// Little-endian 16-bit samples of `bytes`, a trailing odd byte dropped.
Samples LittleEndian(const Bytes& bytes, size_t from, size_t count) {
  Samples out;
  for (size_t i = from; i + 1 < from + count; i += 2) {
    out.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "k2v-stream-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    engine = RTPServer::New(2);
    engine->log = xlog::Xlog(log);
    engine->log.SetPrefix("[RTPServer-%d] ", 2);
    engine->on_file_stream_start = [this] { ++starts; };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string File(const std::string& name, const Bytes& bytes) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  Samples Drain() {
    Samples out(engine->PlaybackChannel()->Size());
    out.resize(engine->PlaybackChannel()->TryGet(out));
    return out;
  }
  // What the playback callback plays next: the playback queue first, then
  // the peer's audio from the jitter buffer.
  Samples Played(size_t count) {
    Samples out(count);
    engine->PlaybackSamples(out);
    return out;
  }

  std::filesystem::path dir;
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  std::unique_ptr<RTPServer> engine;
  int starts = 0;
};

TEST_F(FileStreamTest, EachTickPlaysTheNextPartOfTheFileInALoop) {
  struct Case {
    size_t size;
    std::vector<size_t> samples_per_tick;
  };
  const Case cases[] = {
      {1000, {500, 500, 500}},       // shorter than a tick: the whole file every tick
      {2400, {800, 400, 800, 400}},  // a tick and a half
      {1001, {500, 500}},            // a trailing odd byte plays nothing
      {1601, {800, 0, 800}},         // ... even when it is all a read finds
      {0, {0, 0}},                   // an empty file plays nothing and does not fail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes bytes = Counting(c.size);
    engine->PlaybackActive = false;
    ASSERT_TRUE(engine->StreamFileStart(File("ring.raw", bytes), false));
    EXPECT_TRUE(engine->PlaybackActive);  // an inbound start starts playback
    EXPECT_TRUE(engine->FileStreamActive());
    size_t position = 0;
    for (size_t expected : c.samples_per_tick) {
      engine->HandleFileStreams();
      Samples played = Drain();
      ASSERT_EQ(played.size(), expected);
      // A read at the end of the file starts again from its first byte.
      if (position == bytes.size()) position = 0;
      const size_t chunk = std::min<size_t>(1600, bytes.size() - position);
      EXPECT_EQ(played, LittleEndian(bytes, position, chunk));
      position += chunk;
    }
    engine->StreamFileStop(false);
  }
  EXPECT_EQ(starts, 5);
  EXPECT_EQ(engine->playback_buffer_overrun, 0u);
  EXPECT_EQ(log->Count("ERROR"), 0u);
}

TEST_F(FileStreamTest, SamplesThatDoNotFitAreCountedAsOverrun) {
  engine->Setup("127.0.0.1", 0, "127.0.0.1", 1000, 0);
  ASSERT_TRUE(engine->StreamFileStart(File("ring.raw", Counting(1600)), false));
  engine->HandleFileStreams();
  engine->HandleFileStreams();
  EXPECT_EQ(engine->PlaybackChannel()->Size(), 1000u);
  EXPECT_EQ(engine->playback_buffer_overrun, 600u);
}

TEST_F(FileStreamTest, MissingFileStartsNothing) {
  const std::string missing = dir / "missing.raw";
  EXPECT_FALSE(engine->StreamFileStart(missing, false));
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] StreamFileStart - error opening file - outbound: false, file: " +
                       missing),
            1u);
  EXPECT_FALSE(engine->PlaybackActive);
  EXPECT_FALSE(engine->FileStreamActive());
  EXPECT_FALSE(engine->LocalRingback);
  EXPECT_EQ(starts, 0);
  engine->HandleFileStreams();
  EXPECT_EQ(engine->PlaybackChannel()->Size(), 0u);
}

TEST_F(FileStreamTest, StopClosesOnceAndInactivePlaybackQueuesNothing) {
  const std::string path = File("ring.raw", Counting(2000));
  ASSERT_TRUE(engine->StreamFileStart(path, false));
  EXPECT_EQ(log->Count("INFO [RTPServer-2] StreamFileStart - outbound: false, file: " + path), 1u);

  // Playback stopped under the stream: nothing reaches the queue.
  engine->PlaybackActive = false;
  engine->HandleFileStreams();
  EXPECT_EQ(engine->PlaybackChannel()->Size(), 0u);
  EXPECT_EQ(log->Count("TRACE [RTPServer-2] HandleFileStreamInbound - playback not active"), 1u);

  engine->StreamFileStop(false);
  engine->StreamFileStop(false);
  EXPECT_EQ(log->Count("INFO [RTPServer-2] StreamFileStop - closing inbound file"), 1u);
  EXPECT_FALSE(engine->FileStreamActive());
  engine->PlaybackActive = true;
  engine->HandleFileStreams();
  EXPECT_EQ(engine->PlaybackChannel()->Size(), 0u);

  // The outbound slot holds a file but plays and sends nothing of it.
  engine->PlaybackActive = false;
  ASSERT_TRUE(engine->StreamFileStart(path, true));
  EXPECT_FALSE(engine->PlaybackActive);
  EXPECT_FALSE(engine->FileStreamActive());
  engine->HandleFileStreams();
  EXPECT_EQ(log->Count("TRACE [RTPServer-2] HandleFileStreams - handle outbound stream"), 1u);
  engine->StreamFileStop(true);
  engine->StreamFileStop(true);
  EXPECT_EQ(log->Count("INFO [RTPServer-2] StreamFileStop - closing outbound file \n"), 1u);
  EXPECT_EQ(starts, 2);

  // A second start replaces the file: it plays from its first byte again.
  engine->PlaybackActive = true;
  ASSERT_TRUE(engine->StreamFileStart(path, false));
  engine->HandleFileStreams();
  ASSERT_TRUE(engine->StreamFileStart(path, false));
  engine->HandleFileStreams();
  EXPECT_EQ(Drain().size(), 1600u);  // two first parts, 800 samples each
}

// A-law RTP packet: 12-byte header, then the payload.
Bytes Alaw(const Bytes& payload, uint8_t sequence = 1) {
  // Built at its final size: growing a 12-byte vector by insert trips a
  // false -Warray-bounds in g++ 12's armhf build.
  Bytes out(12 + payload.size());
  const uint8_t header[] = {0x80, 8, 0x00, sequence, 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78};
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + 12);
  return out;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort() { return Peer(0x7F000001).port; }

TEST_F(FileStreamTest, ThePeersFirstPacketEndsALocalRingbackAndIsPlayed) {
  auto stream = std::make_shared<AudioStream>(std::make_shared<testing::FakeSoundStream>(1, StreamRequest{}));
  stream->running = true;
  engine->SetPlaybackStream(stream);
  engine->RemoteAddress = kPeerAddress;
  engine->Setup("127.0.0.1", FreePort(), "127.0.0.1", 0, 0);

  // Another file stream (no ringback) keeps the peer's audio out.
  const std::string path = File("ring.raw", Bytes(1600, 0x01));
  ASSERT_TRUE(engine->StreamFileStart(path, false));
  RTPPacket packet = RTPPacket::New(kPeerAddress, 4000, 0x7F000001, engine->RTPPort());
  ASSERT_TRUE(packet.Parse(Alaw({0xD5, 0xD5})));
  engine->HandlePacket(packet);
  EXPECT_EQ(engine->PlaybackChannel()->Size(), 0u);
  EXPECT_EQ(engine->jitter_buffer.BufferedSamples(), 0u);
  EXPECT_TRUE(engine->FileStreamActive());

  // The ringback: the first packet from the peer stops it and is played.
  engine->LocalRingback = engine->StreamFileStart(path, false);
  ASSERT_TRUE(engine->LocalRingback);
  ASSERT_TRUE(engine->Start());
  ASSERT_TRUE(WaitUntil([&] { return engine->rtp_socket >= 0; }));
  Peer peer;
  engine->HandleFileStreams();
  EXPECT_EQ(Drain(), Samples(800, 0x0101));
  // 20 ms: what the jitter buffer holds before it plays.
  Bytes voice(160, 0xD5);
  voice[1] = 0x55;
  peer.SendTo(engine->RTPPort(), Alaw(voice, 1));
  ASSERT_TRUE(WaitUntil([&] { return engine->jitter_buffer.BufferedSamples() == 160; }));
  Samples expected(160, 8);
  expected[1] = -8;
  EXPECT_EQ(Played(160), expected);
  EXPECT_FALSE(engine->LocalRingback);
  EXPECT_FALSE(engine->FileStreamActive());
  EXPECT_EQ(log->Count("INFO [RTPServer-2] StreamFileStop - closing inbound file"), 1u);
  // The file plays no more; the peer's audio goes on being played.
  engine->HandleFileStreams();
  peer.SendTo(engine->RTPPort(), Alaw(Bytes(160, 0xD5), 2));
  ASSERT_TRUE(WaitUntil([&] { return engine->jitter_buffer.BufferedSamples() == 160; }));
  EXPECT_EQ(Played(160), Samples(160, 8));
  EXPECT_EQ(Drain(), Samples{});
}

}  // namespace
}  // namespace k2v::rtp_server
