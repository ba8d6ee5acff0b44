// SDES attributes as the network may write them, and SRTP through the
// engine's own send and receive paths against a far end keyed the other
// way round (libsrtp on both sides, real UDP on loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "network_packet/rtp/rtcp_packet.h"
#include "rtp_server/rtp_server.h"
#include "rtp_server/sdes.h"
#include "rtp_server/srtp_session.h"
#include "rtp_server/testing/fake_sound.h"
#include "rtp_server/testing/media_peer.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::rtp_server {

void PrintTo(SrtpSuite suite, std::ostream* out) { *out << SrtpSuiteName(suite); }

namespace {

using Bytes = std::vector<uint8_t>;
using testing::WaitUntil;
using Peer = testing::MediaPeer;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kPeer = 0x7F000002;
// 30 bytes: "0123456789abcdefghijklmnopqrst".
constexpr std::string_view kKey = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0";

struct ParseCase {
  const char* name;
  std::string value;
  bool usable;
  uint32_t tag = 0;
  SrtpSuite suite = SrtpSuite::kNone;
};

TEST(SdesTest, CryptoAttributesAreReadStrictly) {
  const std::string key(kKey);
  const std::vector<ParseCase> cases = {
      {"80-bit tag", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key, true, 1, SrtpSuite::kAesCm128HmacSha1_80},
      {"32-bit tag", "7 AES_CM_128_HMAC_SHA1_32 inline:" + key, true, 7, SrtpSuite::kAesCm128HmacSha1_32},
      {"power-of-two lifetime", "2 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^31", true, 2,
       SrtpSuite::kAesCm128HmacSha1_80},
      {"decimal lifetime, trailing blank", "3 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1048576 ", true, 3,
       SrtpSuite::kAesCm128HmacSha1_80},
      {"largest tag", "999999999 AES_CM_128_HMAC_SHA1_80 inline:" + key, true, 999999999,
       SrtpSuite::kAesCm128HmacSha1_80},
      {"unknown suite", "1 AES_256_CM_HMAC_SHA1_80 inline:" + key, false},
      {"suite in lower case", "1 aes_cm_128_hmac_sha1_80 inline:" + key, false},
      {"key one byte short",
       "1 AES_CM_128_HMAC_SHA1_80 inline:MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnM=", false},
      {"key one group long", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "AAAA", false},
      {"character outside base64", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 39) + "!", false},
      {"padding inside", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 20) + "=" + key.substr(21),
       false},
      {"empty key", "1 AES_CM_128_HMAC_SHA1_80 inline:", false},
      {"MKI", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4", false},
      {"MKI without lifetime", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1:4", false},
      {"lifetime not a number", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|forever", false},
      {"two keys", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + ";inline:" + key, false},
      {"session parameter", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + " UNENCRYPTED_SRTP", false},
      {"key method other than inline", "1 AES_CM_128_HMAC_SHA1_80 uri:" + key, false},
      {"tag of ten digits", "1234567890 AES_CM_128_HMAC_SHA1_80 inline:" + key, false},
      {"negative tag", "-1 AES_CM_128_HMAC_SHA1_80 inline:" + key, false},
      {"no key parameter", "1 AES_CM_128_HMAC_SHA1_80", false},
      {"empty", "", false},
      {"overlong", "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|" + std::string(300, '1'), false},
      {"NUL in the key",
       "1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 10) + std::string(1, '\0') + key.substr(11),
       false},
  };
  for (const ParseCase& c : cases) {
    const std::optional<SdesCrypto> crypto = ParseCrypto(c.value);
    ASSERT_EQ(crypto.has_value(), c.usable) << c.name;
    if (!crypto) continue;
    EXPECT_EQ(crypto->tag, c.tag) << c.name;
    EXPECT_EQ(crypto->suite, c.suite) << c.name;
    EXPECT_EQ(std::string(crypto->key.bytes.begin(), crypto->key.bytes.end()),
              "0123456789abcdefghijklmnopqrst")
        << c.name;
  }
}

TEST(SdesTest, FreshKeysRoundTripAndTheFirstUsableOfferWins) {
  SdesCrypto ours{.tag = 2, .suite = SrtpSuite::kAesCm128HmacSha1_32};
  ASSERT_TRUE(SrtpKey::Fresh(ours.key));
  SrtpKey other;
  ASSERT_TRUE(SrtpKey::Fresh(other));
  EXPECT_FALSE(ours.key == other);
  const std::string written = MarshalCrypto(ours);
  EXPECT_TRUE(written.starts_with("2 AES_CM_128_HMAC_SHA1_32 inline:")) << written;
  const auto read = ParseCrypto(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tag, 2u);
  EXPECT_TRUE(read->key == ours.key);

  // The offerer's order decides among the lines we can use.
  const std::vector<std::string> offer = {"1 F8_128_HMAC_SHA1_80 inline:" + std::string(kKey),
                                          "2 AES_CM_128_HMAC_SHA1_32 inline:" + std::string(kKey),
                                          "3 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey)};
  const auto chosen = FirstUsableCrypto(offer);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->tag, 2u);
  EXPECT_FALSE(FirstUsableCrypto({"garbage", "1 F8_128_HMAC_SHA1_80 inline:x"}));

  std::string message = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey) + "|2^31\r\nm=audio";
  ScrubKeys(message);
  EXPECT_EQ(message.find(kKey.substr(0, 8)), std::string::npos) << message;
  EXPECT_NE(message.find("|2^31\r\nm=audio"), std::string::npos) << message;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Known answers from an independent implementation: the master key and
// RTP packet of libsrtp's own validation (its 80-bit case is the one it
// publishes), protected by libsrtp on NSS's AES and HMAC. Whatever
// transforms the sessions run on must give the very same bytes, or the
// far end cannot read us.
TEST(SrtpSessionTest, KnownAnswersBothWays) {
  SrtpKey master;
  const Bytes key = FromHex("e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6");
  std::copy(key.begin(), key.end(), master.bytes.begin());
  SrtpKey unused;
  ASSERT_TRUE(SrtpKey::Fresh(unused));
  // A header, then 16 and 40 bytes of 0xAB.
  Bytes rtp = FromHex("800f1234decafbadcafebabe");
  rtp.resize(rtp.size() + 16, 0xAB);
  Bytes rtcp = FromHex("81c8000bcafebabe");
  rtcp.resize(rtcp.size() + 40, 0xAB);
  struct Case {
    SrtpSuite suite;
    const char* rtp;
    const char* rtcp;
  } cases[] = {
      {SrtpSuite::kAesCm128HmacSha1_80,
       "800f1234decafbadcafebabe4e55dc4ce79978d88ca4d215949d2402b78d6acc99ea179b8dbb",
       "81c8000bcafebabe7128035be487b9bdbef89041f977a5a8d5efb8816abf868c340e5082be1e90ca6bdd31954a81a47d80000"
       "00163"
       "a50d16b51439563031"},
      {SrtpSuite::kAesCm128HmacSha1_32, "800f1234decafbadcafebabe4e55dc4ce79978d88ca4d215949d2402b78d6acc",
       "81c8000bcafebabe7128035be487b9bdbef89041f977a5a8d5efb8816abf868c340e5082be1e90ca6bdd31954a81a47d80000"
       "00163"
       "a50d16b51439563031"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SrtpSuiteName(c.suite));
    auto sender = SrtpSession::Create(c.suite, master, unused);
    auto receiver = SrtpSession::Create(c.suite, unused, master);
    ASSERT_TRUE(sender && receiver);
    // The sessions run on the transforms of srtp_transforms.h.
    EXPECT_EQ(SrtpSession::TransformsProblem(), "");
    Bytes packet = rtp;
    ASSERT_TRUE(sender->ProtectRtp(packet));
    EXPECT_EQ(packet, FromHex(c.rtp));
    Bytes report = rtcp;
    ASSERT_TRUE(sender->ProtectRtcp(report));
    EXPECT_EQ(report, FromHex(c.rtcp));
    size_t length = packet.size();
    ASSERT_TRUE(receiver->UnprotectRtp(packet.data(), length));
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + length), rtp);
    length = report.size();
    ASSERT_TRUE(receiver->UnprotectRtcp(report.data(), length));
    EXPECT_EQ(Bytes(report.begin(), report.begin() + length), rtcp);
  }
}

// An RTP datagram: 12-byte header, then `payload`.
Bytes Rtp(uint8_t type, const Bytes& payload, uint16_t sequence, uint32_t ssrc = 0x12345678) {
  Bytes out = {0x80,
               type,
               static_cast<uint8_t>(sequence >> 8),
               static_cast<uint8_t>(sequence),
               0,
               0,
               0,
               160,
               static_cast<uint8_t>(ssrc >> 24),
               static_cast<uint8_t>(ssrc >> 16),
               static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes PacketInfo(uint32_t local) {
  Bytes control(CMSG_SPACE(sizeof(in_pktinfo)));
  msghdr message{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(local);
  info.ipi_addr.s_addr = htonl(local);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  return control;
}

struct FakeStream : AudioStream {
  FakeStream() : AudioStream(std::make_shared<testing::FakeSoundStream>(7, StreamRequest{})) {}
};

class SrtpEngineTest : public ::testing::TestWithParam<SrtpSuite> {
 protected:
  void SetUp() override {
    engine = RTPServer::New(2);
    engine->log = xlog::Xlog(log);
    engine->log.SetPrefix("[RTPServer-%d] ", 2);
    stream->running = true;
    engine->SetPlaybackStream(stream);
    engine->PlaybackActive = true;
    // The RTCP socket takes the port above.
    port = testing::FreePortPair();
    ASSERT_NE(port, 0);
    engine->Setup("127.0.0.1", port, "127.0.0.1", 0, 0);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(SrtpKey::Fresh(ours));
    ASSERT_TRUE(SrtpKey::Fresh(theirs));
    engine->BeginCall();
    ASSERT_TRUE(engine->SetSrtp(GetParam(), ours, theirs));
    engine->RemoteAddress = kPeer;
    engine->RemotePort = peer.port;
    engine->RemoteRtcpPort = rtcp_peer.port;
    far = SrtpSession::Create(GetParam(), theirs, ours);
    ASSERT_TRUE(far);
  }
  void Feed(const Bytes& data) {
    const Bytes control = PacketInfo(kLoopback);
    engine->HandleDatagram(data, control.data(), control.size(), testing::LoopbackAddress(kPeer, peer.port));
  }
  size_t Held() const { return engine->PlaybackChannel()->Size() + engine->jitter_buffer.BufferedSamples(); }

  std::shared_ptr<xlog::testing::CaptureWriter> log = std::make_shared<xlog::testing::CaptureWriter>();
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  std::unique_ptr<RTPServer> engine;
  uint16_t port = 0;
  Peer peer{kPeer};
  Peer rtcp_peer{kPeer};
  SrtpKey ours, theirs;
  std::unique_ptr<SrtpSession> far;
};

TEST_P(SrtpEngineTest, MediaIsProtectedBothWaysAndForgeriesAreDroppedAndCounted) {
  const size_t tag = GetParam() == SrtpSuite::kAesCm128HmacSha1_80 ? 10 : 4;
  EXPECT_EQ(engine->CallSrtpSuite(), GetParam());
  // Sent: the wire holds no plain payload, and the far end's keys open it.
  const Bytes frame(160, 0xD5);
  engine->SendTick(frame, 8);
  Bytes wire = peer.Receive();
  ASSERT_EQ(wire.size(), 12 + frame.size() + tag);
  EXPECT_NE(Bytes(wire.begin() + 12, wire.begin() + 172), frame);
  size_t length = wire.size();
  ASSERT_TRUE(far->UnprotectRtp(wire.data(), length));
  ASSERT_EQ(length, 172u);
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 172), frame);

  // Received: a protected packet plays; a tampered one, a replay and a
  // plain one are dropped, each counted.
  Bytes packet = Rtp(8, Bytes(160, 0xD5), 100);
  ASSERT_TRUE(far->ProtectRtp(packet));
  Bytes tampered = packet;
  tampered[20] ^= 1;
  Feed(tampered);
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(engine->srtp_rejected, 1u);
  Feed(packet);
  EXPECT_EQ(engine->srtp_rejected, 1u);
  EXPECT_EQ(engine->GetCallStats().received, 1u);
  Feed(packet);
  Feed(Rtp(8, Bytes(160, 0xD5), 101));
  EXPECT_EQ(engine->srtp_rejected, 3u);
  EXPECT_EQ(engine->GetCallStats().received, 1u);
  Bytes next = Rtp(8, Bytes(160, 0xD5), 101);
  ASSERT_TRUE(far->ProtectRtp(next));
  Feed(next);
  EXPECT_EQ(engine->GetCallStats().received, 2u);
  EXPECT_GT(Held(), 0u);

  // RTCP is SRTCP both ways.
  ASSERT_TRUE(engine->SendRtcp(false));
  Bytes report = rtcp_peer.Receive();
  length = report.size();
  ASSERT_TRUE(far->UnprotectRtcp(report.data(), length));
  network_packet::rtp::RtcpCompound compound;
  ASSERT_TRUE(
      network_packet::rtp::ParseRtcpCompound(std::span<const uint8_t>(report.data(), length), compound));
  EXPECT_EQ(compound.reports.at(0).ssrc, engine->Ssrc());
  Bytes ours_report;
  network_packet::rtp::AppendRtcpReport(ours_report, {.ssrc = 0x12345678});
  network_packet::rtp::AppendRtcpCname(ours_report, 0x12345678, "peer");
  engine->HandleRtcp(ours_report, kPeer);  // plain: refused
  ASSERT_TRUE(far->ProtectRtcp(ours_report));
  engine->HandleRtcp(ours_report, kPeer);
  EXPECT_EQ(engine->GetCallStats().rtcp_received, 1u);
  EXPECT_EQ(engine->srtp_rejected, 4u);

  engine->EndCall();
  EXPECT_EQ(engine->CallSrtpSuite(), SrtpSuite::kNone);
  EXPECT_TRUE(log->Has(std::string("INFO [RTPServer-2] EndCall - srtp suite: ") + SrtpSuiteName(GetParam()) +
                       ", rejected packets: 4"));
}

// A phone doing ICE checks its candidate pairs with STUN on both our media
// ports, before its media and all through the call. Those checks are
// neither media nor forgeries: the call's figures must not count them as
// either, nor the reports' as malformed RTCP.
TEST_P(SrtpEngineTest, IceChecksOnTheMediaPortsAreCountedApartFromFailures) {
  ASSERT_GE(engine->rtcp_socket, 0);
  Bytes media = Rtp(8, Bytes(160, 0xD5), 100);
  ASSERT_TRUE(far->ProtectRtp(media));
  Bytes report;
  network_packet::rtp::AppendRtcpReport(report, {.ssrc = 0x12345678});
  network_packet::rtp::AppendRtcpCname(report, 0x12345678, "peer");
  ASSERT_TRUE(far->ProtectRtcp(report));
  // Through the sockets and the receive loop, as the network brings them:
  // each port's datagrams are read in the order sent.
  peer.SendTo(port, testing::IceConnectivityCheck(1));
  rtcp_peer.SendTo(port + 1, testing::IceConnectivityCheck(2));
  peer.SendTo(port, media);
  rtcp_peer.SendTo(port + 1, report);
  peer.SendTo(port, testing::IceConnectivityCheck(3));
  ASSERT_TRUE(WaitUntil([&] {
    const auto stats = engine->GetCallStats();
    return stats.received == 1 && stats.rtcp_received == 1 && stats.stun == 3;
  }));
  EXPECT_EQ(engine->srtp_rejected, 0u);
  EXPECT_FALSE(log->Has("failed authentication"));
  EXPECT_FALSE(log->Has("malformed compound"));
  // One line says that the peer checks; the count comes at the end.
  EXPECT_EQ(log->Count("STUN from 127.0.0.2 dropped, not answered"), 1u);
  EXPECT_EQ(log->Count("STUN"), 1u);
  // A forgery still counts as one.
  Bytes forged = Rtp(8, Bytes(160, 0xD5), 101);
  ASSERT_TRUE(far->ProtectRtp(forged));
  forged[30] ^= 1;
  peer.SendTo(port, forged);
  ASSERT_TRUE(WaitUntil([&] { return engine->srtp_rejected == 1; }));

  engine->EndCall();
  EXPECT_TRUE(log->Has(std::string("INFO [RTPServer-2] EndCall - srtp suite: ") + SrtpSuiteName(GetParam()) +
                       ", rejected packets: 1"));
  EXPECT_TRUE(log->Has(", received: 1, stun dropped: 3"));
}

TEST_P(SrtpEngineTest, ACallThatMustBeEncryptedSendsNothingPlain) {
  engine->ClearSrtp(false);
  RTPPacket packet = RTPPacket::New(kLoopback, port, kPeer, peer.port);
  const Bytes frame(160, 0xD5);
  packet.PayloadType = 8;
  packet.Payload = frame;
  EXPECT_FALSE(engine->WritePacket(packet));
  EXPECT_FALSE(engine->SendRtcp(false));
  Feed(Rtp(8, frame, 5));
  EXPECT_EQ(engine->GetCallStats().received, 0u);
  // With plain RTP allowed again, it flows as before.
  engine->ClearSrtp(true);
  EXPECT_TRUE(engine->WritePacket(packet));
  const Bytes wire = peer.Receive();
  ASSERT_EQ(wire.size(), 172u);
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), frame);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpEngineTest,
                         ::testing::Values(SrtpSuite::kAesCm128HmacSha1_80, SrtpSuite::kAesCm128HmacSha1_32),
                         [](const auto& info) {
                           return info.param == SrtpSuite::kAesCm128HmacSha1_80 ? std::string("Sha1_80")
                                                                                : std::string("Sha1_32");
                         });

}  // namespace
}  // namespace k2v::rtp_server
