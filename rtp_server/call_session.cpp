// The call's RTP session (RFC 3550): its identity and counters, the
// telephone events sent (RFC 4733) and received, the receive statistics and
// the RTCP reports.
//
// A receiver resets its jitter buffer on a new SSRC or a jump in the
// sequence, so every call starts a session of its own with random numbers:
// the next call's packets must never read as a continuation of the last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <tuple>

#include "rtp_server/rtp_server.h"
#include "rtp_server/steady_clock.h"
#include "rtp_server/udp_address.h"

namespace k2v::rtp_server {

namespace rtp = network_packet::rtp;

namespace {

constexpr uint32_t kFrameStep = 160;  // timestamp units of one 20 ms frame
constexpr int64_t kFrameMs = 20;
// The shortest duration an event reports when the caller leaves it to us.
constexpr uint32_t kMinEventDuration = 160;
// An event whose end never came stops holding the voice back after this.
constexpr int64_t kEventHoldMs = 2000;
// RTCP report interval (RFC 3550 6.2: 5 s for a two-party session).
constexpr int64_t kRtcpIntervalMs = 5000;

// Wall-clock time as NTP 32.32 fixed point (seconds since 1900).
uint64_t NtpNow() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_1970).count();
  const uint64_t seconds = static_cast<uint64_t>(micros / 1000000) + 2208988800ull;
  const uint64_t fraction = (static_cast<uint64_t>(micros % 1000000) << 32) / 1000000;
  return (seconds << 32) | fraction;
}

// Random bits from the kernel; std::random_device when that fails.
template <typename T>
T RandomValue() {
  T value{};
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  std::uniform_int_distribution<uint64_t> any;
  return static_cast<T>(any(device));
}

std::string Figure(double value, const char* unit) {
  if (value < 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%s", value, unit);
  return text;
}

char EventDigit(uint8_t event) {
  static constexpr char kDigits[] = "0123456789*#ABCD";
  return event < 16 ? kDigits[event] : '\0';
}

}  // namespace

void RTPServer::BeginCall() {
  const auto ssrc_value = RandomValue<uint32_t>();
  const auto first_sequence = RandomValue<uint16_t>();
  const auto first_timestamp = RandomValue<uint32_t>();
  const auto name = RandomValue<uint64_t>();
  const int64_t now = SteadyMs();
  {
    std::lock_guard lock(counter_mutex);
    ssrc = ssrc_value;
    sequence_number = first_sequence;
    timestamp = first_timestamp;
    marker_pending = true;
    missed_frames = 0;
    last_tick_ms = 0;
    packets_sent = 0;
    octets_sent = 0;
    dtmf = {};
  }
  char cname_text[32];
  std::snprintf(cname_text, sizeof cname_text, "k2v-%016" PRIx64, name);
  {
    std::lock_guard lock(rtcp_mutex);
    receive = {};
    peer_report = {};
    cname = cname_text;
    rtcp_sent = 0;
    rtcp_received = 0;
    rtcp_random = RandomValue<uint64_t>();
  }
  TelephoneEventType = kTelephoneEventType;
  SendEnabled = true;
  // A new call starts plain; its description decides before any packet goes.
  srtp_session.store(nullptr);
  srtp_required = false;
  srtp_rejected = 0;
  stun_dropped = 0;
  // Another call's packets must latch afresh; whether the address has a
  // route, or is on our own network, is the address's own matter and stays.
  const PeerLatch kept = PeerLatch::Unpack(media_peer);
  ResetLatch(kept.unreachable, kept.direct);
  last_received_ms = now;
  call_active = true;
  rtcp_next_ms = now + NextRtcpDelay(true);
  // The receive loop may be asleep without a deadline; it now has one.
  WakeLoop();
  log.Debug("BeginCall - ssrc: ", ssrc_value, ", sequence: ", first_sequence,
            ", timestamp: ", first_timestamp);
}

void RTPServer::EndCall() {
  const bool was_active = call_active.exchange(false);
  rtcp_next_ms = 0;
  if (was_active && RemoteAddress != 0) (void)SendRtcp(true);
  RemoteAddress = 0;
  RemotePort = 0;
  RemoteRtcpPort = 0;
  ResetLatch(false, false);
  {
    std::lock_guard lock(counter_mutex);
    dtmf = {};
  }
  // The keys go with the call (the session wipes them when the last
  // packet path lets go of it).
  const std::shared_ptr<SrtpSession> srtp = srtp_session.exchange(nullptr);
  srtp_required = false;
  if (!was_active) return;
  if (srtp) {
    log.Info("EndCall - srtp suite: ", SrtpSuiteName(srtp->Suite()),
             ", rejected packets: ", srtp_rejected.load());
  }
  const CallStats stats = GetCallStats();
  log.Info("EndCall - rtp sent: ", stats.sent, ", received: ", stats.received,
           ", lost: ", stats.received == 0 ? std::string("n/a") : std::to_string(stats.lost),
           ", jitter: ", Figure(stats.jitter_ms, " ms"), ", rtt: ", Figure(stats.rtt_ms, " ms"),
           ", peer lost: ", stats.peer_lost < 0 ? std::string("n/a") : std::to_string(stats.peer_lost),
           ", peer jitter: ", Figure(stats.peer_jitter_ms, " ms"), ", rtcp sent: ", stats.rtcp_sent,
           ", received: ", stats.rtcp_received, ", stun dropped: ", stats.stun);
}

// ---- The media peer ----

bool RTPServer::PrivateAddress(uint32_t address) {
  return (address >> 24) == 10          // 10.0.0.0/8
         || (address >> 20) == 0xAC1    // 172.16.0.0/12
         || (address >> 16) == 0xC0A8   // 192.168.0.0/16
         || (address >> 22) == 0x191    // 100.64.0.0/10, carrier-grade NAT
         || (address >> 16) == 0xA9FE;  // 169.254.0.0/16
}

void RTPServer::ResetLatch(bool unreachable, bool direct) {
  uint64_t word = media_peer;
  PeerLatch fresh;
  do {
    fresh = {.unreachable = unreachable,
             .direct = direct,
             .generation = static_cast<uint16_t>(PeerLatch::Unpack(word).generation + 1)};
  } while (!media_peer.compare_exchange_weak(word, fresh.Pack()));
}

void RTPServer::SetRemote(uint32_t address, uint16_t port) {
  const uint32_t old_address = RemoteAddress.exchange(address);
  const uint16_t old_port = RemotePort.exchange(port);
  if (old_address == address && old_port == port) return;
  // Asked once per change on this (the SIP) thread, never per packet: the
  // interfaces are one getifaddrs, and a connect of a UDP socket only
  // consults the routing table. A peer on one of our own networks (or on
  // loopback) is reached at the address it gave: no NAT stands between
  // us, so any other source that claims its media is somebody else on
  // that network. Elsewhere private addresses may latch anyway, and
  // others where they have no route.
  std::vector<HostInterface> interfaces;
  if (address != 0 && (address >> 24) != 127 && !HostInterfaces(interfaces)) {
    log.Warn("SetRemote - interfaces not readable: ", std::error_code(errno, std::generic_category()));
  }
  const bool direct = OnOwnNetwork(address, interfaces);
  const bool unreachable =
      address != 0 && !direct && !PrivateAddress(address) && RouteAddress(address, port).empty();
  // After the new address is stored: a receive loop that still read the
  // old one latches against the old generation, and its exchange fails or
  // is undone here.
  ResetLatch(unreachable, direct);
  if (unreachable) {
    log.Info("SetRemote - no route to the media peer ", AddressToString(address), ":", port,
             ", a run of its packets may latch");
  }
}

std::pair<uint32_t, uint16_t> RTPServer::RtpDestination() const {
  const PeerLatch latch = PeerLatch::Unpack(media_peer);
  if (latch.state == PeerLatch::kLatched) return {latch.address, latch.port};
  return {RemoteAddress, RemotePort};
}

bool RTPServer::Latched() const { return PeerLatch::Unpack(media_peer).state == PeerLatch::kLatched; }

bool RTPServer::CountLatchRun(const RTPPacket& packet, uint16_t generation) {
  LatchRun* run = nullptr;
  LatchRun* free = nullptr;
  for (LatchRun& slot : latch_runs) {
    const bool live = slot.count != 0 && slot.generation == generation;
    if (live && slot.address == packet.SourceAddress && slot.port == packet.SourcePort) {
      run = &slot;
      break;
    }
    if (!live && free == nullptr) free = &slot;
  }
  if (run != nullptr && run->ssrc == packet.SourceIdentifier &&
      packet.SequenceNumber == static_cast<uint16_t>(run->sequence + 1)) {
    run->sequence = packet.SequenceNumber;
    return ++run->count >= kLatchRun;
  }
  // A new source, or a break in its run (another SSRC, a gap, a repeat):
  // it counts from this packet on.
  if (run == nullptr) run = free;
  if (run == nullptr) {
    run = &latch_runs[latch_run_next];
    latch_run_next = (latch_run_next + 1) % latch_runs.size();
  }
  *run = {.generation = generation,
          .address = packet.SourceAddress,
          .port = packet.SourcePort,
          .ssrc = packet.SourceIdentifier,
          .sequence = packet.SequenceNumber,
          .count = 1};
  return run->count >= kLatchRun;
}

bool RTPServer::FromMediaPeer(const RTPPacket& packet, bool authenticated) {
  // The latch word is read before the session's address: SetRemote stores
  // the address first and then moves the generation on, so a decision made
  // on an address that has since changed cannot survive the exchange below.
  uint64_t word = media_peer;
  const PeerLatch latch = PeerLatch::Unpack(word);
  if (latch.state == PeerLatch::kLatched) {
    return packet.SourceAddress == latch.address && packet.SourcePort == latch.port;
  }
  const uint32_t peer = RemoteAddress;
  if (packet.SourceAddress == peer) {
    // The session told the truth (a peer on our own LAN): nobody else
    // latches in its place. A failed exchange means a reset meanwhile; the
    // packet is the peer's all the same.
    if (latch.state == PeerLatch::kOpen) {
      PeerLatch confirmed = latch;
      confirmed.state = PeerLatch::kConfirmed;
      (void)media_peer.compare_exchange_strong(word, confirmed.Pack());
    }
    return true;
  }
  if (latch.state != PeerLatch::kOpen || peer == 0 || latch.direct) return false;
  if (!latch.unreachable && !PrivateAddress(peer)) return false;
  // Only the call's own media latch: stray traffic of another type never
  // takes the call over.
  if (packet.PayloadType != Codec && packet.PayloadType != TelephoneEventType) return false;
  // Anybody can send one packet to our port; a run of the call's media
  // from one source, or a packet sealed with the call's keys, is the peer.
  // The packets of a run before its last are not played: until it is
  // complete nobody knows whose they are.
  if (!authenticated && !CountLatchRun(packet, latch.generation)) return false;
  PeerLatch latched = latch;
  latched.state = PeerLatch::kLatched;
  latched.address = packet.SourceAddress;
  latched.port = packet.SourcePort;
  if (!media_peer.compare_exchange_strong(word, latched.Pack())) return false;
  log.Info("HandlePacket - media peer latched: ", AddressToString(packet.SourceAddress), ":",
           packet.SourcePort, " (session said ", AddressToString(peer), ":", RemotePort.load(),
           "), ssrc: ", packet.SourceIdentifier,
           ", on: ", authenticated ? "an authenticated packet" : "a run of packets in sequence");
  return true;
}

uint32_t RTPServer::Ssrc() const {
  std::lock_guard lock(counter_mutex);
  return ssrc;
}

void RTPServer::StampPacket(RTPPacket& packet, uint32_t step) {
  std::lock_guard lock(counter_mutex);
  ++sequence_number;
  timestamp += step;
  packet.SequenceNumber = sequence_number;
  packet.Timestamp = timestamp;
  packet.SourceIdentifier = ssrc;
}

std::pair<uint16_t, uint32_t> RTPServer::Counters() const {
  std::lock_guard lock(counter_mutex);
  return {sequence_number, timestamp};
}

RTPPacket RTPServer::DtmfPacket(bool end, uint16_t duration, bool marker) {
  RTPPacket packet;
  packet.Defaults();
  packet.PayloadType = TelephoneEventType;
  packet.Marker = marker;
  packet.PacketTone(dtmf.event, end, duration);
  packet.SequenceNumber = ++sequence_number;
  packet.Timestamp = dtmf.start_timestamp;
  packet.SourceIdentifier = ssrc;
  ++packets_sent;
  octets_sent += packet.Payload.size();
  return packet;
}

bool RTPServer::SendDtmf(uint8_t event, bool end, uint16_t duration) {
  if (!SendEnabled) {
    log.Debug("SendDtmf - sending disabled, not sent - event: ", event, ", end: ", end);
    return false;
  }
  const int64_t now = SteadyMs();
  RTPPacket packet;
  uint32_t units = duration;
  {
    std::lock_guard lock(counter_mutex);
    // An unfinished event whose end never came must not pass for this one.
    const bool stale = dtmf.active && !dtmf.ended && now - dtmf.last_ms > kEventHoldMs;
    const bool begins = !dtmf.active || dtmf.ended || dtmf.event != event || stale;
    if (begins) {
      // A new event: the copies of the last one's end still due are
      // dropped, and the media clock's present time dates it.
      dtmf = {.active = true, .event = event, .start_timestamp = timestamp, .start_ms = now};
    }
    dtmf.last_ms = now;
    if (units == 0) {
      units =
          std::clamp<uint32_t>(static_cast<uint32_t>((now - dtmf.start_ms) * 8), kMinEventDuration, 0xFFFF);
    }
    packet = DtmfPacket(end, static_cast<uint16_t>(units), begins);
    if (end) {
      dtmf.ended = true;
      dtmf.repeats = 2;
      dtmf.end_duration = static_cast<uint16_t>(units);
    }
  }
  std::tie(packet.DestinationAddress, packet.DestinationPort) = RtpDestination();
  log.Debug("SendDtmf - event: ", event, ", end: ", end, ", duration: ", units, " units ");
  // The end's copies are the voice sender's, 20 ms apart: the bus call
  // never waits for them. Without a capturing call the sender sleeps on its
  // queue, so it is woken to pace them.
  if (end) RecordChannel()->Wake();
  return WritePacket(packet);
}

bool RTPServer::DtmfPending() const {
  std::lock_guard lock(counter_mutex);
  return dtmf.active;
}

void RTPServer::ResumeMediaClock(int64_t now_ms) {
  std::lock_guard lock(counter_mutex);
  if (last_tick_ms == 0) return;
  const int64_t frames = (now_ms - last_tick_ms) / kFrameMs;
  if (frames >= 2) {
    timestamp += static_cast<uint32_t>(frames - 1) * kFrameStep;
    marker_pending = true;
  }
}

void RTPServer::SendTick(std::span<const uint8_t> frame, uint8_t codec) {
  const int64_t now = SteadyMs();
  const bool enabled = SendEnabled;
  const auto [peer, peer_port] = RtpDestination();
  // No peer (before the answer, after EndCall): the frame's time passes,
  // nothing is sent and nothing logged, 50 times a second.
  const bool reachable = peer != 0 && peer_port != 0;
  RTPPacket packet;
  bool send = false;
  bool voice = false;
  {
    std::lock_guard lock(counter_mutex);
    last_tick_ms = now;
    if (dtmf.active && !dtmf.ended && now - dtmf.last_ms > kEventHoldMs) {
      dtmf = {};  // an event whose end never came holds the voice no longer
      marker_pending = true;
    }
    if (dtmf.active) {
      // The frame is the event's time: not sent, the clock moves on.
      if (dtmf.repeats > 0 && enabled && reachable) {
        packet = DtmfPacket(true, dtmf.end_duration, false);
        send = true;
        --dtmf.repeats;
      }
      if (dtmf.ended && (dtmf.repeats == 0 || !enabled || !reachable)) dtmf = {};
      timestamp += kFrameStep;
      marker_pending = true;
      missed_frames = 0;
    } else if (!frame.empty()) {
      missed_frames = 0;
      if (enabled && reachable) {
        packet.Defaults();
        packet.PayloadType = codec;
        packet.Marker = marker_pending;
        packet.SequenceNumber = ++sequence_number;
        packet.Timestamp = timestamp;
        packet.SourceIdentifier = ssrc;
        packet.Payload = frame;
        marker_pending = false;
        ++packets_sent;
        octets_sent += frame.size();
        send = voice = true;
      } else {
        marker_pending = true;
      }
      timestamp += kFrameStep;
    } else {
      // One period without a frame is late audio, sent in the next one;
      // more is a gap in the talk, which the timestamps show and the
      // marker announces.
      ++missed_frames;
      if (missed_frames == 2) {
        timestamp += 2 * kFrameStep;
        marker_pending = true;
      } else if (missed_frames > 2) {
        timestamp += kFrameStep;
      }
    }
    if (!enabled) marker_pending = true;
  }
  if (!send) return;
  packet.DestinationAddress = peer;
  packet.DestinationPort = peer_port;
  if (WritePacket(packet) && voice) AudioFileWrite(RecordingLeg::kSent, packet);
}

// ---- Receiving ----

bool RTPServer::NoteReceived(const RTPPacket& packet, uint32_t arrival, char& digit) {
  const bool event = packet.PayloadType == TelephoneEventType;
  std::lock_guard lock(rtcp_mutex);
  ReceiveState& r = receive;
  const uint16_t seq = packet.SequenceNumber;
  if (!r.started || r.ssrc != packet.SourceIdentifier) {
    // A new source (or a restarted one) starts the figures over.
    const ReceiveState kept = r;
    r = {};
    r.started = true;
    r.ssrc = packet.SourceIdentifier;
    r.base_seq = seq;
    r.max_seq = seq;
    r.last_sr = kept.last_sr;
    r.last_sr_arrival_ms = kept.last_sr_arrival_ms;
  } else {
    const uint16_t delta = static_cast<uint16_t>(seq - r.max_seq);
    if (delta < 3000) {
      if (seq < r.max_seq) r.cycles += 65536;
      r.max_seq = seq;
    } else if (delta <= 65536 - 100) {
      // A jump far ahead: the sender restarted its numbering.
      r.base_seq = seq;
      r.max_seq = seq;
      r.cycles = 0;
      r.received = 0;
      r.expected_prior = 0;
      r.received_prior = 0;
    }
    // Otherwise a duplicate or a late packet: counted below, the maximum kept.
  }
  ++r.received;
  if (!event) {
    // Interarrival jitter (RFC 3550 A.8); telephone events repeat their
    // timestamp and would read as jitter.
    const auto transit = static_cast<int32_t>(arrival - packet.Timestamp);
    if (r.have_transit) {
      const double d = std::abs(static_cast<double>(transit) - static_cast<double>(r.transit));
      r.jitter += (d - r.jitter) / 16.0;
    }
    r.transit = transit;
    r.have_transit = true;
    return false;
  }
  if (packet.Payload.size() < 4) return false;
  // One report per event: its packets (start, updates, end copies) share a
  // timestamp; an earlier timestamp is a late packet of an old event.
  if (r.have_event && static_cast<int32_t>(packet.Timestamp - r.event_timestamp) <= 0) return false;
  r.have_event = true;
  r.event_timestamp = packet.Timestamp;
  digit = EventDigit(packet.Payload[0]);
  return digit != '\0';
}

// ---- RTCP ----

int64_t RTPServer::NextRtcpDelay(bool first) {
  uint64_t draw;
  {
    std::lock_guard lock(rtcp_mutex);
    // A 64-bit linear congruential step: only the spread of the reports
    // depends on it.
    rtcp_random = rtcp_random * 6364136223846793005ull + 1442695040888963407ull;
    draw = rtcp_random >> 33;
  }
  const int64_t base = first ? kRtcpIntervalMs / 2 : kRtcpIntervalMs;
  // 0.5 to 1.5 times the interval.
  return base / 2 + static_cast<int64_t>(draw % static_cast<uint64_t>(base + 1));
}

void RTPServer::OpenRtcp(const sockaddr_in& rtp_address) {
  sockaddr_in bound = rtp_address;
  socklen_t length = sizeof bound;
  const int rtp_fd = rtp_socket;
  if (rtp_fd >= 0) (void)::getsockname(rtp_fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const uint16_t rtp_port = ntohs(bound.sin_port);
  if (rtp_port == 0 || rtp_port == 65535) {
    log.Warn("Open - no RTCP port next to RTP port ", rtp_port);
    return;
  }
  bound.sin_port = htons(static_cast<uint16_t>(rtp_port + 1));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    const std::error_code cause(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
    log.Warn("Open - RTCP port ", rtp_port + 1, " not bound, no RTCP: ", cause.message());
    return;
  }
  rtcp_socket = fd;
}

bool RTPServer::SendRtcp(bool bye) {
  const PeerLatch latch = PeerLatch::Unpack(media_peer);
  const bool latched = latch.state == PeerLatch::kLatched;
  const uint32_t peer = latched ? latch.address : RemoteAddress.load();
  const uint16_t rtp_port = latched ? latch.port : RemotePort.load();
  const bool mux = RtcpMux;
  // A latched peer's RTCP comes through the same NAT: next to its RTP
  // source, whatever port its description named (a=rtcp).
  const uint16_t rtcp_port = mux                                 ? rtp_port
                             : (!latched && RemoteRtcpPort != 0) ? RemoteRtcpPort.load()
                                                                 : static_cast<uint16_t>(rtp_port + 1);
  const int fd = mux ? rtp_socket.load() : rtcp_socket.load();
  if (peer == 0 || rtp_port == 0 || fd < 0) return false;
  // Reports belong to a running call; the BYE is EndCall's.
  if (!bye && !call_active) return false;
  rtp::RtcpReport report;
  {
    std::lock_guard lock(counter_mutex);
    report.ssrc = ssrc;
    report.sender = packets_sent != 0;
    report.rtp_time = timestamp;
    report.packet_count = static_cast<uint32_t>(packets_sent);
    report.octet_count = static_cast<uint32_t>(octets_sent);
  }
  const uint64_t ntp = NtpNow();
  report.ntp_time = ntp;
  std::string name;
  {
    std::lock_guard lock(rtcp_mutex);
    ReceiveState& r = receive;
    if (r.started) {
      // RFC 3550 A.3.
      const uint32_t extended_max = r.cycles + r.max_seq;
      const uint32_t expected = extended_max - r.base_seq + 1;
      const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(r.received);
      const uint32_t expected_interval = expected - r.expected_prior;
      const int64_t received_interval = static_cast<int64_t>(r.received - r.received_prior);
      const int64_t lost_interval = static_cast<int64_t>(expected_interval) - received_interval;
      r.expected_prior = expected;
      r.received_prior = r.received;
      rtp::RtcpReportBlock block;
      block.ssrc = r.ssrc;
      block.fraction_lost =
          expected_interval == 0 || lost_interval <= 0
              ? 0
              : static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255));
      block.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
      block.highest_sequence = extended_max;
      block.jitter = static_cast<uint32_t>(r.jitter);
      if (r.last_sr_arrival_ms != 0) {
        block.last_sr = r.last_sr;
        block.delay_since_last_sr = static_cast<uint32_t>((SteadyMs() - r.last_sr_arrival_ms) * 65536 / 1000);
      }
      report.blocks.push_back(block);
    }
    name = cname;
    ++rtcp_sent;
  }
  std::vector<uint8_t> bytes;
  rtp::AppendRtcpReport(bytes, report);
  rtp::AppendRtcpCname(bytes, report.ssrc, name);
  if (bye) rtp::AppendRtcpBye(bytes, report.ssrc);
  if (const std::shared_ptr<SrtpSession> srtp = srtp_session.load()) {
    if (!srtp->ProtectRtcp(bytes)) {
      log.Debug("SendRtcp - SRTCP protection failed, not sent");
      return false;
    }
  } else if (srtp_required) {
    return false;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(rtcp_port);
  destination.sin_addr.s_addr = htonl(peer);
  const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0 || static_cast<size_t>(sent) != bytes.size()) {
    log.Debug("SendRtcp - not sent: ", std::error_code(errno, std::generic_category()));
    return false;
  }
  log.Trace("SendRtcp - ", report.sender ? "SR" : "RR", bye ? " + BYE" : "", " to ", AddressToString(peer),
            ":", rtcp_port);
  return true;
}

void RTPServer::RtcpStep() {
  const int64_t due = rtcp_next_ms;
  if (due == 0 || SteadyMs() < due) return;
  // Rescheduled first: EndCall clearing it meanwhile wins.
  int64_t expected = due;
  if (!rtcp_next_ms.compare_exchange_strong(expected, SteadyMs() + NextRtcpDelay(false))) return;
  (void)SendRtcp(false);
}

void RTPServer::HandleRtcp(std::span<const uint8_t> data, uint32_t source) {
  if (!MediaDatagramRead(data, source, "HandleRtcp")) return;
  // From the peer's host, any port: its NAT maps the RTCP port as it likes.
  if (!call_active || source == 0 || source != RtpDestination().first) {
    log.Trace("HandleRtcp - not from the media peer, dropped: ", AddressToString(source));
    return;
  }
  std::array<uint8_t, kDatagramSize> plain;
  if (const std::shared_ptr<SrtpSession> srtp = srtp_session.load()) {
    size_t length = data.size();
    if (length > plain.size()) return;
    std::memcpy(plain.data(), data.data(), length);
    if (!srtp->UnprotectRtcp(plain.data(), length)) {
      ++srtp_rejected;
      log.Trace("HandleRtcp - SRTCP compound failed authentication, dropped - bytes: ", data.size());
      return;
    }
    data = std::span<const uint8_t>(plain.data(), length);
  } else if (srtp_required) {
    log.Trace("HandleRtcp - plain RTCP on a call that must be encrypted, dropped");
    return;
  }
  rtp::RtcpCompound compound;
  if (!rtp::ParseRtcpCompound(data, compound)) {
    log.Trace("HandleRtcp - malformed compound dropped - bytes: ", data.size());
    return;
  }
  const uint32_t own = Ssrc();
  const uint32_t now_middle = rtp::NtpMiddle(NtpNow());
  const int64_t now = SteadyMs();
  std::lock_guard lock(rtcp_mutex);
  ++rtcp_received;
  for (const rtp::RtcpReport& report : compound.reports) {
    if (report.sender) {
      receive.last_sr = rtp::NtpMiddle(report.ntp_time);
      receive.last_sr_arrival_ms = now;
    }
    for (const rtp::RtcpReportBlock& block : report.blocks) {
      if (block.ssrc != own) continue;
      peer_report.have = true;
      peer_report.lost = block.cumulative_lost;
      peer_report.jitter = block.jitter;
      if (block.last_sr != 0) {
        // RFC 3550 6.4.1: arrival less the SR's time less the peer's delay,
        // in 1/65536 s.
        const uint32_t rtt = now_middle - block.last_sr - block.delay_since_last_sr;
        if (static_cast<int32_t>(rtt) >= 0) peer_report.rtt_ms = static_cast<double>(rtt) * 1000.0 / 65536.0;
      }
    }
  }
}

bool RTPServer::MediaDatagramRead(std::span<const uint8_t> data, uint32_t source, const char* where) {
  const rtp::MediaDatagram kind = rtp::ClassifyMediaDatagram(data);
  if (kind == rtp::MediaDatagram::kRtp) return true;
  if (kind == rtp::MediaDatagram::kStun) {
    // ICE keeps checking a pair every few seconds for the whole call: one
    // line tells that the peer does it, the count at the end how much.
    if (stun_dropped.fetch_add(1) == 0) {
      log.Debug(where, " - STUN from ", AddressToString(source), " dropped, not answered (no ICE here)");
    }
    return false;
  }
  log.Trace(where, " - neither RTP nor STUN, dropped - from: ", AddressToString(source),
            ", first byte: ", data.empty() ? -1 : int{data[0]}, ", bytes: ", data.size());
  return false;
}

RTPServer::CallStats RTPServer::GetCallStats() const {
  CallStats stats;
  {
    std::lock_guard lock(counter_mutex);
    stats.sent = packets_sent;
  }
  std::lock_guard lock(rtcp_mutex);
  const ReceiveState& r = receive;
  stats.received = r.received;
  if (r.started) {
    const uint32_t expected = r.cycles + r.max_seq - r.base_seq + 1;
    stats.lost = static_cast<int64_t>(expected) - static_cast<int64_t>(r.received);
    if (r.have_transit) stats.jitter_ms = r.jitter / 8.0;
  }
  if (peer_report.have) {
    stats.peer_lost = peer_report.lost;
    stats.peer_jitter_ms = peer_report.jitter / 8.0;
    stats.rtt_ms = peer_report.rtt_ms;
  }
  stats.rtcp_sent = rtcp_sent;
  stats.rtcp_received = rtcp_received;
  stats.stun = stun_dropped;
  return stats;
}

bool RTPServer::SetSrtp(SrtpSuite suite, const SrtpKey& local, const SrtpKey& remote) {
  if (const std::shared_ptr<SrtpSession> current = srtp_session.load();
      current && current->Keyed(suite, local, remote)) {
    return true;
  }
  // Until the new session is in place nothing plain may slip out.
  srtp_required = true;
  std::string error;
  std::shared_ptr<SrtpSession> session = SrtpSession::Create(suite, local, remote, &error);
  if (!session) {
    srtp_session.store(nullptr);
    log.Error("SetSrtp - no SRTP session, the call sends nothing: ", error);
    return false;
  }
  srtp_session.store(std::move(session));
  log.Debug("SetSrtp - media protected with ", SrtpSuiteName(suite));
  if (const std::string problem = SrtpSession::TransformsProblem();
      !problem.empty() && !srtp_transforms_warned.exchange(true)) {
    log.Warn("SetSrtp - SRTP runs on libsrtp's own AES and HMAC, at a higher cost per packet: ", problem);
  }
  return true;
}

void RTPServer::ClearSrtp(bool allowed) {
  srtp_required = !allowed;
  srtp_session.store(nullptr);
}

SrtpSuite RTPServer::CallSrtpSuite() const {
  const std::shared_ptr<SrtpSession> srtp = srtp_session.load();
  return srtp ? srtp->Suite() : SrtpSuite::kNone;
}

}  // namespace k2v::rtp_server
