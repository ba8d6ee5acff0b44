// The tests' packet capture beside other traffic on loopback. Other tests'
// floods and calls cross lo at the same time; a capture must hold exactly
// its own test's datagrams, and a capture or read that cannot be trusted
// must fail the test rather than pass for a wire that carried nothing.
#include "tests/harness/capture.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

// Ports below the tests' port blocks, where no test listens: a stand-in for
// another lab's traffic on the same loopback.
constexpr uint16_t kForeignPorts = 9000;

void SendTo(int fd, uint16_t port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

TEST(PacketCaptureTest, HoldsItsOwnPortsWholeBesideABurstToOthers) {
  const uint16_t port = FreeUdpPort();
  std::string error;
  auto capture = PacketCapture::Start("udp port " + std::to_string(port), &error);
  ASSERT_TRUE(capture) << error;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // 40,000 datagrams of SIP-sized noise to other ports as fast as they go,
  // with 400 of the test's own among them.
  const std::string noise(500, 'x');
  constexpr int kOwn = 400;
  for (int i = 0; i < 100 * kOwn; ++i) {
    SendTo(fd, static_cast<uint16_t>(kForeignPorts + i % 100), noise);
    if (i % 100 == 0) SendTo(fd, port, "own " + std::to_string(i / 100));
  }
  ::close(fd);
  const auto rows = capture->Read({}, "", {"udp.dstport", "data.data"});
  EXPECT_EQ(capture->Dropped(), 0u);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kOwn)) << "the capture holds more or less than its own port";
  for (const auto& row : rows) EXPECT_EQ(row[0], std::to_string(port));
}

TEST(PacketCaptureTest, AFileThatCannotBeReadFailsTheTest) {
  std::string error;
  auto capture = PacketCapture::Start("udp port " + std::to_string(FreeUdpPort()), &error);
  ASSERT_TRUE(capture) << error;
  capture->Stop();
  // What a capture killed while writing its header would leave.
  std::filesystem::resize_file(capture->path(), 10);
  EXPECT_NONFATAL_FAILURE(capture->Read({}, "", {"frame.number"}), "tshark failed to read the capture");
}

// A capture file of raw IPv4 datagrams from 127.0.0.1 to 127.0.0.1, each a
// (source port, destination port, payload).
struct Datagram {
  uint16_t from, to;
  std::string payload;
};

void WriteCapture(const std::string& path, const std::vector<Datagram>& datagrams) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // pcap, microseconds, LINKTYPE_RAW (101): each record is an IP packet.
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);
  uint32_t usec = 0;
  for (const auto& d : datagrams) {
    std::string packet(28, '\0');
    const uint16_t ip_length = htons(static_cast<uint16_t>(28 + d.payload.size()));
    const uint16_t udp_length = htons(static_cast<uint16_t>(8 + d.payload.size()));
    const uint16_t from = htons(d.from), to = htons(d.to);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    packet[0] = 0x45;
    std::memcpy(&packet[2], &ip_length, 2);
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    std::memcpy(&packet[12], &loopback, 4);
    std::memcpy(&packet[16], &loopback, 4);
    uint32_t sum = 0;  // the IP header checksum; UDP's stays 0 (none)
    for (int i = 0; i < 20; i += 2)
      sum += (static_cast<uint8_t>(packet[i]) << 8) | static_cast<uint8_t>(packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t checksum = htons(static_cast<uint16_t>(~sum));
    std::memcpy(&packet[10], &checksum, 2);
    std::memcpy(&packet[20], &from, 2);
    std::memcpy(&packet[22], &to, 2);
    std::memcpy(&packet[24], &udp_length, 2);
    packet += d.payload;
    put32(1);
    put32(usec += 20000);
    put32(static_cast<uint32_t>(packet.size()));
    put32(static_cast<uint32_t>(packet.size()));
    out.write(packet.data(), static_cast<std::streamsize>(packet.size()));
  }
}

std::string RtpPacket(uint16_t sequence) {
  std::string packet(12 + 160, static_cast<char>(0xff));
  const uint16_t seq = htons(sequence);
  const uint32_t timestamp = htonl(160u * sequence), ssrc = htonl(0x1234abcd);
  packet[0] = static_cast<char>(0x80);
  packet[1] = 0;  // PCMU
  std::memcpy(&packet[2], &seq, 2);
  std::memcpy(&packet[4], &timestamp, 4);
  std::memcpy(&packet[8], &ssrc, 4);
  return packet;
}

// tshark decodes UDP 12000-12004 as LLC, ahead of looking for SIP or RTP
// by their content, and the tests' port blocks hand out such ports: a call
// whose proxy sat on 12000 and whose far phone took 12002 for its media
// read as neither SIP nor RTP. It must read as both.
TEST(PacketCaptureTest, CallsOnPortsTsharkGivesToOtherProtocolsReadAsSipAndRtp) {
  std::string error;
  auto capture = PacketCapture::Start("udp port " + std::to_string(FreeUdpPort()), &error);
  ASSERT_TRUE(capture) << error;
  capture->Stop();
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 12002 RTP/AVP 0\r\n";
  const std::string invite =
      "INVITE sip:alice@127.0.0.1:12045 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:12000;branch=z9hG4bK1\r\n"
      "From: <sip:bob@example.test>;tag=1\r\nTo: <sip:alice@example.test>\r\nCall-ID: 1@capture\r\n"
      "CSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:12000>\r\nContent-Type: application/sdp\r\n"
      "Content-Length: " +
      std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  std::vector<Datagram> datagrams{{12000, 12045, invite}};
  // The media, both ways, as a heuristic has to find it: no description
  // named 12046's side.
  for (uint16_t n = 0; n < 20; ++n) {
    datagrams.push_back({12002, 12046, RtpPacket(n)});
    datagrams.push_back({12046, 12002, RtpPacket(n)});
  }
  WriteCapture(capture->path(), datagrams);
  EXPECT_EQ(capture->Read({}, "sip.Method == \"INVITE\" && sdp", {"frame.number"}).size(), 1u);
  EXPECT_EQ(capture->ReadWith({"-o", "rtp.heuristic_rtp:TRUE"}, "rtp", {"frame.number"}).size(), 40u);
  EXPECT_EQ(capture->Read({"udp.port==12046,rtp"}, "rtp", {"frame.number"}).size(), 40u);
}

}  // namespace
}  // namespace k2v::testing
