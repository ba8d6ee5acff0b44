// The media session against raw UDP peers on loopback: what reaches the
// playback callback, what is dropped, and the bytes it puts on the wire.
#include "rtp_server/rtp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "rtp_server/testing/fake_sound.h"
#include "rtp_server/testing/media_peer.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::rtp_server {
namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

constexpr uint32_t kLoopback = 0x7F000001;  // the engine's address
constexpr uint32_t kPeer = 0x7F000002;      // the call's media peer
constexpr uint32_t kStranger = 0x7F000003;  // anybody else

using CaptureWriter = xlog::testing::CaptureWriter;
using testing::FakeSoundServer;
using testing::FakeSoundStream;
using testing::WaitUntil;
using Peer = testing::MediaPeer;

sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(port);
  return out;
}

// An RTP datagram: 12-byte header without CSRC words, then `payload`.
Bytes Rtp(uint8_t type, const Bytes& payload, uint16_t sequence = 1) {
  Bytes out = {0x80,
               type,
               static_cast<uint8_t>(sequence >> 8),
               static_cast<uint8_t>(sequence),
               0,
               0,
               0,
               160,
               0x12,
               0x34,
               0x56,
               0x78};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Control data as the kernel hands it over: optionally a TTL message first,
// then IP_PKTINFO with the given local and header-destination addresses.
Bytes PacketInfo(uint32_t local, uint32_t destination, bool ttl_first = false) {
  Bytes control(CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo)));
  msghdr message{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (ttl_first) {
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_TTL;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    int ttl = 64;
    std::memcpy(CMSG_DATA(header), &ttl, sizeof ttl);
    header = CMSG_NXTHDR(&message, header);
  }
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(local);
  info.ipi_addr.s_addr = htonl(destination);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  control.resize(ttl_first ? control.size() : CMSG_SPACE(sizeof(in_pktinfo)));
  return control;
}

// A running playback stream of the in-memory sound server.
struct FakeStream : AudioStream {
  FakeStream() : AudioStream(std::make_shared<FakeSoundStream>(7, StreamRequest{})) {}
  int corks() const { return static_cast<FakeSoundStream&>(*handle).corks; }
};

class RtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = RTPServer::New(2);
    engine->log = xlog::Xlog(log);
    engine->log.SetPrefix("[RTPServer-%d] ", 2);
    stream->running = true;
    engine->SetPlaybackStream(stream);
    engine->PlaybackActive = true;
    engine->RemoteAddress = kPeer;
    engine->RemotePort = 9;  // never compared on receipt
  }
  // Binds the engine to a port that was free a moment ago and starts its loop.
  void Start(const std::string& local = "127.0.0.1", const std::string& bind = "127.0.0.1") {
    uint16_t port = Peer(kLoopback).port;
    engine->Setup(bind, port, local, 0, 0);
    ASSERT_TRUE(engine->Start());
    EXPECT_GE(engine->rtp_socket, 0);  // bound before Start returns
    ASSERT_TRUE(WaitUntil([&] { return log->Has("Run - RTP server thread active"); }));
  }
  // Samples the engine holds for playback (the playback queue, then the
  // peer's audio in the jitter buffer), as the playback callback takes
  // them; the jitter buffer plays once it holds 20 ms. It is then started
  // over, so that the next packet is a first one whatever its number.
  size_t Held() const { return engine->PlaybackChannel()->Size() + engine->jitter_buffer.BufferedSamples(); }
  Samples Drain() {
    Samples out(Held());
    if (!out.empty()) engine->PlaybackSamples(out);
    engine->jitter_buffer.Reset();
    return out;
  }
  // Feeds one datagram straight into the receive path.
  void Feed(const Bytes& data, uint32_t from, const Bytes& control) {
    engine->HandleDatagram(data, control.data(), control.size(), Address(from, 4000));
  }

  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  std::unique_ptr<RTPServer> engine;
};

TEST_F(RtpServerTest, DefaultsOfANewSession) {
  EXPECT_EQ(engine->ServerId, 2u);
  EXPECT_EQ(RTPServer::New(2)->Codec, 8);
  EXPECT_EQ(engine->GetCodecs(), (Bytes{8, 0}));
  EXPECT_EQ(engine->PlaybackChannel()->Capacity(), 4096u);
  EXPECT_EQ(engine->RecordChannel()->Capacity(), 4096u);
  EXPECT_EQ(engine->PlaybackVolume, 1.0);
  EXPECT_EQ(engine->RecordLatency, 0.2);
  EXPECT_EQ(engine->AudioFileFormat, 2);
  EXPECT_EQ(engine->AudioFileRTPFormat, 8);
  EXPECT_EQ(engine->Counters(), (std::pair<uint16_t, uint32_t>{0, 0}));
  EXPECT_EQ(engine->rtp_socket, -1);
  EXPECT_FALSE(RTPServer::New(2)->PlaybackActive);
}

TEST_F(RtpServerTest, PeerAudioOfEachPayloadTypeIsPlayed) {
  Start("0.0.0.0");
  Peer peer(kPeer);
  Bytes pcm161(161, 0x01);  // 80 byte pairs and a trailing odd byte
  pcm161[0] = 0x80;
  pcm161[1] = 0x00;
  Samples pcm80(80, 0x0101);
  pcm80[0] = -32768;
  struct Case {
    uint8_t type;
    Bytes payload;
    Samples expected;
  };
  const Case cases[] = {
      {0, {0xFF, 0x00, 0x80}, {0, -32124, 32124}},
      {8, {0xD5, 0x55, 0xAA}, {8, -8, 32256}},
      {10, {0x12, 0x34, 0xFF, 0xFE, 0x07}, {0x1234, -2}},
      {101, {0x05, 0x0A, 0x0F, 0xA0}, {}},
      {10, pcm161, pcm80},
      // Marks the end (everything before it was handled) and fills the
      // jitter buffer's 20 ms prebuffer.
      {8, Bytes(160, 0xD5), Samples(160, 8)},
  };
  Samples expected;
  uint16_t sequence = 1;
  for (const Case& c : cases) {
    peer.SendTo(engine->RTPPort(), Rtp(c.type, c.payload, sequence++));
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  }
  ASSERT_TRUE(WaitUntil([&] { return Held() == expected.size(); }));
  EXPECT_EQ(Drain(), expected);
  // The local address is learned from the first datagram, once.
  EXPECT_EQ(engine->LocalAddress(), "127.0.0.1");
  EXPECT_EQ(log->Count("DEBUG [RTPServer-2] Run - setting local address: 127.0.0.1"), 1u);
  EXPECT_EQ(engine->playback_buffer_overrun, 0u);
}

TEST_F(RtpServerTest, TheReceiveLoopDropsShortAndLoopedBackDatagrams) {
  Start("127.0.0.1", "0.0.0.0");
  Peer peer(kPeer);
  // To its own address: sender and destination address are the same.
  peer.SendTo(engine->RTPPort(), Rtp(8, {0xD5}), kPeer);
  peer.SendTo(engine->RTPPort(), Bytes{0x80, 8, 0, 1, 0, 0, 0, 0, 0});  // 9 bytes
  peer.SendTo(engine->RTPPort(), Rtp(8, Bytes(160, 0x55)));
  ASSERT_TRUE(WaitUntil([&] { return Held() >= 1; }));
  EXPECT_EQ(Drain(), Samples(160, -8));
}

TEST_F(RtpServerTest, DropsOnTheReceivePath) {
  const Bytes valid = Rtp(8, Bytes(160, 0xD5));
  struct Case {
    const char* name;
    Bytes data;
    uint32_t from;
    Bytes control;
    uint32_t peer;
    bool playback_active;
    size_t samples;
  };
  const Bytes info = PacketInfo(kLoopback, kLoopback);
  const Case cases[] = {
      {"accepted", valid, kPeer, info, kPeer, true, 160},
      {"pktinfo after another message", valid, kPeer, PacketInfo(kLoopback, kLoopback, true), kPeer, true,
       160},
      {"nine bytes", Bytes(valid.begin(), valid.begin() + 9), kPeer, info, kPeer, true, 0},
      {"no packet information", valid, kPeer, {}, kPeer, true, 0},
      {"three bytes of control data", valid, kPeer, Bytes(info.begin(), info.begin() + 3), kPeer, true, 0},
      {"own packet looped back", valid, kLoopback, info, kLoopback, true, 0},
      {"foreign source", valid, kStranger, info, kPeer, true, 0},
      {"no media peer", valid, kPeer, info, 0, true, 0},
      {"shorter than its CSRC words", Bytes{0x82, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, kPeer, info,
       kPeer, true, 0},
      {"playback inactive", valid, kPeer, info, kPeer, false, 0},
  };
  for (const Case& c : cases) {
    engine->RemoteAddress = c.peer;
    engine->PlaybackActive = c.playback_active;
    Feed(c.data, c.from, c.control);
    EXPECT_EQ(Drain().size(), c.samples) << c.name;
  }
  EXPECT_EQ(log->Count("TRACE [RTPServer-2] HandlePacket - not from the media peer, dropped: 127.0.0.3:4000"),
            1u);
  EXPECT_EQ(log->Count("TRACE [RTPServer-2] HandlePacket - no media peer, dropped: "), 1u);
  EXPECT_EQ(log->Count("TRACE [RTPServer-2] HandlePacket - playback stream not active"), 1u);
  // Drops are never louder than TRACE.
  EXPECT_EQ(log->Count("ERROR"), 0u);
  EXPECT_EQ(log->Count("WARN"), 0u);
}

TEST_F(RtpServerTest, NoPlaybackStreamPlaysNothing) {
  engine->SetPlaybackStream(nullptr);
  Feed(Rtp(8, {0xD5}), kPeer, PacketInfo(kLoopback, kLoopback));
  stream->running = false;
  engine->SetPlaybackStream(stream);
  Feed(Rtp(8, {0xD5}), kPeer, PacketInfo(kLoopback, kLoopback));
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(log->Count("HandlePacket - playback stream not active"), 2u);
}

// The peer's packets reach the playback callback in sequence order with a
// lost one concealed; what went wrong is counted on the stop line, and a
// new call starts the count over.
TEST_F(RtpServerTest, PeerAudioIsPlayedInSequenceOrder) {
  auto arrive = [&](uint16_t sequence, uint8_t alaw) {
    Feed(Rtp(8, Bytes(160, alaw), sequence), kPeer, PacketInfo(kLoopback, kLoopback));
  };
  arrive(11, 0x55);  // -8
  arrive(10, 0xD5);  // 8
  arrive(11, 0x55);  // again
  arrive(13, 0xAA);  // 32256; 12 never comes
  Samples played(640);
  engine->PlaybackSamples(played);
  EXPECT_EQ(Samples(played.begin(), played.begin() + 160), Samples(160, 8));
  EXPECT_EQ(Samples(played.begin() + 160, played.begin() + 320), Samples(160, -8));
  EXPECT_EQ(played[320], -8);  // 12: the frame before, repeated
  EXPECT_EQ(Samples(played.begin() + 480, played.end()), Samples(160, 32256));
  arrive(12, 0xD5);  // too late
  engine->StopPlaybackStream();
  EXPECT_TRUE(
      log->Has("DEBUG [RTPServer-2] StopPlaybackStream - stopping stream - buffer samples underrun: 0, "
               "overrun: 0, lost: 1, late: 1, duplicated: 1, concealed: 1\n"));

  engine->SetCallIdentity({.SipCallId = "next-call"});
  engine->PlaybackActive = true;
  EXPECT_EQ(engine->jitter_buffer.Stats(), JitterStats{});
  arrive(10, 0xD5);  // an earlier number than the last call's is a first packet again
  EXPECT_EQ(Drain(), Samples(160, 8));
}

TEST_F(RtpServerTest, AFullPlaybackQueueCountsOverruns) {
  engine->Setup("", 0, "", 4, 0);
  // The peer's audio goes to the jitter buffer; what fills the playback
  // queue is a file stream's samples.
  for (int i = 0; i < 10; ++i) engine->PushPlaybackFrame(8);
  EXPECT_EQ(Drain(), Samples(4, 8));
  EXPECT_EQ(engine->playback_buffer_overrun, 6u);
  engine->PushPlaybackFrame(1);
  EXPECT_EQ(engine->playback_buffer_overrun, 6u);
}

TEST_F(RtpServerTest, SetupReplacesOnlyQueuesWithANonZeroSize) {
  auto playback = engine->PlaybackChannel();
  auto record = engine->RecordChannel();
  playback->TryPut(7);
  engine->Setup("10.0.0.1", 5004, "10.0.0.2", 0, 0);
  EXPECT_EQ(engine->PlaybackChannel(), playback);
  EXPECT_EQ(engine->RecordChannel(), record);
  EXPECT_EQ(engine->BindAddress(), "10.0.0.1");
  EXPECT_EQ(engine->RTPPort(), 5004);
  EXPECT_EQ(engine->LocalAddress(), "10.0.0.2");
  engine->Setup("10.0.0.1", 5004, "10.0.0.2", 100, 0);
  EXPECT_NE(engine->PlaybackChannel(), playback);
  EXPECT_EQ(engine->PlaybackChannel()->Capacity(), 100u);
  EXPECT_EQ(engine->PlaybackChannel()->Size(), 0u);
  EXPECT_EQ(engine->RecordChannel(), record);
  engine->Setup("10.0.0.1", 5004, "10.0.0.2", 0, 200);
  EXPECT_EQ(engine->RecordChannel()->Capacity(), 200u);
  EXPECT_EQ(playback->Size(), 1u);  // a worker still holding the old queue keeps it whole
}

// A size beyond 10 s of audio is refused before anything changes: the
// daemon would otherwise try to allocate gigabytes and stop answering.
TEST_F(RtpServerTest, SetupRefusesQueueSizesNoPhoneNeeds) {
  engine->Setup("10.0.0.1", 5004, "10.0.0.2", 0, 0);
  auto playback = engine->PlaybackChannel();
  auto record = engine->RecordChannel();
  struct Case {
    uint32_t playback, record;
  } refused[] = {{kMaxQueueSamples + 1, 0}, {0, kMaxQueueSamples + 1}, {UINT32_MAX, UINT32_MAX}};
  for (const auto& c : refused) {
    EXPECT_FALSE(engine->Setup("10.9.9.9", 6000, "10.9.9.8", c.playback, c.record)) << c.playback;
    EXPECT_EQ(
        log->Count("ERROR [RTPServer-2] Setup - audio buffer size out of range - in: " +
                   std::to_string(c.playback) + ", out: " + std::to_string(c.record) + ", largest: 80000"),
        1u);
  }
  EXPECT_EQ(engine->PlaybackChannel(), playback);
  EXPECT_EQ(engine->RecordChannel(), record);
  EXPECT_EQ(engine->BindAddress(), "10.0.0.1");
  EXPECT_EQ(engine->RTPPort(), 5004);
  EXPECT_EQ(engine->LocalAddress(), "10.0.0.2");

  EXPECT_TRUE(engine->Setup("10.0.0.1", 5004, "10.0.0.2", kMaxQueueSamples, kMaxQueueSamples));
  EXPECT_EQ(engine->PlaybackChannel()->Capacity(), 80000u);
  EXPECT_EQ(engine->RecordChannel()->Capacity(), 80000u);
}

TEST_F(RtpServerTest, SendDtmfPutsTelephoneEventsOnTheWire) {
  Start();
  Peer peer(kPeer);
  engine->RemotePort = peer.port;
  auto [sequence, timestamp] = engine->Counters();
  struct Case {
    uint8_t event;
    bool end;
    uint16_t duration;
    Bytes payload;
  };
  const Case cases[] = {
      {5, false, 0, {0x05, 0x0A, 0x0F, 0xA0}},
      {11, true, 800, {0x0B, 0x8A, 0x03, 0x20}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(engine->SendDtmf(c.event, c.end, c.duration));
    sequence += 1;
    timestamp += 4;
    Bytes expected = {0x81,
                      101,
                      static_cast<uint8_t>(sequence >> 8),
                      static_cast<uint8_t>(sequence),
                      static_cast<uint8_t>(timestamp >> 24),
                      static_cast<uint8_t>(timestamp >> 16),
                      static_cast<uint8_t>(timestamp >> 8),
                      static_cast<uint8_t>(timestamp),
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0};
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(peer.Receive(), expected) << int{c.event};
  }
  EXPECT_EQ(log->Count("DEBUG [RTPServer-2] SendDtmf - event: 5, end: false, duration: 4000 units "), 1u);
  EXPECT_EQ(log->Count("DEBUG [RTPServer-2] SendDtmf - event: 11, end: true, duration: 800 units "), 1u);
}

TEST_F(RtpServerTest, SendDtmfWithoutAPeerFailsAndStillAdvancesTheCounters) {
  engine->RemoteAddress = 0;
  EXPECT_FALSE(engine->SendDtmf(1, false, 0));
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] WritePacket - socket not ready"), 1u);
  Start();
  engine->RemoteAddress = 0;
  engine->RemotePort = 4000;
  EXPECT_FALSE(engine->SendDtmf(1, false, 0));
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] WritePacket - destination address error: 0.0.0.0:4000"), 1u);
  EXPECT_EQ(engine->Counters(), (std::pair<uint16_t, uint32_t>{2, 8}));
}

TEST_F(RtpServerTest, VoiceAndDtmfCounterStepsNeverInterleave) {
  // Two senders stamp packets at once; sorted by sequence number, every
  // timestamp must be its predecessor plus that packet's own step.
  constexpr int kPerThread = 20000;
  std::vector<std::pair<uint16_t, std::pair<uint32_t, uint32_t>>> stamped[2];
  auto sender = [&](int index, uint32_t step) {
    for (int i = 0; i < kPerThread; ++i) {
      RTPPacket packet;
      engine->StampPacket(packet, step);
      stamped[index].push_back({packet.SequenceNumber, {packet.Timestamp, step}});
    }
  };
  std::thread voice(sender, 0, 160);
  std::thread dtmf(sender, 1, 4);
  voice.join();
  dtmf.join();
  // Neither counter wraps within these 40000 packets.
  std::vector<std::pair<uint32_t, std::pair<uint16_t, uint32_t>>> all;
  for (const auto& list : stamped)
    for (const auto& [sequence, stamp] : list) all.push_back({stamp.first, {sequence, stamp.second}});
  std::sort(all.begin(), all.end());
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  for (const auto& [ts, rest] : all) {
    timestamp += rest.second;
    ++sequence;
    ASSERT_EQ(ts, timestamp);
    ASSERT_EQ(rest.first, sequence);
  }
}

TEST_F(RtpServerTest, AQuietSocketCorksAnIdlePlaybackStreamOnce) {
  engine->PushPlaybackFrame(1);
  engine->PlaybackActive = false;
  engine->QuietSocket();  // still draining
  EXPECT_EQ(stream->corks(), 0);
  Drain();
  engine->PlaybackActive = true;
  engine->QuietSocket();  // a call is playing
  EXPECT_EQ(stream->corks(), 0);
  engine->PlaybackActive = false;
  engine->QuietSocket();
  engine->QuietSocket();
  EXPECT_EQ(stream->corks(), 1);
  EXPECT_FALSE(stream->running);
  EXPECT_EQ(log->Count("DEBUG [RTPServer-2] Run - stopping playback stream"), 1u);
}

TEST_F(RtpServerTest, OpenAndStopLifecycle) {
  Start();
  EXPECT_FALSE(engine->Start());
  EXPECT_EQ(log->Count("INFO [RTPServer-2] Open - listening on: 127.0.0.1:"), 1u);
  EXPECT_EQ(log->Count("INFO [RTPServer-2] Run - RTP server thread active"), 1u);
  engine->Stop();
  EXPECT_EQ(engine->RunServerActive, 0);
  EXPECT_EQ(engine->rtp_socket, -1);
  EXPECT_EQ(log->Count("INFO [RTPServer-2] Run - waiting for server process to exit"), 1u);

  auto second = RTPServer::New(2);
  second->log = xlog::Xlog(log);
  second->log.SetPrefix("[RTPServer-%d] ", 2);
  Peer holder(kLoopback);
  second->Setup("127.0.0.1", holder.port, "", 0, 0);  // the port is taken
  second->Run();
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] Open - bind error: "), 1u);
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] Run - could not start RTP server"), 1u);
  EXPECT_EQ(second->RunServerActive, 0);
}

TEST(RtpAddressTest, IPuint32AndAddressToString) {
  const std::map<std::string, uint32_t> cases = {
      {"192.168.1.20", 0xC0A80114}, {"1.2.3", 0x01020300},    {"", 0},
      {"10.0.0.256", 0x0A000000},   {"10.x.0.1", 0x0A000001}, {"1.2.3.4.5", 0x01020300},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(RTPServer::IPuint32(text), value) << text;
  EXPECT_EQ(RTPServer::AddressToString(0x0A010203), "10.1.2.3");
}

TEST(RtpAddressTest, PacketInformationAddresses) {
  const Bytes control = PacketInfo(0x0A000001, 0x0A0000FF, true);
  EXPECT_EQ(RTPServer::GetLocalAddress(control.data(), control.size()), "10.0.0.1");
  EXPECT_EQ(RTPServer::GetDestinationAddress(control.data(), control.size()), "10.0.0.255");
  EXPECT_EQ(RTPServer::GetLocalAddress(nullptr, 0), "");
  EXPECT_EQ(RTPServer::GetDestinationAddress(control.data(), 3), "");
}

}  // namespace
}  // namespace k2v::rtp_server
