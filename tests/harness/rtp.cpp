/*
 * Parses and builds RTP packets and telephone events, and runs a loopback media socket with two
 * threads. The receive thread parses each datagram and files it, under one mutex, with the RTP
 * packets or with the rest, then wakes the waiters, whose predicates look at the packet list. The
 * stream thread sends a packet of silence every 20 ms while a destination port is set. Stream and
 * digits share one SSRC, sequence counter and timestamp under a second mutex, so the far side sees
 * a single source.
 */
#include "tests/harness/rtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/harness/sip_peers.h"

namespace k2v::testing {

using namespace std::chrono_literals;

namespace {

uint16_t Read16(const std::string& d, size_t at) {
  // The casts to unsigned keep a byte such as 0xD5 from being sign-extended where char is signed.
  // Callers check beforehand that both bytes exist.
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}

uint32_t Read32(const std::string& d, size_t at) {
  return (static_cast<uint32_t>(Read16(d, at)) << 16) | Read16(d, at + 2);
}

void Put16(std::string& d, uint16_t v) {
  d.push_back(static_cast<char>(v >> 8));
  d.push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string& d, uint32_t v) {
  Put16(d, static_cast<uint16_t>(v >> 16));
  Put16(d, static_cast<uint16_t>(v & 0xFFFF));
}

}  // namespace

std::optional<RtpPacket> ParseRtp(const std::string& datagram) {
  if (datagram.size() < 12) return std::nullopt;
  RtpPacket p;
  const auto first = static_cast<uint8_t>(datagram[0]);
  const auto second = static_cast<uint8_t>(datagram[1]);
  p.version = first >> 6;
  if (p.version != 2 || (second >= 200 && second <= 204)) return std::nullopt;
  p.csrc_count = first & 0x0F;
  p.marker = (second & 0x80) != 0;
  p.payload_type = second & 0x7F;
  p.sequence = Read16(datagram, 2);
  p.timestamp = Read32(datagram, 4);
  p.ssrc = Read32(datagram, 8);
  // Each CSRC takes 4 bytes, and an extension has a 4-byte head whose second half counts further
  // 32-bit words. One CSRC and a two-word extension give 12 + 4 + 4 + 8 = 28.
  p.header_size = 12 + 4u * p.csrc_count;
  if ((first & 0x10) != 0 && datagram.size() >= p.header_size + 4) {
    p.header_size += 4 + 4u * Read16(datagram, p.header_size + 2);
  }
  // Both lengths come from the datagram itself, so they are checked before substr, which throws
  // when it starts past the end.
  if (datagram.size() < p.header_size) return std::nullopt;
  p.payload = datagram.substr(p.header_size);
  return p;
}

std::optional<RtpEvent> ParseRtpEvent(const std::string& payload) {
  if (payload.size() < 4) return std::nullopt;
  RtpEvent e;
  e.event = static_cast<uint8_t>(payload[0]);
  e.end = (static_cast<uint8_t>(payload[1]) & 0x80) != 0;
  // The low six bits are the volume: 0x8A in this byte reads as end set, volume 10.
  e.volume = static_cast<uint8_t>(payload[1]) & 0x3F;
  e.duration = Read16(payload, 2);
  return e;
}

std::string BuildRtp(uint8_t payload_type, bool marker, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                     const std::string& payload) {
  std::string d;
  // Version 2 with no padding, extension or CSRC, so the header is always 12 bytes.
  d.push_back(static_cast<char>(0x80));
  d.push_back(static_cast<char>((marker ? 0x80 : 0) | (payload_type & 0x7F)));
  Put16(d, sequence);
  Put32(d, timestamp);
  Put32(d, ssrc);
  return d + payload;
}

std::string BuildRtpEvent(const RtpEvent& event) {
  std::string d;
  d.push_back(static_cast<char>(event.event));
  d.push_back(static_cast<char>((event.end ? 0x80 : 0) | (event.volume & 0x3F)));
  Put16(d, event.duration);
  return d;
}

// Expects packets in arrival order. With a window of 0 to 100 ms and arrivals at 20 and 70, the
// gaps are 20, 50 and 30, so the result is 50; with no arrivals it is the whole window.
std::chrono::milliseconds LongestGap(const std::vector<RtpPacket>& packets,
                                     std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) {
  auto last = from;
  std::chrono::steady_clock::duration longest{0};
  for (const auto& p : packets) {
    if (p.at <= from || p.at >= to) continue;
    longest = std::max(longest, p.at - last);
    last = p.at;
  }
  longest = std::max(longest, to - last);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

RtpPeer::RtpPeer(uint16_t port) {
  fd_ = BindLoopbackUdp(port, port_);
  // The threads start last because both use the descriptor.
  receiver_ = std::thread([this] { ReceiveLoop(); });
  streamer_ = std::thread([this] { StreamLoop(); });
}

RtpPeer::~RtpPeer() {
  stop_ = true;
  // Both threads are joined before the close, so neither can touch a closed descriptor. They
  // notice the flag after at most one 50 ms poll or 20 ms tick.
  receiver_.join();
  streamer_.join();
  if (fd_ >= 0) close(fd_);
}

void RtpPeer::ReceiveLoop() {
  while (!stop_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&waiting, 1, 50) <= 0) continue;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    const std::string datagram(buffer, static_cast<size_t>(n));
    auto packet = ParseRtp(datagram);
    std::lock_guard lock(mutex_);
    if (packet) {
      packet->from_port = ntohs(from.sin_port);
      // Stamped under the lock by the only thread that appends, so times never decrease along the
      // list.
      packet->at = std::chrono::steady_clock::now();
      packets_.push_back(std::move(*packet));
    } else {
      other_.push_back(datagram);
    }
    changed_.notify_all();
  }
}

void RtpPeer::StreamLoop() {
  const std::string silence(160, static_cast<char>(0xD5));  // PCMA zero
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    // Advancing a fixed deadline, rather than sleeping 20 ms after each send, keeps sending time
    // from adding up as drift.
    next += 20ms;
    std::this_thread::sleep_until(next);
    const uint16_t to = stream_to_;
    if (to == 0) continue;
    std::lock_guard lock(send_mutex_);
    SendTo(to, BuildRtp(8, false, sequence_++, timestamp_, 0x5EED0001, silence));
    // 20 ms at 8000 Hz is 160 samples, one byte each in PCMA. The clock stands still while nothing
    // is streamed.
    timestamp_ += 160;
  }
}

std::vector<RtpPacket> RtpPeer::Packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::vector<std::string> RtpPeer::Other() const {
  std::lock_guard lock(mutex_);
  return other_;
}

size_t RtpPeer::Count() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

bool RtpPeer::WaitFor(const std::function<bool(const std::vector<RtpPacket>&)>& done,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must not call Packets, Other or Count, which
  // would lock it again.
  return changed_.wait_for(lock, timeout, [&] { return done(packets_); });
}

bool RtpPeer::WaitForPacketsAfter(std::chrono::steady_clock::time_point after, size_t count,
                                  std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<RtpPacket>& packets) {
        return static_cast<size_t>(std::count_if(packets.begin(), packets.end(),
                                                 [&](const RtpPacket& p) { return p.at > after; })) >= count;
      },
      timeout);
}

// Takes no lock itself, since the stream and digit senders call it while holding the send mutex.
void RtpPeer::SendTo(uint16_t port, const std::string& datagram) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

void RtpPeer::SendDigit(uint16_t port, uint8_t payload_type, uint8_t event) {
  std::lock_guard lock(send_mutex_);
  const uint32_t start = timestamp_;
  for (int i = 0; i < 6; ++i) {
    const bool end = i >= 3;
    // Durations run 160, 320, 480, then 640 for all three end packets, which differ only in
    // sequence number.
    const auto duration = static_cast<uint16_t>(160 * std::min(i + 1, 4));
    SendTo(port, BuildRtp(payload_type, i == 0, sequence_++, start, 0x5EED0001,
                          BuildRtpEvent({.event = event, .end = end, .volume = 10, .duration = duration})));
  }
  // Moves the clock past the event's 640 units, so audio that follows does not reuse its time.
  timestamp_ += 640;
}

// Only stores the port; the stream thread picks it up at its next tick.
void RtpPeer::Stream(uint16_t port) { stream_to_ = port; }

}  // namespace k2v::testing
