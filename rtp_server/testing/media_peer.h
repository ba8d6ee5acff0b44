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

}  // namespace k2v::rtp_server::testing
