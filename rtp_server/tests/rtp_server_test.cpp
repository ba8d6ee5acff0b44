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
#include <optional>
#include <thread>
#include <vector>

#include "rtp_server/sdes.h"
#include "rtp_server/srtp_session.h"
#include "rtp_server/steady_clock.h"
#include "rtp_server/testing/fake_sound.h"
#include "rtp_server/testing/media_peer.h"
#include "rtp_server/udp_address.h"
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

// A short datagram is dropped; a peer on our own address (another program
// of this host) is heard: only packets from our own port are our own.
TEST_F(RtpServerTest, TheReceiveLoopDropsShortDatagramsAndHearsPeersOfThisHost) {
  Start("127.0.0.1", "0.0.0.0");
  Peer peer(kPeer);
  peer.SendTo(engine->RTPPort(), Bytes{0x80, 8, 0, 1, 0, 0, 0, 0, 0});  // 9 bytes
  // To its own address: sender and destination address are the same.
  peer.SendTo(engine->RTPPort(), Rtp(8, Bytes(160, 0x55)), kPeer);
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
  // Our own packets come from our own port (Feed sends from 4000).
  engine->bind_port = 4000;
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

// What the peer sees of one packet.
struct Seen {
  bool marker;
  uint8_t type;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  Bytes payload;
};

std::optional<Seen> Look(const Bytes& datagram) {
  RTPPacket packet;
  if (datagram.empty() || !packet.Parse(datagram)) return std::nullopt;
  // Every packet goes out with the 12-byte header: no CSRC list.
  EXPECT_EQ(datagram[0], 0x80);
  return Seen{packet.Marker,    packet.PayloadType,      packet.SequenceNumber,
              packet.Timestamp, packet.SourceIdentifier, Bytes(packet.Payload.begin(), packet.Payload.end())};
}

// A voice frame of the call's codec.
const Bytes kFrame(160, 0xD5);

class CallSessionTest : public RtpServerTest {
 protected:
  // The engine running, a call begun with `peer` as its media peer.
  void Call() {
    if (engine->rtp_socket < 0) Start();
    engine->BeginCall();
    engine->RemoteAddress = kPeer;
    engine->RemotePort = peer.port;
  }
  std::optional<Seen> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return Look(peer.Receive(wait));
  }
  Peer peer{kPeer};
};

// RFC 3550 5.1: each call a session of its own, with random numbers, so a
// receiver never takes the next call for a continuation of the last.
TEST_F(CallSessionTest, EachCallStartsAFreshSessionAndCountsOnePerPacket) {
  Call();
  std::vector<Seen> firsts;
  for (int call = 0; call < 3; ++call) {
    if (call > 0) {
      engine->EndCall();
      engine->BeginCall();
      engine->RemoteAddress = kPeer;
      engine->RemotePort = peer.port;
    }
    std::optional<Seen> previous;
    for (int i = 0; i < 4; ++i) {
      engine->SendTick(kFrame, 8);
      auto seen = Next();
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->type, 8);
      EXPECT_EQ(seen->payload, kFrame);
      EXPECT_EQ(seen->ssrc, engine->Ssrc());
      // The marker on the call's first packet only.
      EXPECT_EQ(seen->marker, i == 0) << i;
      if (previous) {
        EXPECT_EQ(seen->sequence, static_cast<uint16_t>(previous->sequence + 1));
        EXPECT_EQ(seen->timestamp, previous->timestamp + 160);
      } else {
        firsts.push_back(*seen);
      }
      previous = seen;
    }
  }
  ASSERT_EQ(firsts.size(), 3u);
  EXPECT_NE(firsts[0].ssrc, firsts[1].ssrc);
  EXPECT_NE(firsts[1].ssrc, firsts[2].ssrc);
  EXPECT_NE(firsts[0].ssrc, firsts[2].ssrc);
  // Any two may agree by chance (1 in 65536), all three hardly ever.
  EXPECT_FALSE(firsts[0].sequence == firsts[1].sequence && firsts[1].sequence == firsts[2].sequence);
  EXPECT_FALSE(firsts[0].timestamp == firsts[1].timestamp && firsts[1].timestamp == firsts[2].timestamp);
}

// The marker starts each talk spurt: after the call's start, after sending
// was off (hold), after a gap of more than one frame. The clock runs on
// through held and missing frames.
TEST_F(CallSessionTest, TheMarkerStartsEachTalkSpurt) {
  Call();
  struct Step {
    const char* name;
    bool frame;
    bool enabled;
    bool sent;
    bool marker;
    uint32_t step;  // timestamp units since the last packet sent
  } steps[] = {
      {"first", true, true, true, true, 0},
      {"second", true, true, true, false, 160},
      {"held", true, false, false, false, 0},
      {"held again", true, false, false, false, 0},
      {"resumed", true, true, true, true, 480},
      {"one frame late", false, true, false, false, 0},
      {"after a late frame", true, true, true, false, 160},
      {"gap 1", false, true, false, false, 0},
      {"gap 2", false, true, false, false, 0},
      {"gap 3", false, true, false, false, 0},
      {"after the gap", true, true, true, true, 640},
      {"talking on", true, true, true, false, 160},
  };
  std::optional<Seen> last;
  for (const Step& s : steps) {
    engine->SendEnabled = s.enabled;
    engine->SendTick(s.frame ? std::span<const uint8_t>(kFrame) : std::span<const uint8_t>(), 8);
    auto seen = Next(s.sent ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(50));
    ASSERT_EQ(seen.has_value(), s.sent) << s.name;
    if (!seen) continue;
    EXPECT_EQ(seen->marker, s.marker) << s.name;
    if (last) {
      EXPECT_EQ(seen->sequence, static_cast<uint16_t>(last->sequence + 1)) << s.name;
      EXPECT_EQ(seen->timestamp - last->timestamp, s.step) << s.name;
    }
    last = seen;
  }
}

// The dialer's keys on the voice sender's schedule, on a clock of the
// test's own: one line per packet the peer got, with the millisecond it
// went out at. "30 e5:160*@320" is event 5 with duration 160, the marker,
// and a timestamp 320 after the call's first packet; "e5:end800" an end;
// "v@1120" a voice frame ("v*" with the marker). Every packet has the next
// sequence number and the call's SSRC.
struct KeyCall {
  int64_t at;
  char what;  // 'd' key down, 'u' key up, 'E' the call ends
  uint8_t event = 0;
  uint16_t duration = 0;
  bool accepted = true;  // what SendDtmf answers
};

class DtmfScheduleTest : public CallSessionTest {
 protected:
  // Runs the sender from 0 to `until`: a voice frame every 20 ms, the
  // events' own times between frames, the calls at their times (before a
  // frame or an event's step due at the same time).
  std::vector<std::string> Play(const std::vector<KeyCall>& calls, int64_t until, uint8_t type = 101) {
    Call();
    engine->TelephoneEventType = type;
    const int64_t t0 = SteadyMs() + 3600 * 1000;  // far from the real clock
    std::vector<std::string> lines;
    std::optional<Seen> last;
    std::optional<Seen> first;
    size_t next_call = 0;
    int64_t frame_at = 0;
    uint64_t sent_before = 0;
    bool ended = false;
    constexpr int64_t kNever = INT64_MAX;
    for (;;) {
      const int64_t due = engine->DtmfDueMs();
      const int64_t event_at = due == 0 ? kNever : due - t0;
      const int64_t call_at = next_call < calls.size() ? calls[next_call].at : kNever;
      const int64_t t = std::min({frame_at, event_at, call_at});
      if (t > until) break;
      if (t == call_at) {
        const KeyCall& call = calls[next_call++];
        if (call.what == 'E') {
          engine->EndCall();
          ended = true;
        } else {
          EXPECT_EQ(engine->SendDtmfAt(call.event, call.what == 'u', call.duration, t0 + t), call.accepted)
              << call.what << int(call.event) << " at " << t;
        }
      } else if (event_at < frame_at) {
        engine->DtmfStep(t0 + t);
      } else {
        engine->SendTick(kFrame, 8, t0 + t);
        frame_at += 20;
      }
      const uint64_t sent = engine->GetCallStats().sent;
      // After the call nothing reaches the peer; what was counted as sent
      // (a first packet that found no peer) is not looked for.
      if (ended) sent_before = sent;
      for (; sent_before < sent; ++sent_before) {
        auto seen = Next();
        if (!seen) {
          ADD_FAILURE() << "a packet counted as sent did not come, at " << t;
          return lines;
        }
        if (!first) first = seen;
        if (last) {
          EXPECT_EQ(seen->sequence, static_cast<uint16_t>(last->sequence + 1)) << t;
        }
        EXPECT_EQ(seen->ssrc, first->ssrc) << t;
        std::string line = std::to_string(t) + " ";
        if (seen->type == type) {
          const auto& p = seen->payload;
          EXPECT_EQ(p.size(), 4u);
          EXPECT_EQ(p[1] & 0x7F, 10) << "volume";
          line += "e" + std::to_string(p[0]) + ":" + ((p[1] & 0x80) ? "end" : "") +
                  std::to_string(p[2] << 8 | p[3]);
        } else {
          EXPECT_EQ(seen->type, 8);
          line += "v";
        }
        line += (seen->marker ? "*@" : "@") + std::to_string(seen->timestamp - first->timestamp);
        lines.push_back(line);
        last = seen;
      }
    }
    return lines;
  }
};

using Lines = std::vector<std::string>;

// One key of the default length (100 ms), pressed 30 ms into the call: the
// first packet at once with one frame's duration and the marker, an update
// 50 ms on, the end when the event has lasted its length, then two copies
// 50 ms apart. The five frames of the event's time are not sent; voice
// resumes with the marker and the timestamp just past the event, between
// the end's copies.
const Lines kOneKey = {
    "0 v*@0",      "20 v@160",          "30 e5:160*@320",    "80 e5:400@320", "130 e5:end800@320",
    "140 v*@1120", "160 v@1280",        "180 e5:end800@320", "180 v@1440",    "200 v@1600",
    "220 v@1760",  "230 e5:end800@320", "240 v@1920",
};

TEST_F(DtmfScheduleTest, KeysBecomeEventsWithGrowingDurationsAndThreeEnds) {
  struct Case {
    const char* name;
    std::vector<KeyCall> calls;
    int64_t until;
    Lines lines;
  } cases[] = {
      {"a whole key press of the default length", {{30, 'u', 5}}, 240, kOneKey},
      {"a whole key press of 800 units", {{30, 'u', 5, 800}}, 240, kOneKey},
      {"a tap: key-down and key-up 10 ms apart last the default length",
       {{30, 'd', 5}, {40, 'u', 5}},
       240,
       kOneKey},
      {"a key held 200 ms: updates until its key-up, which sends the end",
       {{30, 'd', 5}, {230, 'u', 5}},
       340,
       {"0 v*@0", "20 v@160", "30 e5:160*@320", "80 e5:400@320", "130 e5:800@320", "180 e5:1200@320",
        "230 e5:end1600@320", "240 v*@1920", "260 v@2080", "280 e5:end1600@320", "280 v@2240", "300 v@2400",
        "320 v@2560", "330 e5:end1600@320", "340 v@2720"}},
      {"a held key repeated while down goes on; the key-up's duration is a floor",
       {{30, 'd', 5}, {60, 'd', 5}, {70, 'u', 5, 1200}},
       300,
       {"0 v*@0", "20 v@160", "30 e5:160*@320", "80 e5:400@320", "130 e5:800@320", "180 e5:end1200@320",
        "200 v*@1600", "220 v@1760", "230 e5:end1200@320", "240 v@1920", "260 v@2080", "280 e5:end1200@320",
        "280 v@2240", "300 v@2400"}},
      {"two keys at once: the second waits for the first's end and copies and 100 ms",
       {{30, 'u', 5}, {30, 'u', 5}},
       440,
       {"0 v*@0",      "20 v@160",           "30 e5:160*@320",     "80 e5:400@320",   "130 e5:end800@320",
        "140 v*@1120", "160 v@1280",         "180 e5:end800@320",  "180 v@1440",      "200 v@1600",
        "220 v@1760",  "230 e5:end800@320",  "230 e5:160*@1920",   "280 e5:400@1920", "330 e5:end800@1920",
        "340 v*@2720", "360 v@2880",         "380 e5:end800@1920", "380 v@3040",      "400 v@3200",
        "420 v@3360",  "430 e5:end800@1920", "440 v@3520"}},
      {"a key down while another is: the first ends, its late key-up is its own, the second plays in turn",
       {{30, 'd', 1}, {60, 'd', 2}, {150, 'u', 1}, {330, 'u', 2}},
       600,
       {"0 v*@0",
        "20 v@160",
        "30 e1:160*@320",
        "80 e1:400@320",
        "130 e1:end800@320",
        "140 v*@1120",
        "160 v@1280",
        "180 e1:end800@320",
        "180 v@1440",
        "200 v@1600",
        "220 v@1760",
        "230 e1:end800@320",
        "230 e2:160*@1920",
        "280 e2:400@1920",
        "330 e2:800@1920",
        "380 e2:1200@1920",
        "430 e2:1600@1920",
        "480 e2:2000@1920",
        "500 e2:end2160@1920",
        "520 v*@4160",
        "540 v@4320",
        "550 e2:end2160@1920",
        "560 v@4480",
        "580 v@4640",
        "600 e2:end2160@1920",
        "600 v@4800"}},
      {"the call ends mid-key: nothing more goes, and the key-up finds no call",
       {{30, 'd', 5}, {100, 'E'}, {150, 'u', 5, 0, false}},
       300,
       {"0 v*@0", "20 v@160", "30 e5:160*@320", "80 e5:400@320"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Play(c.calls, c.until), c.lines);
    EXPECT_FALSE(engine->DtmfPending());
    engine->EndCall();
  }
}

// The events go on the payload type the call agreed.
TEST_F(DtmfScheduleTest, EventsUseTheAgreedPayloadType) { EXPECT_EQ(Play({{30, 'u', 5}}, 240, 96), kOneKey); }

// A key whose key-up never comes ends 2 s after the last call about it, with
// the time it was held; its key-up, coming late, plays nothing more.
TEST_F(DtmfScheduleTest, AKeyWhoseKeyUpIsLostEndsOnItsOwn) {
  const Lines lines = Play({{30, 'd', 7}, {2500, 'u', 7}}, 2700);
  Lines events;
  for (const std::string& line : lines) {
    if (line.find(" e") != std::string::npos) events.push_back(line);
  }
  ASSERT_EQ(events.size(), 1u + 39u + 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "30 e7:160*@320");
  EXPECT_EQ(events[1], "80 e7:400@320");
  EXPECT_EQ(events[39], "1980 e7:15600@320");
  EXPECT_EQ(events[40], "2030 e7:end16000@320");
  EXPECT_EQ(events[42], "2130 e7:end16000@320");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "2040 v*@16320"), lines.end());
}

// The voice sender, on its own clock, plays a key of 300 ms that the bus
// call only handed over: the first packet from the call itself, then five
// updates 50 ms apart and the end three times, all with one timestamp.
TEST_F(CallSessionTest, TheVoiceSenderPlaysAKeyOutOnItsOwn) {
  Call();
  ASSERT_TRUE(engine->StartAudioHandler());
  ASSERT_TRUE(engine->SendDtmf(3, true, 2400));
  const uint16_t durations[] = {160, 400, 800, 1200, 1600, 2000, 2400, 2400, 2400};
  std::vector<Seen> event;
  for (size_t i = 0; i < std::size(durations); ++i) {
    auto seen = Next();
    ASSERT_TRUE(seen) << i;
    EXPECT_EQ(seen->marker, i == 0) << i;
    const bool end = i >= std::size(durations) - 3;
    EXPECT_EQ(seen->payload,
              (Bytes{3, static_cast<uint8_t>(end ? 0x8A : 0x0A), static_cast<uint8_t>(durations[i] >> 8),
                     static_cast<uint8_t>(durations[i])}))
        << i;
    event.push_back(*seen);
  }
  for (const Seen& seen : event) EXPECT_EQ(seen.timestamp, event[0].timestamp);
  EXPECT_EQ(event.back().sequence, static_cast<uint16_t>(event[0].sequence + std::size(durations) - 1));
  EXPECT_TRUE(WaitUntil([&] { return !engine->DtmfPending(); }));
  EXPECT_FALSE(Next(std::chrono::milliseconds(100)));
}

// Without a capturing call the voice sender sleeps; an event's end wakes it
// to send the two copies, and the bus call never waits for them.
TEST_F(CallSessionTest, TheEndCopiesArePacedByTheVoiceSender) {
  Call();
  ASSERT_TRUE(engine->StartAudioHandler());
  ASSERT_TRUE(engine->SendDtmf(9, false, 400));
  ASSERT_TRUE(engine->SendDtmf(9, true, 400));
  std::vector<Seen> event;
  for (int i = 0; i < 3 + 1; ++i) {
    auto seen = Next();
    ASSERT_TRUE(seen) << i;
    event.push_back(*seen);
  }
  EXPECT_FALSE(Next(std::chrono::milliseconds(200)));
  for (const Seen& seen : event) EXPECT_EQ(seen.timestamp, event[0].timestamp);
  EXPECT_EQ(event[3].sequence, static_cast<uint16_t>(event[0].sequence + 3));
  EXPECT_EQ(event[3].payload, (Bytes{9, 0x8A, 0x01, 0x90}));
  EXPECT_TRUE(WaitUntil([&] { return !engine->DtmfPending(); }));
}

// While the call is held nothing goes out but RTCP; after EndCall nothing
// goes out at all.
TEST_F(CallSessionTest, NothingIsSentWhileDisabledOrAfterTheCall) {
  Call();
  engine->SendEnabled = false;
  EXPECT_FALSE(engine->SendDtmf(1, false, 0));
  EXPECT_FALSE(engine->SendDtmf(1, true, 0));
  engine->SendTick(kFrame, 8);
  EXPECT_FALSE(Next(std::chrono::milliseconds(100)));
  engine->SendEnabled = true;
  engine->EndCall();
  EXPECT_EQ(engine->RemoteAddress, 0u);
  EXPECT_EQ(engine->RemotePort, 0);
  engine->SendTick(kFrame, 8);
  EXPECT_FALSE(Next(std::chrono::milliseconds(100)));
  // A voice frame without a peer is not an error worth a line 50 times a
  // second; a DTMF key pressed without a call is.
  EXPECT_EQ(log->Count("WritePacket"), 0u);
  EXPECT_FALSE(engine->SendDtmf(1, false, 0));
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] WritePacket - destination address error: 0.0.0.0:0"), 1u);
  // Idempotent: one line per call.
  engine->EndCall();
  EXPECT_EQ(
      log->Count("INFO [RTPServer-2] EndCall - rtp sent: 0, received: 0, lost: n/a, jitter: n/a, rtt: n/a"),
      1u);
}

// Received events are recognised by the agreed type (96 here), reported
// once each on their first packet whatever else comes of them, and never
// played.
TEST_F(CallSessionTest, ReceivedTelephoneEventsAreReportedOnceAndNotPlayed) {
  std::vector<char> digits;
  engine->on_dtmf_received = [&](char digit) { digits.push_back(digit); };
  engine->BeginCall();
  engine->RemoteAddress = kPeer;
  engine->TelephoneEventType = 96;
  auto event = [](uint16_t sequence, uint32_t timestamp, uint8_t number, bool end) {
    Bytes out = {0x80,
                 96,
                 static_cast<uint8_t>(sequence >> 8),
                 static_cast<uint8_t>(sequence),
                 static_cast<uint8_t>(timestamp >> 24),
                 static_cast<uint8_t>(timestamp >> 16),
                 static_cast<uint8_t>(timestamp >> 8),
                 static_cast<uint8_t>(timestamp),
                 1,
                 2,
                 3,
                 4,
                 number,
                 static_cast<uint8_t>(end ? 0x8A : 0x0A),
                 0,
                 160};
    return out;
  };
  const Bytes info = PacketInfo(kLoopback, kLoopback);
  const Bytes packets[] = {
      event(1, 1000, 5, false),  event(2, 1000, 5, false),
      event(3, 1000, 5, true),   event(4, 1000, 5, true),
      event(5, 1000, 5, true),   event(6, 2600, 11, true),         // start lost: the end counts
      event(7, 2600, 11, true),  event(3, 1000, 5, true),          // late copy of the first event
      event(8, 4000, 20, false),                                   // not a key
      event(9, 5000, 15, false), Rtp(101, {7, 0x0A, 0, 160}, 10),  // 101 is not this call's type
  };
  const int64_t before = engine->LastReceived();
  for (const Bytes& packet : packets) Feed(packet, kPeer, info);
  EXPECT_EQ(digits, (std::vector<char>{'5', '#', 'D'}));
  EXPECT_EQ(Held(), 0u);
  EXPECT_GE(engine->LastReceived(), before);
  // From anybody else: dropped before it is looked at.
  Feed(event(11, 9000, 1, false), kStranger, info);
  EXPECT_EQ(digits.size(), 3u);
}

TEST_F(CallSessionTest, RtcpReportsGoBothWays) {
  const uint16_t port = testing::FreePortPair();
  ASSERT_NE(port, 0);
  engine->Setup("127.0.0.1", port, "127.0.0.1", 0, 0);
  ASSERT_TRUE(engine->Start());
  ASSERT_GE(engine->rtcp_socket, 0);
  Peer control(kPeer);
  engine->BeginCall();
  engine->RemoteAddress = kPeer;
  engine->RemotePort = peer.port;
  engine->RemoteRtcpPort = control.port;
  // The loop's own reports may come in between on a slow machine: the
  // first compound that fits is taken.
  auto receive = [&](const std::function<bool(const network_packet::rtp::RtcpCompound&)>& fits) {
    network_packet::rtp::RtcpCompound compound;
    for (int i = 0; i < 10; ++i) {
      const Bytes datagram = control.Receive();
      if (datagram.empty()) break;
      if (network_packet::rtp::ParseRtcpCompound(datagram, compound) && fits(compound)) return compound;
    }
    ADD_FAILURE() << "no such compound";
    return network_packet::rtp::RtcpCompound{};
  };
  // Before anything is sent: a receiver report.
  ASSERT_TRUE(engine->SendRtcp(false));
  auto compound = receive([](const auto&) { return true; });
  ASSERT_EQ(compound.reports.size(), 1u);
  EXPECT_FALSE(compound.reports[0].sender);
  for (int i = 0; i < 3; ++i) engine->SendTick(kFrame, 8);
  ASSERT_TRUE(engine->SendRtcp(false));
  compound = receive([](const auto& c) { return c.reports.size() == 1 && c.reports[0].sender; });
  ASSERT_EQ(compound.reports.size(), 1u);
  const network_packet::rtp::RtcpReport sr = compound.reports[0];
  EXPECT_EQ(sr.ssrc, engine->Ssrc());
  EXPECT_EQ(sr.packet_count, 3u);
  EXPECT_EQ(sr.octet_count, 480u);
  ASSERT_EQ(compound.cnames.size(), 1u);
  EXPECT_EQ(compound.cnames[0].first, engine->Ssrc());
  EXPECT_FALSE(compound.cnames[0].second.empty());

  // The peer's receiver report about us, quoting our SR: malformed first
  // (dropped), then whole, then over the RTP port as multiplexed.
  network_packet::rtp::RtcpReport rr{.ssrc = 0xABCD};
  rr.blocks.push_back({.ssrc = engine->Ssrc(),
                       .fraction_lost = 0,
                       .cumulative_lost = 2,
                       .highest_sequence = 3,
                       .jitter = 16,
                       .last_sr = network_packet::rtp::NtpMiddle(sr.ntp_time),
                       .delay_since_last_sr = 0});
  Bytes report;
  network_packet::rtp::AppendRtcpReport(report, rr);
  network_packet::rtp::AppendRtcpCname(report, 0xABCD, "peer");
  const Bytes truncated(report.begin(), report.end() - 4);
  control.SendTo(port + 1, truncated);
  control.SendTo(port + 1, report);
  ASSERT_TRUE(WaitUntil([&] { return engine->GetCallStats().rtcp_received == 1; }));
  peer.SendTo(port, report);
  ASSERT_TRUE(WaitUntil([&] { return engine->GetCallStats().rtcp_received == 2; }));
  EXPECT_TRUE(log->Has("TRACE [RTPServer-2] HandleRtcp - malformed compound dropped - bytes: "));
  const auto stats = engine->GetCallStats();
  EXPECT_EQ(stats.peer_lost, 2);
  EXPECT_EQ(stats.peer_jitter_ms, 2.0);
  EXPECT_GE(stats.rtt_ms, 0.0);
  EXPECT_LT(stats.rtt_ms, 60000.0);

  // The end of the call says goodbye, once.
  engine->EndCall();
  compound = receive([](const auto& c) { return !c.byes.empty(); });
  EXPECT_EQ(compound.byes, std::vector<uint32_t>{sr.ssrc});
  engine->EndCall();
  for (Bytes more = control.Receive(std::chrono::milliseconds(100)); !more.empty();
       more = control.Receive(std::chrono::milliseconds(100))) {
    ASSERT_TRUE(network_packet::rtp::ParseRtcpCompound(more, compound));
    EXPECT_TRUE(compound.byes.empty());  // one goodbye only
  }
  EXPECT_EQ(
      log->Count("INFO [RTPServer-2] EndCall - rtp sent: 3, received: 0, lost: n/a, jitter: n/a, rtt: "), 1u);
}

// A phone doing ICE checks both our ports with STUN while its media
// flows. A check is no packet of the peer's stream (its bytes would read
// as another source and start the figures and the jitter buffer over) and
// no malformed report.
TEST_F(CallSessionTest, IceChecksOnAPlainCallAreNeitherMediaNorReports) {
  const uint16_t port = testing::FreePortPair();
  ASSERT_NE(port, 0);
  engine->Setup("127.0.0.1", port, "127.0.0.1", 0, 0);
  ASSERT_TRUE(engine->Start());
  ASSERT_GE(engine->rtcp_socket, 0);
  Peer control(kPeer);
  engine->BeginCall();
  engine->RemoteAddress = kPeer;
  engine->RemotePort = peer.port;
  Bytes report;
  network_packet::rtp::AppendRtcpReport(report, {.ssrc = 0x12345678});
  peer.SendTo(port, Rtp(8, kFrame, 1));
  peer.SendTo(port, testing::IceConnectivityCheck(1));
  control.SendTo(port + 1, testing::IceConnectivityCheck(2));
  peer.SendTo(port, Rtp(8, kFrame, 2));
  control.SendTo(port + 1, report);
  ASSERT_TRUE(WaitUntil([&] {
    const auto stats = engine->GetCallStats();
    return stats.received == 2 && stats.rtcp_received == 1 && stats.stun == 2;
  }));
  const auto stats = engine->GetCallStats();
  EXPECT_EQ(stats.lost, 0);
  EXPECT_FALSE(log->Has("malformed compound"));
  // Both packets of the one stream wait in the jitter buffer, nothing else.
  EXPECT_EQ(engine->jitter_buffer.BufferedSamples(), 2 * kFrame.size());
  engine->EndCall();
  EXPECT_TRUE(log->Has(", received: 1, stun dropped: 2"));
}

// RFC 5761: with RTCP multiplexed the reports go to the peer's RTP port
// from the RTP socket.
TEST_F(CallSessionTest, MultiplexedRtcpUsesTheRtpPorts) {
  Call();
  engine->RtcpMux = true;
  ASSERT_TRUE(engine->SendRtcp(false));
  const Bytes datagram = peer.Receive();
  EXPECT_TRUE(network_packet::rtp::IsRtcp(datagram));
  network_packet::rtp::RtcpCompound compound;
  EXPECT_TRUE(network_packet::rtp::ParseRtcpCompound(datagram, compound));
}

// Symmetric RTP (RFC 4961): a peer behind NAT describes an address of its
// own LAN; its packets come from its NAT's address and port, and that is
// where its media must go.
class LatchTest : public CallSessionTest {
 protected:
  static constexpr uint32_t kPrivate = 0x0AFFFF01;  // 10.255.255.1: nobody there
  static constexpr uint32_t kPublic = 0xC6336401;   // 198.51.100.1
  static constexpr uint16_t kSessionPort = 4000;
  using Destination = std::pair<uint32_t, uint16_t>;

  // A call whose description names `address`:`port`.
  void CallTo(uint32_t address, uint16_t port = kSessionPort) {
    if (engine->rtp_socket < 0) Start();
    engine->BeginCall();
    engine->SetRemote(address, port);
  }
  // `from` sends one voice packet of `type` with `ssrc`: true when the
  // engine took it as the media peer's, false when it dropped it.
  bool Delivered(const Peer& from, uint8_t type, uint32_t ssrc) {
    Bytes packet = Rtp(type, kFrame, ++sequence);
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    const std::string dropped =
        "HandlePacket - not from the media peer, dropped: " + RTPServer::AddressToString(from.address) + ":" +
        std::to_string(from.port) + " =>";
    const size_t drops = log->Count(dropped);
    // A packet taken dates LastReceived; the clock is let past its last
    // reading first, so that the new date shows. (The receive figures
    // would not: a new SSRC starts them over.)
    const int64_t heard = engine->LastReceived();
    WaitUntil([&] { return SteadyMs() > heard; });
    from.SendTo(engine->RTPPort(), packet);
    bool taken = false;
    EXPECT_TRUE(WaitUntil([&] {
      taken = engine->LastReceived() > heard;
      return taken || log->Count(dropped) > drops;
    }));
    return taken;
  }
  // `from` sends a run of kLatchRun packets in sequence: true when the last
  // was taken; the ones before it never are (a run that latches is only
  // heard once complete).
  bool Latch(const Peer& from, uint8_t type, uint32_t ssrc) {
    for (int i = 1; i < kLatchRun; ++i) EXPECT_FALSE(Delivered(from, type, ssrc)) << "packet " << i;
    return Delivered(from, type, ssrc);
  }
  // Whether `address` is on one of this host's own networks, where the
  // session's word always holds.
  static bool OwnNetwork(uint32_t address) {
    std::vector<HostInterface> interfaces;
    EXPECT_TRUE(HostInterfaces(interfaces));
    return OnOwnNetwork(address, interfaces);
  }
  // One voice frame goes out: it arrives at `to`, and nothing at `not_to`.
  void ReachesOnly(const Peer& to, const Peer& not_to) {
    engine->SendTick(kFrame, 8);
    EXPECT_TRUE(Look(to.Receive()));
    EXPECT_TRUE(not_to.Receive(std::chrono::milliseconds(0)).empty());
  }
  uint16_t sequence = 0;
};

TEST_F(LatchTest, ARunOfNegotiatedPacketsLatchesWhenTheSessionAddressIsPrivate) {
  struct Case {
    const char* name;
    uint32_t session;
    uint8_t type;
    bool latches;
  };
  const Case cases[] = {
      {"10/8", kPrivate, 8, true},
      {"172.16/12, telephone event", 0xAC1F0001, 101, true},
      {"192.168/16", 0xC0A80001, 8, true},
      {"shared address space 100.64/10", 0x647FFFFE, 8, true},
      {"link-local 169.254/16", 0xA9FE0001, 8, true},
      // A codec of ours that this call did not agree on.
      {"type not negotiated", kPrivate, 0, false},
      {"loopback", kStranger, 8, false},
      // Keeps its word where it has a route (it latches only where not).
      {"public", kPublic, 8, RouteAddress(kPublic, kSessionPort).empty()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t latches = log->Count("media peer latched");
    CallTo(c.session);
    Peer first(kPeer), second(kPeer);
    // A range this host has a network in is reached directly here.
    const bool expected = c.latches && !OwnNetwork(c.session);
    EXPECT_EQ(Latch(first, c.type, 1), expected);
    EXPECT_EQ(engine->Latched(), expected);
    if (!expected) {
      EXPECT_EQ(engine->RtpDestination(), (Destination{c.session, kSessionPort}));
      EXPECT_EQ(log->Count("media peer latched"), latches);
      engine->EndCall();
      continue;
    }
    EXPECT_EQ(log->Count("INFO [RTPServer-2] HandlePacket - media peer latched: 127.0.0.2:" +
                         std::to_string(first.port) + " (session said " +
                         RTPServer::AddressToString(c.session) + ":4000), ssrc: 1, on: a run of packets"),
              1u);
    ReachesOnly(first, second);
    // Another source of the same host with another SSRC does not move it,
    // even with a run of its own; the latched source goes on being heard.
    EXPECT_FALSE(Latch(second, 8, 2));
    EXPECT_TRUE(Delivered(first, 8, 1));
    ReachesOnly(first, second);
    EXPECT_EQ(log->Count("media peer latched"), latches + 1);
    engine->EndCall();
    EXPECT_FALSE(engine->Latched());
  }
}

// Before a latch the session's own address is heard from any port, as
// ever; once it has spoken (a peer on our own LAN told the truth) nobody
// latches in its place.
TEST_F(LatchTest, ASessionAddressThatSpeaksIsNeverReplaced) {
  engine->BeginCall();
  engine->SetRemote(kPrivate, kSessionPort);
  const Bytes info = PacketInfo(kLoopback, kLoopback);
  engine->HandleDatagram(Rtp(8, kFrame, 1), info.data(), info.size(), Address(kPrivate, 4002));
  engine->HandleDatagram(Rtp(8, kFrame, 2), info.data(), info.size(), Address(kStranger, 4000));
  EXPECT_EQ(engine->GetCallStats().received, 1u);
  EXPECT_FALSE(engine->Latched());
  EXPECT_EQ(engine->RtpDestination(), (Destination{kPrivate, kSessionPort}));
}

// Who may take a call's media. Anybody on the path can send packets to our
// port (and scan every port for a call's): latching needs a run of the
// call's own media from one source, or a packet sealed with the call's SRTP
// keys, and never replaces a peer described on one of our own networks,
// which no NAT stands in front of. A packet nobody latched to is dropped,
// never played. Fed straight into the receive path, as the loop would.
TEST_F(LatchTest, ASprayLatchesNothingAndOnlyTheCallsOwnMediaLatches) {
  enum Seal { kPlain, kSealed, kForged };
  struct Sent {
    int source;  // 0 or 1: two ports of one host
    uint32_t ssrc;
    uint16_t sequence;
    uint8_t type = 8;
    Seal seal = kPlain;
  };
  // A private address on none of this host's networks: a peer behind NAT.
  uint32_t elsewhere = 0;
  for (uint32_t candidate : {kPrivate, 0xAC1FFF01u, 0xC0A8FF01u, 0x647FFF01u}) {
    if (!OwnNetwork(candidate)) {
      elsewhere = candidate;
      break;
    }
  }
  ASSERT_NE(elsewhere, 0u) << "every private range is a network of this host";
  ASSERT_TRUE(OwnNetwork(kStranger));
  struct Case {
    const char* name;
    uint32_t session;
    bool srtp;
    std::vector<Sent> sent;
    bool latches;
    uint64_t played;
    uint64_t rejected = 0;
  };
  const uint32_t a = 0xA, b = 0xB;
  const Case cases[] = {
      {"elsewhere: a spray of 3 in sequence", elsewhere, false, {{0, a, 1}, {0, a, 2}, {0, a, 3}}, false, 0},
      {"elsewhere: 4 in sequence", elsewhere, false, {{0, a, 1}, {0, a, 2}, {0, a, 3}, {0, a, 4}}, true, 1},
      {"elsewhere: 4 in sequence across the wrap, telephone events",
       elsewhere,
       false,
       {{0, a, 65534, 101}, {0, a, 65535, 101}, {0, a, 0, 101}, {0, a, 1, 101}},
       true,
       1},
      {"elsewhere: 4 of mixed SSRC",
       elsewhere,
       false,
       {{0, a, 1}, {0, b, 2}, {0, a, 3}, {0, a, 4}},
       false,
       0},
      {"elsewhere: 4 with a gap", elsewhere, false, {{0, a, 1}, {0, a, 2}, {0, a, 4}, {0, a, 5}}, false, 0},
      {"elsewhere: 4 with a repeat",
       elsewhere,
       false,
       {{0, a, 1}, {0, a, 2}, {0, a, 2}, {0, a, 3}},
       false,
       0},
      {"elsewhere: 4 of a type not negotiated",
       elsewhere,
       false,
       {{0, a, 1, 0}, {0, a, 2, 0}, {0, a, 3, 0}, {0, a, 4, 0}},
       false,
       0},
      {"elsewhere: a wrong type breaks the run",
       elsewhere,
       false,
       {{0, a, 1}, {0, a, 2, 0}, {0, a, 3}, {0, a, 4}, {0, a, 5}},
       false,
       0},
      {"elsewhere: 4 from two ports",
       elsewhere,
       false,
       {{0, a, 1}, {0, a, 2}, {1, a, 3}, {1, a, 4}},
       false,
       0},
      // The last call's peer, still sending, does not hold the new one off.
      {"elsewhere: a run with another sender between",
       elsewhere,
       false,
       {{0, a, 1}, {1, b, 900}, {0, a, 2}, {1, b, 700}, {0, a, 3}, {1, b, 800}, {0, a, 4}},
       true,
       1},
      {"our own network: 4 in sequence",
       kStranger,
       false,
       {{0, a, 1}, {0, a, 2}, {0, a, 3}, {0, a, 4}, {0, a, 5}},
       false,
       0},
      {"elsewhere, SRTP: 4 forged in sequence",
       elsewhere,
       true,
       {{0, a, 1, 8, kForged}, {0, a, 2, 8, kForged}, {0, a, 3, 8, kForged}, {0, a, 4, 8, kForged}},
       false,
       0,
       4},
      {"elsewhere, SRTP: forged, then one sealed",
       elsewhere,
       true,
       {{1, a, 1, 8, kForged}, {0, a, 2, 8, kSealed}},
       true,
       1,
       1},
      {"our own network, SRTP: sealed",
       kStranger,
       true,
       {{0, a, 1, 8, kSealed}, {0, a, 2, 8, kSealed}},
       false,
       0},
  };
  const Bytes info = PacketInfo(kLoopback, kLoopback);
  constexpr uint16_t kSourcePorts[] = {5000, 5002};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->BeginCall();
    SrtpKey ours, theirs, other;
    std::unique_ptr<SrtpSession> far, forger;
    if (c.srtp) {
      ASSERT_TRUE(SrtpKey::Fresh(ours) && SrtpKey::Fresh(theirs) && SrtpKey::Fresh(other));
      ASSERT_TRUE(engine->SetSrtp(SrtpSuite::kAesCm128HmacSha1_80, ours, theirs));
      far = SrtpSession::Create(SrtpSuite::kAesCm128HmacSha1_80, theirs, ours);
      // Somebody who does not hold the call's keys seals with keys of its own.
      forger = SrtpSession::Create(SrtpSuite::kAesCm128HmacSha1_80, other, ours);
      ASSERT_TRUE(far && forger);
    } else {
      engine->ClearSrtp(true);
    }
    engine->SetRemote(c.session, kSessionPort);
    for (const Sent& sent : c.sent) {
      Bytes packet = Rtp(sent.type, kFrame, sent.sequence);
      for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(sent.ssrc >> (24 - 8 * i));
      if (sent.seal != kPlain) ASSERT_TRUE((sent.seal == kSealed ? far : forger)->ProtectRtp(packet));
      engine->HandleDatagram(packet, info.data(), info.size(), Address(kPeer, kSourcePorts[sent.source]));
    }
    EXPECT_EQ(engine->Latched(), c.latches);
    const Destination expected =
        c.latches ? Destination{kPeer, kSourcePorts[0]} : Destination{c.session, kSessionPort};
    EXPECT_EQ(engine->RtpDestination(), expected);
    EXPECT_EQ(engine->GetCallStats().received, c.played);
    if (c.played == 0) {
      EXPECT_EQ(Held(), 0u);
    }
    EXPECT_EQ(engine->srtp_rejected, c.rejected);
    Drain();
    engine->EndCall();
  }
}

// A new description of the peer (another call, or a re-INVITE that moves
// it) starts over: the next matching packet latches again where the rules
// allow. The same description again (hold, resume) keeps the latch.
TEST_F(LatchTest, ANewRemoteStartsTheLatchOver) {
  enum After { kKept, kRelatched, kSessionRule };
  struct Case {
    const char* name;
    std::function<void()> change;
    After after;
  };
  const Case cases[] = {
      {"the same remote again", [&] { engine->SetRemote(kPrivate, kSessionPort); }, kKept},
      {"another port", [&] { engine->SetRemote(kPrivate, kSessionPort + 2); }, kRelatched},
      {"another private address", [&] { engine->SetRemote(kPrivate + 1, kSessionPort); }, kRelatched},
      {"a new call",
       [&] {
         engine->EndCall();
         CallTo(kPrivate);
       },
       kRelatched},
      {"a loopback address", [&] { engine->SetRemote(kStranger, kSessionPort); }, kSessionRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallTo(kPrivate);
    Peer before(kPeer), after(kPeer);
    ASSERT_TRUE(Latch(before, 8, 1));
    c.change();
    switch (c.after) {
      case kKept:
        EXPECT_FALSE(Latch(after, 8, 2));
        ReachesOnly(before, after);
        break;
      case kRelatched:
        EXPECT_TRUE(Latch(after, 8, 2));
        ReachesOnly(after, before);
        EXPECT_FALSE(Delivered(before, 8, 1));
        break;
      case kSessionRule:
        EXPECT_FALSE(Latch(after, 8, 2));
        EXPECT_FALSE(Delivered(before, 8, 1));
        EXPECT_FALSE(engine->Latched());
        EXPECT_EQ(engine->RtpDestination(), (Destination{kStranger, kSessionPort}));
        break;
    }
    engine->EndCall();
  }
}

// RTCP follows the latch: to the port next to the latched one, or to that
// port itself when multiplexed, whatever RTCP port the description named.
TEST_F(LatchTest, RtcpGoesNextToTheLatchedSource) {
  struct Socket {
    int fd = -1;
    ~Socket() {
      if (fd >= 0) close(fd);
    }
  } rtcp;
  std::unique_ptr<Peer> rtp;
  for (int attempt = 0; attempt < 50 && rtcp.fd < 0; ++attempt) {
    rtp = std::make_unique<Peer>(kPeer);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in next = Address(kPeer, static_cast<uint16_t>(rtp->port + 1));
    if (rtp->port < 65535 && bind(fd, reinterpret_cast<const sockaddr*>(&next), sizeof next) == 0) {
      rtcp.fd = fd;
    } else {
      close(fd);
    }
  }
  ASSERT_GE(rtcp.fd, 0);
  const uint16_t port = testing::FreePortPair();
  ASSERT_NE(port, 0);
  engine->Setup("127.0.0.1", port, "127.0.0.1", 0, 0);
  ASSERT_TRUE(engine->Start());
  CallTo(kPrivate);
  engine->RemoteRtcpPort = 4009;  // a=rtcp: as wrong as the rest of the description
  ASSERT_TRUE(Latch(*rtp, 8, 1));
  ASSERT_TRUE(engine->SendRtcp(false));
  pollfd waiting{rtcp.fd, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 5000), 1);
  Bytes datagram(2048);
  datagram.resize(
      static_cast<size_t>(std::max<ssize_t>(0, recv(rtcp.fd, datagram.data(), datagram.size(), 0))));
  EXPECT_TRUE(network_packet::rtp::IsRtcp(datagram));
  engine->RtcpMux = true;
  ASSERT_TRUE(engine->SendRtcp(false));
  EXPECT_TRUE(network_packet::rtp::IsRtcp(rtp->Receive()));
}

// A taken RTCP port costs one WARN line, never the RTP socket.
TEST_F(CallSessionTest, ATakenRtcpPortIsNotFatal) {
  Peer holder(kLoopback);
  const uint16_t port = static_cast<uint16_t>(holder.port - 1);
  engine->Setup("127.0.0.1", port, "127.0.0.1", 0, 0);
  std::string error;
  if (!engine->Open(&error)) GTEST_SKIP() << "the port below was taken too: " << error;
  EXPECT_GE(engine->rtp_socket, 0);
  EXPECT_EQ(engine->rtcp_socket, -1);
  EXPECT_EQ(log->Count("WARN [RTPServer-2] Open - RTCP port " + std::to_string(holder.port) + " not bound"),
            1u);
}

TEST_F(RtpServerTest, SendDtmfWithoutAPeerFailsAndStillAdvancesTheSequence) {
  engine->RemoteAddress = 0;
  EXPECT_FALSE(engine->SendDtmf(1, false, 0));
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] WritePacket - socket not ready"), 1u);
  Start();
  engine->RemoteAddress = 0;
  engine->RemotePort = 4000;
  EXPECT_FALSE(engine->SendDtmf(2, false, 0));
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] WritePacket - destination address error: 0.0.0.0:4000"), 1u);
  // Each packet takes a sequence number; a telephone event does not move
  // the media clock, whose time dates it.
  EXPECT_EQ(engine->Counters(), (std::pair<uint16_t, uint32_t>{2, 0}));
  EXPECT_EQ(log->Count("DEBUG [RTPServer-2] SendDtmf - event: 1, end: false, duration: 160 units "), 1u);
  EXPECT_EQ(log->Count("DEBUG [RTPServer-2] SendDtmf - event: 2, end: false, duration: 160 units "), 1u);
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

// The edges of the ranges a peer behind NAT may describe.
TEST(RtpAddressTest, PrivateAddresses) {
  const std::map<std::string, bool> cases = {
      {"9.255.255.255", false},   {"10.0.0.0", true},      {"10.255.255.255", true},  {"11.0.0.0", false},
      {"172.15.255.255", false},  {"172.16.0.0", true},    {"172.31.255.255", true},  {"172.32.0.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true},   {"192.168.255.255", true}, {"192.169.0.0", false},
      {"100.63.255.255", false},  {"100.64.0.0", true},    {"100.127.255.255", true}, {"100.128.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true},   {"169.254.255.255", true}, {"169.255.0.0", false},
      {"127.0.0.1", false},       {"198.51.100.1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(RTPServer::PrivateAddress(RTPServer::IPuint32(text)), expected) << text;
  }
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
