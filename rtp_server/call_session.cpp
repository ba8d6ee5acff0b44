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
    ClearDtmfLocked();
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
    // A key still down or waiting goes with the call: its peer is gone.
    std::lock_guard lock(counter_mutex);
    ClearDtmfLocked();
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

// ---- Telephone events (RFC 4733) ----
//
// The dialer says when a key goes down and up; the packets are ours. An
// event's first packet carries the marker and one frame's duration, an
// update every 50 ms carries the duration so far, and the end goes three
// times, 50 ms apart, with the final duration; every packet of the event
// has the timestamp the media clock had when it began, and a sequence
// number of its own. Voice is held back while the event lasts (by the
// media clock: the first voice frame after it is the first whose timestamp
// lies beyond the event's duration) and flows between events and while the
// end's copies go. Keys come one after another, kDtmfGapMs apart, so that
// two equal digits stay two for a receiver that regenerates tones.

namespace {

// RFC 4733's interval for DTMF updates, which the end's copies keep too.
constexpr int64_t kDtmfUpdateMs = 50;
constexpr uint32_t kUnitsPerMs = 8;
// The first packet's duration: one frame. A first packet of 0 reads to some
// receivers as an event of no length.
constexpr uint32_t kDtmfFirstUnits = kFrameStep;
// The duration field's limit: a key held longer ends there.
constexpr uint32_t kDtmfMaxUnits = 0xFFFF;
constexpr int kDtmfEndCopies = 2;
// Updates overdue after a stall are caught up to this many; older ones are
// skipped (their durations are outrun by the later ones anyway).
constexpr int kDtmfMaxCatchUp = 10;

uint32_t EventUnits(uint32_t units) { return std::clamp(units, kDtmfFirstUnits, kDtmfMaxUnits); }

uint32_t MsUnits(int64_t ms) {
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, kDtmfMaxUnits / kUnitsPerMs + 1) * kUnitsPerMs);
}

// The milliseconds `units` take, rounded up: an end is never early.
int64_t UnitsMs(uint32_t units) { return (units + kUnitsPerMs - 1) / kUnitsPerMs; }

}  // namespace

RTPPacket RTPServer::DtmfPacket(bool end, uint32_t units, bool marker) {
  RTPPacket packet;
  packet.Defaults();
  packet.PayloadType = TelephoneEventType;
  packet.Marker = marker;
  packet.PacketTone(dtmf.event, end, static_cast<uint16_t>(std::min(units, kDtmfMaxUnits)));
  packet.SequenceNumber = ++sequence_number;
  packet.Timestamp = dtmf.start_timestamp;
  packet.SourceIdentifier = ssrc;
  ++packets_sent;
  octets_sent += packet.Payload.size();
  return packet;
}

void RTPServer::ReleaseDtmfKey(DtmfKey& key, int64_t now_ms, uint32_t least) {
  key.down = false;
  key.length = EventUnits(std::max({MsUnits(now_ms - key.down_ms), key.least, least}));
}

void RTPServer::ClearDtmfLocked() {
  dtmf_keys.clear();
  dtmf = {};
}

void RTPServer::DtmfDueLocked(int64_t now_ms, bool frame, std::vector<RTPPacket>& out) {
  if (dtmf.playing) {
    DtmfKey& key = dtmf_keys.front();
    // A key-up that never came, or a key held to the duration's limit.
    if (key.down &&
        (now_ms - key.last_call_ms >= kDtmfHoldMs || MsUnits(now_ms - dtmf.start_ms) >= kDtmfMaxUnits)) {
      ReleaseDtmfKey(key, now_ms, 0);
    }
    // Due by the time it has lasted, or (before a frame) by the media clock,
    // which must not pass the event while its end has not gone.
    const bool over = !key.down && (now_ms >= dtmf.start_ms + UnitsMs(key.length) ||
                                    (frame && static_cast<int32_t>(timestamp - dtmf.start_timestamp) >=
                                                  static_cast<int32_t>(key.length)));
    if (over) {
      out.push_back(DtmfPacket(true, key.length, false));
      dtmf.playing = false;
      dtmf.copies = kDtmfEndCopies;
      dtmf.end_units = key.length;
      dtmf.next_copy_ms = now_ms + kDtmfUpdateMs;
      dtmf.ended_before = true;
      dtmf.ended_ms = now_ms;
      dtmf.holding = true;
      dtmf.voice_from = dtmf.start_timestamp + key.length;
      dtmf.orphan = key.awaiting_up;
      dtmf.orphan_event = key.event;
      dtmf_keys.pop_front();
    } else {
      const int due = static_cast<int>((now_ms - dtmf.start_ms) / kDtmfUpdateMs);
      if (due - dtmf.updates > kDtmfMaxCatchUp) dtmf.updates = due - kDtmfMaxCatchUp;
      for (; dtmf.updates < due; ++dtmf.updates) {
        const uint32_t units = MsUnits(static_cast<int64_t>(dtmf.updates + 1) * kDtmfUpdateMs);
        if (units >= (key.down ? kDtmfMaxUnits : key.length)) continue;
        out.push_back(DtmfPacket(false, units, false));
      }
    }
  }
  if (!dtmf.playing && dtmf.copies > 0 && now_ms >= dtmf.next_copy_ms) {
    out.push_back(DtmfPacket(true, dtmf.end_units, false));
    --dtmf.copies;
    dtmf.next_copy_ms = now_ms + kDtmfUpdateMs;
  }
  if (!dtmf.playing && dtmf.copies == 0 && !dtmf_keys.empty() &&
      (!dtmf.ended_before || now_ms >= dtmf.ended_ms + kDtmfGapMs)) {
    const DtmfKey& key = dtmf_keys.front();
    dtmf.playing = true;
    dtmf.event = key.event;
    // The media clock's present time, the slot of the next voice frame;
    // never inside the last event, should the clock lag behind it.
    dtmf.start_timestamp =
        dtmf.holding && static_cast<int32_t>(dtmf.voice_from - timestamp) > 0 ? dtmf.voice_from : timestamp;
    dtmf.start_ms = now_ms;
    dtmf.updates = 0;
    dtmf.holding = false;
    out.push_back(DtmfPacket(false, kDtmfFirstUnits, true));
  }
}

bool RTPServer::WriteDtmf(std::vector<RTPPacket>& packets) {
  if (packets.empty()) return true;
  const auto [peer, peer_port] = RtpDestination();
  bool sent = true;
  for (RTPPacket& packet : packets) {
    packet.DestinationAddress = peer;
    packet.DestinationPort = peer_port;
    const uint8_t* tone = packet.Payload.data();
    log.Debug("SendDtmf - event: ", tone[0], ", end: ", (tone[1] & 0x80) != 0,
              ", duration: ", tone[2] << 8 | tone[3], " units ");
    sent &= WritePacket(packet);
  }
  return sent;
}

bool RTPServer::SendDtmf(uint8_t event, bool end, uint16_t duration) {
  return SendDtmfAt(event, end, duration, SteadyMs());
}

bool RTPServer::SendDtmfAt(uint8_t event, bool end, uint16_t duration, int64_t now_ms) {
  if (!SendEnabled) {
    log.Debug("SendDtmf - sending disabled, not sent - event: ", event, ", end: ", end);
    return false;
  }
  std::vector<RTPPacket> out;
  bool refused = false;
  bool begun = false;
  int64_t begun_ms = 0;
  {
    std::lock_guard lock(counter_mutex);
    // The newest key-down of this event whose key-up has not come.
    DtmfKey* pressed = nullptr;
    for (auto it = dtmf_keys.rbegin(); it != dtmf_keys.rend() && pressed == nullptr; ++it) {
      if (it->awaiting_up && it->event == event) pressed = &*it;
    }
    // A new key releases one still down: one key at a time.
    auto add = [&](DtmfKey key) {
      if (dtmf_keys.size() >= kDtmfMaxQueued) {
        refused = true;
        return;
      }
      for (DtmfKey& other : dtmf_keys) {
        if (other.down) ReleaseDtmfKey(other, now_ms, 0);
      }
      dtmf.orphan = false;
      dtmf_keys.push_back(key);
    };
    const uint32_t asked = duration == 0 ? kDtmfDefaultUnits : EventUnits(duration);
    if (!end) {
      if (pressed != nullptr && pressed->down) {
        // The key is still down: the same event goes on.
        pressed->least = std::max(pressed->least, asked);
        pressed->last_call_ms = now_ms;
      } else {
        // Pressed again without a key-up between: the next key-up is the new press's.
        if (pressed != nullptr) pressed->awaiting_up = false;
        add({.event = event,
             .down = true,
             .awaiting_up = true,
             .down_ms = now_ms,
             .last_call_ms = now_ms,
             .least = asked});
      }
    } else if (pressed != nullptr) {
      pressed->awaiting_up = false;
      pressed->last_call_ms = now_ms;
      const uint32_t least = duration == 0 ? 0 : EventUnits(duration);
      if (pressed->down) {
        ReleaseDtmfKey(*pressed, now_ms, least);
      } else {
        pressed->length = std::max(pressed->length, least);
      }
    } else if (dtmf.orphan && dtmf.orphan_event == event) {
      // The key-up of a key that ended on its own: nothing more to play.
      dtmf.orphan = false;
    } else {
      add({.event = event, .down_ms = now_ms, .last_call_ms = now_ms, .least = asked, .length = asked});
    }
    const bool was_playing = dtmf.playing;
    const int64_t start_before = dtmf.start_ms;
    if (!refused) DtmfDueLocked(now_ms, false, out);
    begun = dtmf.playing && (!was_playing || dtmf.start_ms != start_before);
    begun_ms = dtmf.start_ms;
  }
  if (refused) {
    log.Warn("SendDtmf - ", kDtmfMaxQueued, " keys waiting, refused - event: ", event, ", end: ", end);
    return false;
  }
  // The voice sender paces what follows; without a capturing call it sleeps
  // on its queue until woken.
  RecordChannel()->Wake();
  const bool sent = WriteDtmf(out);
  if (begun && !sent) {
    // The event's start did not go out (no peer, no socket): nothing of it
    // is kept to hold the voice or to be finished later.
    std::lock_guard lock(counter_mutex);
    if (dtmf.playing && dtmf.start_ms == begun_ms) ClearDtmfLocked();
    return false;
  }
  return sent;
}

void RTPServer::DtmfStep(int64_t now_ms) {
  const bool enabled = SendEnabled;
  const auto [peer, peer_port] = RtpDestination();
  std::vector<RTPPacket> out;
  {
    std::lock_guard lock(counter_mutex);
    if (!enabled || peer == 0 || peer_port == 0) {
      ClearDtmfLocked();
    } else {
      DtmfDueLocked(now_ms, false, out);
    }
  }
  (void)WriteDtmf(out);
}

int64_t RTPServer::DtmfDueMs() const {
  std::lock_guard lock(counter_mutex);
  if (dtmf.playing) {
    const DtmfKey& key = dtmf_keys.front();
    const int64_t update = dtmf.start_ms + static_cast<int64_t>(dtmf.updates + 1) * kDtmfUpdateMs;
    return std::min(update, key.down ? key.last_call_ms + kDtmfHoldMs : dtmf.start_ms + UnitsMs(key.length));
  }
  if (dtmf.copies > 0) return dtmf.next_copy_ms;
  if (!dtmf_keys.empty()) return dtmf.ended_before ? dtmf.ended_ms + kDtmfGapMs : 1;
  return 0;
}

bool RTPServer::DtmfPending() const {
  std::lock_guard lock(counter_mutex);
  return dtmf.playing || dtmf.copies > 0 || dtmf.holding || !dtmf_keys.empty();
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

void RTPServer::SendTick(std::span<const uint8_t> frame, uint8_t codec, int64_t now_ms) {
  const int64_t now = now_ms != 0 ? now_ms : SteadyMs();
  const bool enabled = SendEnabled;
  const auto [peer, peer_port] = RtpDestination();
  // No peer (before the answer, after EndCall): the frame's time passes,
  // nothing is sent and nothing logged, 50 times a second.
  const bool reachable = peer != 0 && peer_port != 0;
  std::vector<RTPPacket> events;
  RTPPacket packet;
  bool voice = false;
  {
    std::lock_guard lock(counter_mutex);
    last_tick_ms = now;
    if (enabled && reachable) {
      DtmfDueLocked(now, true, events);
    } else {
      ClearDtmfLocked();
    }
    bool held = dtmf.playing;
    if (!held && dtmf.holding) {
      held = static_cast<int32_t>(timestamp - dtmf.voice_from) < 0;
      dtmf.holding = held;
    }
    if (held) {
      // The frame is the event's time: not sent, the clock moves on.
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
        voice = true;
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
  (void)WriteDtmf(events);
  if (!voice) return;
  packet.DestinationAddress = peer;
  packet.DestinationPort = peer_port;
  if (WritePacket(packet)) AudioFileWrite(RecordingLeg::kSent, packet);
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
