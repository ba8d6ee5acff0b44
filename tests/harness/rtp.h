// Test harness: RTP as a far phone sees it. A media socket of the test's
// own stands where a peer's SDP points, records every datagram with the
// time and port it came from, and can send audio and telephone events back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace k2v::testing {

// The fixed header of an RTP packet (RFC 3550) and what follows it.
struct RtpPacket {
  uint8_t version = 0;
  bool marker = false;
  uint8_t payload_type = 0;
  uint8_t csrc_count = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t header_size = 0;  // 12 + 4 per CSRC (+ the extension, when flagged)
  std::string payload;
  uint16_t from_port = 0;  // the sender's UDP port
  std::chrono::steady_clock::time_point at;
};

// A telephone event payload (RFC 4733).
struct RtpEvent {
  uint8_t event = 0;  // 0-9, 10 '*', 11 '#', 12-15 A-D
  bool end = false;
  uint8_t volume = 0;
  uint16_t duration = 0;
};

// nullopt when `datagram` is not RTP version 2 (RTCP, which shares the
// version bits, has payload types 200-204 with the marker bit: also
// refused).
std::optional<RtpPacket> ParseRtp(const std::string& datagram);
std::optional<RtpEvent> ParseRtpEvent(const std::string& payload);
std::string BuildRtp(uint8_t payload_type, bool marker, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                     const std::string& payload);
std::string BuildRtpEvent(const RtpEvent& event);

// The longest stretch between `from` and `to` in which no packet of
// `packets` arrived (the edges count as arrivals).
std::chrono::milliseconds LongestGap(const std::vector<RtpPacket>& packets,
                                     std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to);

// A media peer on 127.0.0.1:`port` (a free one when 0). A thread of its own
// records every datagram; another, when asked, streams 20 ms of PCMA
// silence every 20 ms to the phone so that it sees a live peer.
class RtpPeer {
 public:
  explicit RtpPeer(uint16_t port = 0);
  ~RtpPeer();
  RtpPeer(const RtpPeer&) = delete;
  RtpPeer& operator=(const RtpPeer&) = delete;

  uint16_t port() const { return port_; }
  bool ok() const { return fd_ >= 0 && port_ != 0; }

  // Every RTP packet received so far, in arrival order; datagrams that are
  // not RTP (RTCP) are kept apart.
  std::vector<RtpPacket> Packets() const;
  std::vector<std::string> Other() const;
  size_t Count() const;
  // Waits until `done` holds for the packets received so far.
  bool WaitFor(const std::function<bool(const std::vector<RtpPacket>&)>& done,
               std::chrono::milliseconds timeout);
  // Waits until `count` packets have arrived after `after`.
  bool WaitForPacketsAfter(std::chrono::steady_clock::time_point after, size_t count,
                           std::chrono::milliseconds timeout);

  void SendTo(uint16_t port, const std::string& datagram);
  // One digit as telephone events of payload type `payload_type`: three
  // packets of the event running, then three of its end, all with one
  // timestamp and the marker on the first, as RFC 4733 has it.
  void SendDigit(uint16_t port, uint8_t payload_type, uint8_t event);
  // Starts (or moves) the stream of PCMA packets to `port`; 0 stops it.
  void Stream(uint16_t port);

 private:
  void ReceiveLoop();
  void StreamLoop();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> stream_to_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RtpPacket> packets_;
  std::vector<std::string> other_;
  std::mutex send_mutex_;  // one sequence of the stream and the digits
  uint16_t sequence_ = 1000;
  uint32_t timestamp_ = 5000;
  std::thread receiver_;
  std::thread streamer_;
};

}  // namespace k2v::testing
