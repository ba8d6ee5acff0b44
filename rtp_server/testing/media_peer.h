// Test helpers for the media engine: a UDP socket on a loopback address
// playing the far end of a call, and a polling wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace k2v::rtp_server::testing {

inline sockaddr_in LoopbackAddress(uint32_t address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(port);
  return out;
}

class MediaPeer {
 public:
  // Bound to `address` (127.0.0.2 by default: the engine on 127.0.0.1 drops
  // packets whose sender is its own address) on a free port.
  explicit MediaPeer(uint32_t bind_address = 0x7F000002) : address(bind_address) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = LoopbackAddress(address, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~MediaPeer() { close(fd); }
  MediaPeer(const MediaPeer&) = delete;
  MediaPeer& operator=(const MediaPeer&) = delete;

  void SendTo(uint16_t to_port, std::span<const uint8_t> bytes, uint32_t to_address = 0x7F000001) const {
    sockaddr_in to = LoopbackAddress(to_address, to_port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, or nothing after `timeout`.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::vector<uint8_t> buffer(2048);
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

  const uint32_t address;
  int fd = -1;
  uint16_t port = 0;
};

// Polls `condition` every 2 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A loopback port whose next one up is free too, for the RTCP socket; 0
// when none was found.
inline uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    MediaPeer first(0x7F000001);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in next = LoopbackAddress(0x7F000001, static_cast<uint16_t>(first.port + 1));
    const bool free = first.port < 65535 && bind(fd, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    close(fd);
    if (free) return first.port;
  }
  return 0;
}

// The connectivity check a phone doing ICE (RFC 8445 section 7.1.2) sends
// to each of our media ports: a STUN binding request (RFC 5389) with its
// USERNAME, PRIORITY, ICE-CONTROLLING and FINGERPRINT attributes.
inline std::vector<uint8_t> IceConnectivityCheck(uint8_t transaction = 1) {
  std::vector<uint8_t> out = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) out.push_back(static_cast<uint8_t>(transaction + i));
  auto attribute = [&out](uint16_t type, std::vector<uint8_t> value) {
    out.insert(out.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())});
    value.resize((value.size() + 3) / 4 * 4, 0);
    out.insert(out.end(), value.begin(), value.end());
    const size_t length = out.size() - 20;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
  };
  attribute(0x0006, {'k', '2', 'v', 'R', ':', 'p', 'e', 'e', 'r', 'L'});  // USERNAME
  attribute(0x0024, {0x6E, 0x00, 0x01, 0xFF});                            // PRIORITY
  attribute(0x802A, {1, 2, 3, 4, 5, 6, 7, 8});                            // ICE-CONTROLLING
  // FINGERPRINT: CRC-32 of the message up to it, its length already
  // counting the attribute, XOR 0x5354554E.
  const size_t length = out.size() - 20 + 8;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : out) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  crc = ~crc ^ 0x5354554E;
  attribute(0x8028, {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                     static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  return out;
}

}  // namespace k2v::rtp_server::testing
