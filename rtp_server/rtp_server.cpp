#include "rtp_server/rtp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#include "rtp_server/codec_g711.h"
#include "rtp_server/steady_clock.h"
#include "rtp_server/udp_address.h"

namespace k2v::rtp_server {

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// How long the receive loop waits for a datagram before its quiet-socket
// step. The loop sleeps in poll for this long: the socket's own 2 ms receive
// time-out must not turn an idle loop into hundreds of wake-ups a second.
constexpr int kReadWaitMs = 2000;

}  // namespace

std::unique_ptr<RTPServer> RTPServer::New(uint64_t id) {
  std::unique_ptr<RTPServer> server(new RTPServer());
  server->ServerId = id;
  server->log.SetPrefix("[RTPServer-%d] ", static_cast<int>(id));
  return server;
}

RTPServer::~RTPServer() {
  Stop();
  if (loop_wake_fd >= 0) ::close(loop_wake_fd);
  // Streams opened without a receive loop that would close them: their
  // clients stop their callback threads before the session goes away.
  std::shared_ptr<SoundClient> record, playback;
  {
    std::lock_guard lock(sound_mutex);
    record = std::move(record_client);
    playback = std::move(playback_client);
  }
  record.reset();
  playback.reset();
  if (retired_socket >= 0) ::close(retired_socket);
  if (retired_rtcp_socket >= 0) ::close(retired_rtcp_socket);
  if (int fd = rtp_socket.exchange(-1); fd >= 0) ::close(fd);
  if (int fd = rtcp_socket.exchange(-1); fd >= 0) ::close(fd);
}

bool RTPServer::Setup(const std::string& bind, uint16_t port, const std::string& local,
                      uint32_t playback_size, uint32_t record_size) {
  // Checked before anything is stored or allocated: a queue of four billion
  // samples would take the process down long before it could answer.
  if (playback_size > kMaxQueueSamples || record_size > kMaxQueueSamples) {
    log.Error("Setup - audio buffer size out of range - in: ", playback_size, ", out: ", record_size,
              ", largest: ", kMaxQueueSamples);
    return false;
  }
  {
    std::lock_guard lock(address_mutex);
    bind_address = bind;
    local_address = local;
  }
  bind_port = port;
  // Workers hold their own reference to a queue, so replacing one under a
  // running call cannot pull it away from under them.
  auto playback = playback_size != 0 ? std::make_shared<SampleQueue>(playback_size) : nullptr;
  auto record = record_size != 0 ? std::make_shared<SampleQueue>(record_size) : nullptr;
  std::shared_ptr<SampleQueue> replaced;
  {
    std::lock_guard lock(queue_mutex);
    if (playback) playback_channel = std::move(playback);
    if (record) replaced = std::exchange(record_channel, std::move(record));
  }
  // The voice sender may be asleep on the old queue, which nothing fills
  // any more: it wakes and takes the new one.
  if (replaced) replaced->Wake();
  return true;
}

bool RTPServer::Open(std::string* error) {
  const std::string bind = BindAddress();
  const uint16_t port = bind_port;
  log.Info("Open - listening on: ", bind, ":", port, ", local: ", LocalAddress());
  sockaddr_in address{};
  std::string reason;
  if (!ResolveUDP(bind, port, address, reason)) {
    log.Error("Open - address resolution error: ", reason);
    if (error) *error = reason;
    return false;
  }
  const int fd = OpenUDPSocket(address, log, reason);
  if (fd < 0) {
    if (error) *error = reason;
    return false;
  }
  // The write deadline of every send: a full send buffer waits at most 2 s.
  timeval send_timeout{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  rtp_socket = fd;
  if (port == 0) {
    // Port 0 lets the kernel choose; every offer and answer must name the
    // port actually bound, since m=audio 0 means a refused stream.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      bind_port = ntohs(bound.sin_port);
      log.Info("Open - bound to port: ", bind_port.load());
    }
  }
  // RTCP is a courtesy to the peer: without its port the call still runs.
  if (rtcp_socket < 0) OpenRtcp(address);
  return true;
}

bool RTPServer::Start(std::string* error) {
  if (exited || started.exchange(true)) return false;
  // Bound here rather than on the loop's thread, so that the caller learns
  // of a taken port before it reports the start as done.
  if (rtp_socket < 0 && !Open(error)) {
    log.Error("Start - could not start RTP server");
    started = false;
    return false;
  }
  receive_thread = std::thread([this] { Run(); });
  return true;
}

void RTPServer::Exit() {
  exited = true;
  RunServer = false;
  RunAudioHandler = false;
  // The voice sender may be asleep waiting for samples.
  RecordChannel()->Wake();
  // Wakes the receive loop from its wait, which may have no end.
  if (int fd = rtp_socket; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (int fd = rtcp_socket; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  WakeLoop();
}

void RTPServer::WakeLoop() {
  uint64_t one = 1;
  if (loop_wake_fd >= 0) (void)!::write(loop_wake_fd, &one, sizeof one);
}

void RTPServer::Stop() {
  Exit();
  for (std::thread* worker : {&receive_thread, &audio_thread}) {
    if (worker->joinable() && worker->get_id() != std::this_thread::get_id()) worker->join();
  }
}

void RTPServer::Run() {
  // Set before Exit is checked, so that an Exit racing with the start is
  // never lost (Exit marks exited first, then clears the flag).
  RunServer = true;
  if (exited) {
    RunServer = false;
    return;
  }
  ++RunServerActive;
  if (rtp_socket < 0 && !Open()) {
    log.Error("Run - could not start RTP server");
    --RunServerActive;
    return;
  }
  log.Info("Run - RTP server thread active");
  const int fd = rtp_socket;
  const int control_fd = rtcp_socket;
  // Each datagram is handled completely before the next read, so one pair
  // of buffers serves every read.
  std::array<uint8_t, kDatagramSize> data{};
  alignas(cmsghdr) std::array<uint8_t, kDatagramSize> control{};
  // The quiet-socket step comes after 2 s without any event.
  int64_t quiet_since = SteadyMs();
  while (RunServer) {
    // Deadlines only while something needs one: the quiet-socket step while
    // the playback stream runs (audio has been flowing), the next RTCP
    // report while a call runs. Otherwise the loop sleeps until a datagram
    // comes or WakeLoop is called (a stream or a call started, Exit).
    const int64_t now = SteadyMs();
    int64_t wait = -1;
    if (PlaybackStreamActive()) wait = std::max<int64_t>(0, quiet_since + kReadWaitMs - now);
    if (const int64_t due = rtcp_next_ms; due != 0) {
      const int64_t until = std::max<int64_t>(0, due - now);
      wait = wait < 0 ? until : std::min(wait, until);
    }
    pollfd waiting[3] = {{fd, POLLIN, 0}, {loop_wake_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    int ready = ::poll(waiting, 3, static_cast<int>(wait));
    if (ready < 0) {
      if (errno != EINTR) log.Error("Run - read error: ", LastError());
      continue;
    }
    RtcpStep();
    if (ready == 0) {
      if (PlaybackStreamActive() && SteadyMs() - quiet_since >= kReadWaitMs) {
        QuietSocket();
        quiet_since = SteadyMs();
      }
      continue;
    }
    quiet_since = SteadyMs();
    if (waiting[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(loop_wake_fd, &count, sizeof count);
    }
    if (control_fd >= 0 && (waiting[2].revents & (POLLIN | POLLERR))) {
      sockaddr_in sender{};
      socklen_t length = sizeof sender;
      ssize_t received = ::recvfrom(control_fd, data.data(), data.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&sender), &length);
      if (received > 0) {
        HandleRtcp(std::span<const uint8_t>(data.data(), static_cast<size_t>(received)),
                   ntohl(sender.sin_addr.s_addr));
      }
    }
    if (!(waiting[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_in sender{};
    iovec vector{data.data(), data.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (received < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log.Error("Run - read error: ", LastError());
      }
      continue;
    }
    HandleDatagram(std::span<const uint8_t>(data.data(), static_cast<size_t>(received)), control.data(),
                   message.msg_controllen, sender);
  }
  // Senders that still hold the number see a shut-down socket; the number
  // itself is released only when the session is destroyed.
  retired_socket = rtp_socket.exchange(-1);
  if (retired_socket >= 0) ::shutdown(retired_socket, SHUT_RDWR);
  retired_rtcp_socket = rtcp_socket.exchange(-1);
  if (retired_rtcp_socket >= 0) ::shutdown(retired_rtcp_socket, SHUT_RDWR);
  log.Info("Run - waiting for server process to exit");
  ClosePlaybackStream();
  CloseRecordStream();
  --RunServerActive;
  log.Trace("Run - server process ended");
}

void RTPServer::HandleDatagram(std::span<const uint8_t> data, const void* control, size_t control_length,
                               const sockaddr_in& sender) {
  if (data.size() < 10 || control_length < 4) return;
  const std::string destination = GetDestinationAddress(control, control_length);
  std::string learned;
  {
    std::lock_guard lock(address_mutex);
    if (local_address.empty() || local_address == "0.0.0.0") {
      learned = GetLocalAddress(control, control_length);
      if (!learned.empty()) local_address = learned;
    }
  }
  if (!learned.empty()) log.Debug("Run - setting local address: ", learned);
  const uint32_t source = ntohl(sender.sin_addr.s_addr);
  const uint32_t destination_address = IPuint32(destination);
  // The session's own packets looped back to it: from our own address and
  // port. Another program of this host (a peer or a media relay on the
  // same machine) sends from our address too, and must be heard.
  if (source == destination_address && ntohs(sender.sin_port) == bind_port) return;
  if (!MediaDatagramRead(data, source, "HandleDatagram")) return;
  // RTCP sharing the RTP port is told apart by its packet type (RFC 5761).
  if (network_packet::rtp::IsRtcp(data)) {
    HandleRtcp(data, source);
    return;
  }
  RTPPacket packet = RTPPacket::New(source, ntohs(sender.sin_port), destination_address, bind_port);
  const std::shared_ptr<SrtpSession> srtp = srtp_session.load();
  if (!srtp) {
    if (srtp_required) {
      log.Trace("HandleDatagram - plain RTP on a call that must be encrypted, dropped");
      return;
    }
    if (!packet.Parse(data)) return;
    HandlePacket(packet);
    return;
  }
  // Decrypted into a buffer of our own: the packet's views then refer to it.
  std::array<uint8_t, kDatagramSize> plain;
  if (data.size() > plain.size()) return;
  std::memcpy(plain.data(), data.data(), data.size());
  size_t length = data.size();
  if (!srtp->UnprotectRtp(plain.data(), length)) {
    ++srtp_rejected;
    log.Trace("HandleDatagram - SRTP packet failed authentication, dropped - from: ", AddressToString(source),
              ":", ntohs(sender.sin_port), ", bytes: ", data.size());
    return;
  }
  if (!packet.Parse(std::span<const uint8_t>(plain.data(), length))) return;
  HandlePacket(packet, true);
}

void RTPServer::HandlePacket(const RTPPacket& packet, bool authenticated) {
  // Only the call's peer may speak into the earpiece: its session address
  // (any port, so that a peer sending from another port of its host still
  // works), or the exact source it has latched to.
  if (RemoteAddress == 0) {
    log.Trace("HandlePacket - no media peer, dropped: ", packet);
    return;
  }
  if (!FromMediaPeer(packet, authenticated)) {
    log.Trace("HandlePacket - not from the media peer, dropped: ", packet);
    return;
  }
  last_received_ms = SteadyMs();
  // One reading for the receive figures and the jitter buffer alike.
  const uint32_t arrival = ArrivalClock();
  char digit = '\0';
  if (NoteReceived(packet, arrival, digit) && on_dtmf_received) {
    log.Debug("HandlePacket - telephone event received: ", digit);
    on_dtmf_received(digit);
  }
  std::shared_ptr<SampleQueue> queue;
  {
    std::lock_guard lock(queue_mutex);
    if (playback_stream && playback_stream->running) queue = playback_channel;
  }
  if (!PlaybackActive || !queue) {
    log.Trace("HandlePacket - playback stream not active");
    return;
  }
  // A file playing into the earpiece owns it. A local ringback gives way to
  // the peer's first packet (early media or the answer), which is played;
  // any other file stream keeps the peer's audio out.
  if (FileStreamActive()) {
    if (!LocalRingback.exchange(false)) return;
    StreamFileStop(false);
  }
  AudioFileWrite(RecordingLeg::kReceived, packet);
  std::array<int16_t, kDatagramSize> samples;
  const std::span<const uint8_t> payload = packet.Payload;
  size_t count = 0;
  bool audio = true;
  // The agreed telephone-event type is never sound, whatever its number.
  switch (packet.PayloadType == TelephoneEventType ? -1 : int{packet.PayloadType}) {
    case 0:
      count = DecodeUlawBuffer(payload, samples);
      break;
    case 8:
      count = DecodeAlawBuffer(payload, samples);
      break;
    case 10:
      // Big-endian byte pairs; a trailing odd byte is ignored.
      count = std::min(payload.size() / 2, samples.size());
      for (size_t i = 0; i < count; ++i) samples[i] = MakePCMSample(payload[2 * i], payload[2 * i + 1]);
      break;
    default:
      // Telephone events and unknown types play nothing, but they take
      // their place in the sequence, so that they are not taken for losses.
      audio = false;
      break;
  }
  if (!PlaybackActive) return;
  jitter_buffer.Put({.ssrc = packet.SourceIdentifier,
                     .sequence = packet.SequenceNumber,
                     .timestamp = packet.Timestamp,
                     .arrival = arrival,
                     .samples = std::span<const int16_t>(samples.data(), count),
                     .audio = audio});
}

void RTPServer::QuietSocket() {
  if (PlaybackActive) return;
  auto stream = PlaybackStream();
  if (!stream || !stream->running || PlaybackChannel()->Size() != 0) return;
  log.Debug("Run - stopping playback stream");
  // Marked stopped before the cork is asked for: a fill request in between
  // gets silence at once, so nothing on the client's thread holds the cork up.
  stream->running = false;
  if (SoundStatus status = stream->Cork(true); !status.ok()) {
    log.Error("Run - error stopping playback stream: ", status.error);
  }
  // A call may have started playback meanwhile: it either found the stream
  // still running and left it alone, or uncorked it before this cork reached
  // the server. Either way the stream must play, so it is uncorked again.
  if (PlaybackActive || stream->running) {
    stream->running = true;
    playback_stray_reported = false;
    if (SoundStatus status = stream->Cork(false); !status.ok()) {
      stream->running = false;
      log.Error("Run - error restarting playback stream: ", status.error);
    }
  }
}

bool RTPServer::WritePacket(const RTPPacket& packet) {
  const int fd = rtp_socket;
  if (fd < 0) {
    log.Error("WritePacket - socket not ready");
    return false;
  }
  if (packet.DestinationAddress == 0 || packet.DestinationPort == 0) {
    log.Error("WritePacket - destination address error: ", AddressToString(packet.DestinationAddress), ":",
              packet.DestinationPort);
    return false;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(packet.DestinationPort);
  destination.sin_addr.s_addr = htonl(packet.DestinationAddress);
  std::vector<uint8_t> bytes = packet.Marshal();
  if (const std::shared_ptr<SrtpSession> srtp = srtp_session.load()) {
    if (!srtp->ProtectRtp(bytes)) {
      log.Error("WritePacket - SRTP protection failed, packet not sent");
      return false;
    }
  } else if (srtp_required) {
    // Never a plain packet on a call that must be encrypted.
    return false;
  }
  ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0 || static_cast<size_t>(sent) != bytes.size()) {
    log.Error("WritePacket - write error - bytes: ", sent < 0 ? 0 : sent, ", error: ", LastError());
    return false;
  }
  return true;
}

void RTPServer::PushPlaybackFrame(int16_t sample) {
  if (!PlaybackChannel()->TryPut(sample)) ++playback_buffer_overrun;
}

bool RTPServer::PlaybackStreamActive() const {
  auto stream = PlaybackStream();
  return stream && stream->running;
}

std::string RTPServer::GetLocalAddress(const void* control, size_t length) {
  return PacketLocalAddress(control, length);
}

std::string RTPServer::GetDestinationAddress(const void* control, size_t length) {
  return PacketDestinationAddress(control, length);
}

uint32_t RTPServer::IPuint32(std::string_view text) {
  // At most four parts: the fourth keeps any further dots (and then does not
  // read as a number).
  std::array<std::string_view, 4> parts;
  size_t count = 0;
  size_t start = 0;
  while (count < 3) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) break;
    parts[count++] = text.substr(start, dot - start);
    start = dot + 1;
  }
  parts[count++] = text.substr(start);
  uint32_t result = 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t value = 0;
    auto [end, error] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), value);
    if (!parts[i].empty() && error == std::errc() && end == parts[i].data() + parts[i].size()) {
      result += static_cast<uint32_t>(value) << (8 * (3 - i));
    }
  }
  return result;
}

std::string RTPServer::AddressToString(uint32_t address) {
  return network_packet::rtp::AddressToString(address);
}

std::string RTPServer::BindAddress() const {
  std::lock_guard lock(address_mutex);
  return bind_address;
}

std::string RTPServer::LocalAddress() const {
  std::lock_guard lock(address_mutex);
  return local_address;
}

std::shared_ptr<SampleQueue> RTPServer::PlaybackChannel() const {
  std::lock_guard lock(queue_mutex);
  return playback_channel;
}

std::shared_ptr<SampleQueue> RTPServer::RecordChannel() const {
  std::lock_guard lock(queue_mutex);
  return record_channel;
}

std::shared_ptr<AudioStream> RTPServer::PlaybackStream() const {
  std::lock_guard lock(queue_mutex);
  return playback_stream;
}

void RTPServer::SetPlaybackStream(std::shared_ptr<AudioStream> stream) {
  std::lock_guard lock(queue_mutex);
  playback_stream = std::move(stream);
}

std::vector<uint8_t> RTPServer::GetCodecs() const {
  std::lock_guard lock(codecs_mutex);
  return Codecs;
}

void RTPServer::SetCodecs(std::vector<uint8_t> codecs) {
  std::lock_guard lock(codecs_mutex);
  Codecs = std::move(codecs);
}

std::string RTPServer::GetRingbackFileName() const {
  std::lock_guard lock(codecs_mutex);
  return RingbackFileName;
}

void RTPServer::SetRingback(std::string name, std::shared_ptr<const std::string> samples) {
  if (name.empty()) samples.reset();
  std::lock_guard lock(codecs_mutex);
  RingbackFileName = std::move(name);
  RingbackSamples = std::move(samples);
}

RTPServer::CallIdentity RTPServer::GetCallIdentity() const {
  std::lock_guard lock(call_mutex);
  return call_identity;
}

void RTPServer::SetCallIdentity(CallIdentity identity) {
  bool new_call;
  {
    std::lock_guard lock(call_mutex);
    new_call = identity.SipCallId != call_identity.SipCallId;
    call_identity = std::move(identity);
  }
  // Each answer of a call (early media, then the final one) sets it again:
  // only another call starts the jitter buffer over.
  if (new_call) jitter_buffer.Reset();
}

}  // namespace k2v::rtp_server
