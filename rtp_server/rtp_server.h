// The media engine: one RTP session that serves call after call.
//
// Created by the SIP server at start-up (identifier 2) and kept for the life
// of the process. It owns the RTP socket, the receive loop's thread and the
// two sample queues; the SIP side starts and ends each call's session
// (BeginCall, EndCall) and writes the per-call fields (peer, codec, call
// identity) from SDP, the bus threads change flags, volumes and queues and
// send DTMF, and the voice sender and the DTMF sender share the call's SSRC,
// sequence number and timestamp.
//
// Each call is an RTP session of its own (RFC 3550): a fresh random SSRC,
// first sequence number and first timestamp, the marker on the first packet
// of each talk spurt and of each telephone event, and RTCP reports to the
// peer (on the next port up, or on the RTP port itself when multiplexed)
// while the call runs.
//
// Symmetric RTP (RFC 4961) with latching: a peer behind NAT often describes
// an address of its own LAN, which nobody outside can reach. When the
// session's address is private (RFC 1918, RFC 6598, link-local) or has no
// route from here, and is not on a network of our own, a run of packets
// from one source elsewhere fixes the media peer to that source's address
// and port: RTP and RTCP go there, and RTP is accepted from there alone.
// The run is kLatchRun packets in sequence, of one SSRC and a negotiated
// payload type; on an SRTP call one packet that authenticates is enough.
// Anybody on the path can send a packet, so a single one must not take a
// call's media. A truthful address (RTP comes from it), one on our own
// networks (reached directly: nothing stands between to translate it) or a
// public one keeps the session's word.
//
// SRTP (RFC 3711): a call whose description agreed on SDES keys sends and
// receives through an SrtpSession, behind the same WritePacket, SendRtcp,
// HandleDatagram and HandleRtcp as plain RTP. A call that must be encrypted
// sends nothing while it has no session, so no plain packet ever leaves for
// it; a received packet that fails authentication is dropped and counted.
//
// Only RTP and RTCP are read from the media ports. A phone doing ICE sends
// STUN checks to them; we do not answer those (we offer no candidates), so
// they are dropped unread and counted apart, never taken for media, for a
// malformed report or for a forged SRTP packet.
//
// Threads: one-word settings read across threads (run and activity flags,
// peer address and port, codec, volumes, mutes, latencies, counters) are
// atomics. The address texts, the codec list, the call identity, the queues
// and the stream records each sit behind a small mutex and are copied out
// whole; no lock of this class is held while a packet is sent or a line
// logged.
#pragma once

#include <netinet/in.h>
#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/file_handler.h"
#include "network_packet/rtp/rtcp_packet.h"
#include "network_packet/rtp/rtp_packet.h"
#include "rtp_server/jitter_buffer.h"
#include "rtp_server/sample_queue.h"
#include "rtp_server/sound_client.h"
#include "rtp_server/srtp_session.h"
#include "xlog/xlog.h"

namespace k2v::rtp_server {

using network_packet::rtp::RTPPacket;

// The RTP payload type of telephone events this phone offers; a call uses
// the one its peer agreed to (RTPServer::TelephoneEventType).
inline constexpr uint8_t kTelephoneEventType = 101;
// Voice frames the voice sender keeps queued at most once a burst of
// captured audio has been smoothed out: a standing backlog beyond this
// (the capture clock running ahead of ours) is dropped, oldest first.
inline constexpr size_t kMaxBacklogFrames = 3;
// Capacity of each sample queue unless Setup gives another (about 0.5 s).
inline constexpr size_t kDefaultQueueSamples = 4096;
// The largest queue Setup accepts: 10 s of audio at 8000 Hz. A phone needs
// a fraction of a second; anything beyond only buys delay and memory.
inline constexpr uint32_t kMaxQueueSamples = 80000;
// A key press whose caller left its length to us: 100 ms, in timestamp units.
inline constexpr uint32_t kDtmfDefaultUnits = 800;
// The pause between two telephone events played back to back.
inline constexpr int64_t kDtmfGapMs = 100;
// A key down this long without a call about it (its key-up lost) ends.
inline constexpr int64_t kDtmfHoldMs = 2000;
// Keys that may wait to be played; more are refused.
inline constexpr size_t kDtmfMaxQueued = 64;
// Datagrams and their control data are read into buffers of this size.
inline constexpr size_t kDatagramSize = 1500;
// Packets in sequence from one source, of one SSRC and a negotiated type,
// that latch a call's media to that source (see RTPServer::SetRemote).
inline constexpr int kLatchRun = 4;

// A sound-server stream as the session sees it: the server's stream, its
// index, whether it is uncorked (`running`) and whether it is still attached
// to its client connection (cleared when the stream is closed). Requests go
// through `handle`, which serialises them on its connection, so any thread
// may cork.
class AudioStream {
 public:
  explicit AudioStream(std::shared_ptr<SoundStream> stream)
      : handle(std::move(stream)), index(handle ? handle->Index() : 0) {}
  // Corks or uncorks; failures are logged by the caller.
  SoundStatus Cork(bool cork) { return handle ? handle->Cork(cork) : SoundStatus::Failed("no stream"); }
  const std::shared_ptr<SoundStream> handle;
  const uint32_t index;
  std::atomic<bool> running{false};
  std::atomic<bool> attached{true};
};

class RTPServer {
 public:
  // A session with its defaults: no socket and no worker yet.
  static std::unique_ptr<RTPServer> New(uint64_t id);
  // Stops and joins the receive loop and closes the socket.
  ~RTPServer();
  RTPServer(const RTPServer&) = delete;
  RTPServer& operator=(const RTPServer&) = delete;

  // Stores the bind and local addresses; a non-zero size replaces that queue
  // by a new empty one (0 keeps it). A size above kMaxQueueSamples is
  // refused: false, an ERROR line, and nothing is stored or allocated.
  // Meant for before the start; a later call is safe (workers keep the queue
  // they hold until their next packet).
  bool Setup(const std::string& bind_address, uint16_t bind_port, const std::string& local_address,
             uint32_t playback_size, uint32_t record_size);
  uint16_t RTPPort() const { return bind_port; }

  // Binds the socket; false only when the address does not resolve or the
  // bind fails, with the address and the reason in `error` when given.
  bool Open(std::string* error = nullptr);
  // The receive loop: opens the socket unless Start already has, then reads
  // and dispatches datagrams until Exit. Runs on the thread Start gives it.
  void Run();
  // Binds the socket on the calling thread and then starts Run on the
  // session's own thread, once. False when already started, after Exit, or
  // when the bind fails (`error` says why); a failed bind starts nothing and
  // leaves the next call free to try again.
  bool Start(std::string* error = nullptr);
  // Clears both run flags and wakes the receive loop; the workers end at
  // their next turn. Any thread; does not wait.
  void Exit();
  // Ends the receive loop's wait, so that it looks again at whether the
  // playback stream runs (its quiet-socket deadline). Any thread.
  void WakeLoop();
  // Exit, then waits for the receive loop to end. Not from the loop itself.
  void Stop();

  // One received datagram with its control data (receive loop): the drops,
  // local address learning and parsing of the receive loop, then
  // HandlePacket. Public so that the receive path can be driven directly.
  void HandleDatagram(std::span<const uint8_t> data, const void* control, size_t control_length,
                      const sockaddr_in& sender);
  // Hands a received packet's audio to the jitter buffer (receive loop).
  // `authenticated`: it passed the call's SRTP check, so it comes from
  // whoever holds the call's keys.
  void HandlePacket(const RTPPacket& packet, bool authenticated = false);
  // What the loop does after 2 quiet seconds: an inactive playback stream
  // that has drained its queue is corked.
  void QuietSocket();
  // Sends one packet to its destination; false when not sent. Any thread.
  bool WritePacket(const RTPPacket& packet);

  // ---- The media peer ----
  // Sets the peer's RTP address and port from its session description
  // (the SIP side, on each offer or answer). A change of either drops what
  // was latched, so that the next run of packets latches again; the same
  // address and port again (a re-INVITE for hold or resume) keeps it. Once
  // per change, here: the host's interfaces are read, and an address on
  // one of their networks (or loopback) never latches; an address that is
  // neither private nor loopback is looked up in the routing table, and
  // one without a route may latch.
  void SetRemote(uint32_t address, uint16_t port);
  // Where RTP goes now: the latched source, else RemoteAddress:RemotePort.
  std::pair<uint32_t, uint16_t> RtpDestination() const;
  // The peer's packets have fixed its address and port (the latch).
  bool Latched() const;
  // An address a peer behind NAT may describe but that does not reach it
  // from outside: 10/8, 172.16/12, 192.168/16, 100.64/10, 169.254/16.
  static bool PrivateAddress(uint32_t address);

  // ---- The call's RTP session ----
  // Starts a call's session: fresh random SSRC, first sequence number and
  // first timestamp, the marker on the next voice packet, receive
  // statistics and RTCP state cleared, TelephoneEventType back to 101,
  // SendEnabled true, no telephone event in progress, LastReceived now.
  // Called when a call's media is first set up, before the peer is written.
  void BeginCall();
  // Ends it: a BYE to the peer (when RTCP runs), the peer address, port and
  // RTCP port cleared, RTCP reports stopped, and one INFO line with the
  // call's figures. Idempotent: a second call only clears the peer again.
  void EndCall();
  // Steady-clock milliseconds of the last RTP packet accepted from the
  // media peer in this call (BeginCall counts as one).
  int64_t LastReceived() const { return last_received_ms; }
  // The SSRC this call's packets go out with.
  uint32_t Ssrc() const;

  // ---- SRTP ----
  // Encrypts the call's media from now on: `suite`, our own master key
  // `local` (the one our a=crypto carried) and the far side's `remote`. The
  // same keys again keep the running session, and with it the rollover
  // counters; new ones replace it. False, with one ERROR line, when libsrtp
  // refuses: the call then sends nothing at all. Called before SetRemote,
  // so that the first packet to the peer is already protected.
  bool SetSrtp(SrtpSuite suite, const SrtpKey& local, const SrtpKey& remote);
  // Plain RTP for the call, when `allowed`; otherwise nothing is sent or
  // played until SetSrtp (a call that must be encrypted and is not yet).
  void ClearSrtp(bool allowed);
  // The suite the call's media is protected with; kNone when plain.
  SrtpSuite CallSrtpSuite() const;
  // Packets of this call that failed SRTP or SRTCP authentication (or were
  // replays) and were dropped; reset by BeginCall, logged by EndCall.
  std::atomic<uint64_t> srtp_rejected{0};
  // STUN messages that reached the RTP or RTCP port in this call and were
  // dropped; reset by BeginCall, logged by EndCall.
  std::atomic<uint64_t> stun_dropped{0};

  // False while the call is held or inactive or the peer only receives: no
  // voice and no telephone events go out (RTCP still does). The next voice
  // packet after it turns true again carries the marker.
  std::atomic<bool> SendEnabled{true};
  // The telephone-event payload type agreed for this call: used to send
  // DTMF and to recognise received events.
  std::atomic<uint8_t> TelephoneEventType{kTelephoneEventType};
  // RTCP on the RTP port (RFC 5761), and the peer's RTCP port (0: the RTP
  // port + 1).
  std::atomic<bool> RtcpMux{false};
  std::atomic<uint16_t> RemoteRtcpPort{0};
  // Called once per telephone event received from the peer (on its first
  // packet), with '0'-'9', '*', '#' or 'A'-'D', on the receive loop with no
  // lock held. Set once before the server start.
  std::function<void(char digit)> on_dtmf_received;

  // One key of the dialer (bus threads), played as an RFC 4733 telephone
  // event by the voice sender: a first packet with a small duration and the
  // marker, an update every 50 ms carrying the duration so far, then the end
  // three times, 50 ms apart, all with the timestamp the media clock had
  // when the event began. Voice is held back for the event's length only.
  //   end false: the key went down. The event lasts until its key-up, and at
  //     least `duration` units (0: kDtmfDefaultUnits). The same key down again
  //     before its key-up only continues it.
  //   end true: the key-up of a key-down of this event still waiting for one;
  //     the event then lasts as long as the key was held, and at least the
  //     larger of the two calls' durations. Without such a key-down it is a
  //     whole key press of `duration` units (0: kDtmfDefaultUnits).
  // Keys are played in turn, kDtmfGapMs apart; a new key releases a key still
  // down, and a key down kDtmfHoldMs without a call ends on its own. True
  // when the key was taken for the call: its first packet, when it goes out
  // at once, was handed to the network (an event waiting behind others goes
  // out later). False when sending is disabled (hold), without a peer or
  // socket (the first packet's send failed, nothing is kept), or when
  // kDtmfMaxQueued keys are already waiting.
  bool SendDtmf(uint8_t event, bool end, uint16_t duration);
  // The same as if it came at steady millisecond `now_ms` (tests drive the
  // events on a clock of their own with it, DtmfStep and SendTick).
  bool SendDtmfAt(uint8_t event, bool end, uint16_t duration, int64_t now_ms);
  // Advances sequence_number by 1 and timestamp by `step` and writes the new
  // values (and the SSRC) into `packet`, as one step that excludes the other
  // sender.
  void StampPacket(RTPPacket& packet, uint32_t step);
  // One frame period of the voice sender: sends what the telephone events
  // have due, then `frame` (empty: nothing was captured) as the next voice
  // packet unless an event holds it back, and moves the media clock on by a
  // frame. Public so that tests can drive the sender's steps without its
  // clock; `now_ms` is the steady millisecond of the period (0: now).
  void SendTick(std::span<const uint8_t> frame, uint8_t codec, int64_t now_ms = 0);
  // Sends the telephone-event packets due at steady millisecond `now_ms`
  // (the voice sender, between its frames).
  void DtmfStep(int64_t now_ms);
  // The steady millisecond at which DtmfStep has something to send next; 0
  // when no event is playing or waiting.
  int64_t DtmfDueMs() const;
  // A telephone event is playing, waiting, has end copies to send or still
  // holds the voice back.
  bool DtmfPending() const;

  // RTCP (receive loop; EndCall sends the BYE). A compound from the peer
  // is read into the call's figures; a malformed one is dropped.
  void HandleRtcp(std::span<const uint8_t> data, uint32_t source);
  // Sends a compound (SR, or RR before anything was sent, then SDES CNAME,
  // then a BYE when `bye`) to the peer's RTCP port; false when not sent.
  bool SendRtcp(bool bye);
  // What the session knows of the call so far.
  struct CallStats {
    uint64_t sent = 0;           // RTP packets sent
    uint64_t received = 0;       // RTP packets accepted from the peer
    int64_t lost = 0;            // expected from the peer less received
    double jitter_ms = -1;       // interarrival jitter of the peer's packets; -1 unknown
    int64_t peer_lost = -1;      // cumulative loss the peer reports; -1 unknown
    double peer_jitter_ms = -1;  // jitter the peer reports; -1 unknown
    double rtt_ms = -1;          // round-trip time from the peer's reports; -1 unknown
    uint64_t rtcp_sent = 0;      // compounds sent
    uint64_t rtcp_received = 0;  // compounds read
    uint64_t stun = 0;           // STUN messages dropped
  };
  CallStats GetCallStats() const;

  // Puts one sample into the playback queue, counting an overrun when full.
  void PushPlaybackFrame(int16_t sample);
  // A playback stream exists and is running.
  bool PlaybackStreamActive() const;

  // Empties the playback queue without blocking (at most its length + 1 takes).
  void FlushPlaybackChannel();

  // Sound devices. Each query or change runs on a connection of its own,
  // closed before it returns; results are empty, none or false on failure
  // (logged). Source and sink selections are stored for the streams to open
  // on; when a stream is already open it is moved to the new device without
  // being reopened. An unknown device changes nothing (false).
  std::vector<SoundCard> GetAudioCards();
  std::optional<SoundCard> GetAudioCard(const std::string& name);
  // Card name and its active profile; both empty when there is no such card.
  std::pair<std::string, std::string> GetAudioProfileActive(const std::string& card);
  bool SetAudioProfile(const std::string& card, const std::string& profile);
  std::vector<SoundDevice> GetAudioSources();
  // By name; the empty name gives the server's default source.
  std::optional<SoundDevice> GetAudioSource(const std::string& name);
  bool SetAudioSource(const std::string& name);
  std::vector<SoundDevice> GetAudioSinks();
  std::optional<SoundDevice> GetAudioSink(const std::string& name);
  bool SetAudioSink(const std::string& name);
  // Device name and active port; both empty on failure.
  std::pair<std::string, std::string> GetSinkPort(const std::string& sink);
  bool SetSinkPort(const std::string& sink, const std::string& port);
  std::pair<std::string, std::string> GetSourcePort(const std::string& source);
  bool SetSourcePort(const std::string& source, const std::string& port);

  // Capture and playback streams: opened once at server start, then corked
  // and uncorked call after call, closed when the receive loop ends.
  void OpenRecordStream();
  void StartRecordStream();
  void StopRecordStream();
  void CloseRecordStream();
  void OpenPlaybackStream();
  void StartPlaybackStream();
  void StopPlaybackStream();
  void ClosePlaybackStream();
  // The stream callbacks, on the sound clients' threads.
  void RecordSamples(std::span<const int16_t> samples);
  void PlaybackSamples(std::span<int16_t> slots);
  // The voice sender: capture queue to 160-byte RTP frames until
  // RunAudioHandler is cleared. While the capture stream runs (or a
  // telephone event's end copies are due) it sends one frame per frame
  // period on an absolute CLOCK_MONOTONIC deadline, whatever blocks the
  // sound server delivers; otherwise it sleeps on the queue without a
  // deadline. Runs on the thread StartAudioHandler gives it.
  void HandleRecording();
  // Starts HandleRecording on the session's own thread, once.
  bool StartAudioHandler();
  // Copies of the stream records (nullptr when absent).
  std::shared_ptr<AudioStream> RecordStream() const;
  void SetRecordStream(std::shared_ptr<AudioStream> stream);

  // File streaming (ringback): a raw file played into the playback queue
  // in a loop, 100 ms per scheduler tick.
  bool StreamFileStart(const std::string& name, bool outbound);
  // The ringback set by SetRingback, played into the inbound slot from
  // memory: the SIP loop that starts it at a 180 opens no file. False when
  // there is none.
  bool StreamRingbackStart();
  void StreamFileStop(bool outbound);
  // The scheduler's 100 ms step.
  void HandleFileStreams();
  void HandleFileStreamInbound();
  // True while the inbound file is open, so that the scheduler knows it
  // must keep its 100 ms pace.
  bool FileStreamActive() const;
  // Called (from the starting thread) when a file stream starts, so that a
  // sleeping scheduler wakes at once. Set once before the server start.
  std::function<void()> on_file_stream_start;

  // Call recording. Off after start; SetRecording changes what the next
  // established call does. A recorded call has two legs, each in a file of
  // its own named from the template: "rx", the payload received from the
  // media peer (what HandlePacket plays), and "tx", the voice frames sent
  // (not DTMF). The files hold the payload as it crossed the wire.
  struct RecordingSettings {
    bool enabled = false;
    std::string file_template;
    uint8_t file_format = 2;  // 2: WAV, any other value: raw
  };
  // Refuses (false, an ERROR line) a template holding a control character,
  // and an empty one when recording is to be on.
  bool SetRecording(bool enabled, const std::string& file_template, uint8_t file_format);
  RecordingSettings GetRecording() const;
  // Names of the files being written now: received leg, sent leg ("" when
  // that leg has none).
  std::pair<std::string, std::string> RecordingFileNames() const;
  // Opens both legs for the call now established (its identity and codec
  // set by SDP handling) when recording is on; a recording still open is
  // closed first. Any thread but the two writers'.
  void StartCallRecording();
  // Closes both legs; each file that was opened is reported through
  // on_recording_saved. Any thread but the two writers'.
  void StopCallRecording();
  // Called, with no lock held, for each leg's file when it is closed: the
  // call's Call-ID, the file's name and the payload bytes in it. Set once
  // before the server start.
  std::function<void(const std::string& call_id, const std::string& file_name, uint64_t bytes)>
      on_recording_saved;

  enum class RecordingLeg { kReceived = 0, kSent = 1 };
  static const char* LegName(RecordingLeg leg) { return leg == RecordingLeg::kReceived ? "rx" : "tx"; }
  // The file name for `leg` from the template, without its extension.
  std::string NewAudioFileName(const std::string& leg) const;
  // Opens `leg`'s file with the current sequence number, as a new file
  // only: when the name is taken, the first free one of name-1, name-2 ...
  // (before the extension, up to kMaxRecordingNameSuffix), with a WARN
  // line. "" on success, else the file's name and the reason, and that leg
  // writes nothing.
  std::string AudioFileOpen(RecordingLeg leg);
  static constexpr unsigned kMaxRecordingNameSuffix = 999;
  // Writes the packet's payload to `leg`'s file when its type is the
  // recorded one. The receive loop writes the received leg, the voice
  // sender the sent one. A write that fails (a full disk, the file's size
  // limit) ends that leg's recording: one line says why, and the file is
  // closed and reported as saved with the bytes it kept.
  void AudioFileWrite(RecordingLeg leg, const RTPPacket& packet);
  // Closes `leg`'s file and reports it as saved.
  void AudioFileClose(RecordingLeg leg);
  // Closes a file taken out of its slot and reports it as saved (on the
  // calling thread, no lock held).
  void AudioFileFinish(std::unique_ptr<audio::FileHandler> file, const std::string& name,
                       const std::string& call_id, uint64_t written);
  // The local time that dates file names; tests fix it.
  std::function<std::tm()> local_time = [] {
    std::time_t now = std::time(nullptr);
    std::tm out{};
    localtime_r(&now, &out);
    return out;
  };

  // How the session reaches the sound server; tests replace it before the
  // first use.
  SoundConnector sound_connect = ConnectPulse;

  // Local and header-destination address from a datagram's IP_PKTINFO
  // control data, "" when it carries none.
  static std::string GetLocalAddress(const void* control, size_t length);
  static std::string GetDestinationAddress(const void* control, size_t length);
  static uint32_t IPuint32(std::string_view text);
  static std::string AddressToString(uint32_t address);

  // Copies of the guarded fields, and their setters.
  std::string BindAddress() const;
  std::string LocalAddress() const;
  std::shared_ptr<SampleQueue> PlaybackChannel() const;
  std::shared_ptr<SampleQueue> RecordChannel() const;
  std::shared_ptr<AudioStream> PlaybackStream() const;
  void SetPlaybackStream(std::shared_ptr<AudioStream> stream);
  std::vector<uint8_t> GetCodecs() const;
  void SetCodecs(std::vector<uint8_t> codecs);
  struct CallIdentity {
    std::string SipCallId, SipDestination, SipFrom, SipTo;
  };
  CallIdentity GetCallIdentity() const;
  void SetCallIdentity(CallIdentity identity);
  std::pair<uint16_t, uint32_t> Counters() const;
  // The ringback file's name ("" for none) and its samples, read when the
  // dialer named it; an empty name turns the ringback off.
  std::string GetRingbackFileName() const;
  void SetRingback(std::string name, std::shared_ptr<const std::string> samples);

  xlog::Xlog log;
  uint64_t ServerId = 0;
  std::atomic<bool> RunServer{false};
  std::atomic<int> RunServerActive{0};
  std::atomic<bool> RunAudioHandler{false};
  std::atomic<uint16_t> bind_port{0};
  // The peer's address and port as its session description gives them.
  // The SIP side sets them through SetRemote, which keeps the latch in
  // step; a direct write (tests, benchmarks) leaves the latch alone.
  std::atomic<uint32_t> RemoteAddress{0};
  std::atomic<uint16_t> RemotePort{0};
  std::atomic<int> rtp_socket{-1};
  // The RTCP socket on the RTP port + 1; -1 when that port could not be
  // had (no RTCP then, unless multiplexed).
  std::atomic<int> rtcp_socket{-1};

  // Call recording: the format of the files (2: WAV, any other value raw),
  // the payload type recorded (the call's agreed codec, taken when the
  // recording opens), the payload bytes written over all recordings of the
  // process, and the recordings opened so far (both legs of a call share
  // one number).
  std::atomic<uint8_t> AudioFileFormat{2};
  std::atomic<uint8_t> AudioFileRTPFormat{8};
  std::atomic<uint64_t> AudioFileWritten{0};
  std::atomic<uint64_t> audio_file_sequence{0};

  std::atomic<bool> PlaybackActive{false};
  std::atomic<bool> RecordActive{false};
  std::atomic<uint64_t> playback_buffer_underrun{0};
  std::atomic<uint64_t> playback_buffer_overrun{0};
  std::atomic<uint64_t> record_buffer_underrun{0};
  std::atomic<uint64_t> record_buffer_overrun{0};
  // Slots answered with silence, and captured samples dropped, because
  // their stream was not running; never reset.
  std::atomic<uint64_t> playback_stray_samples{0};
  std::atomic<uint64_t> record_stray_samples{0};
  // Captured samples dropped to keep the voice sender's backlog at
  // kMaxBacklogFrames; never reset.
  std::atomic<uint64_t> record_backlog_dropped{0};
  std::atomic<double> PlaybackVolume{1.0};
  std::atomic<double> RecordVolume{1.0};
  std::atomic<bool> PlaybackMuted{false};
  std::atomic<bool> RecordMuted{false};
  std::atomic<double> PlaybackLatency{0.2};
  std::atomic<double> RecordLatency{0.2};
  std::atomic<uint8_t> Codec{8};
  std::atomic<bool> LocalRingback{false};

  // The peer's audio on its way from the receive loop to the playback
  // callback: reordered, its losses concealed and its jitter absorbed.
  // Reset when a call with another Call-ID is set up and when playback
  // starts; the playback callback plays what the playback queue holds (a
  // file stream) first and takes the rest from here.
  JitterBuffer jitter_buffer;

 private:
  RTPServer() = default;
  // SetAudioSource (capture) and SetAudioSink: store the choice, and move
  // the open stream to it; an unknown device changes nothing.
  bool SelectDevice(bool capture, const std::string& name);
  // Puts `file`, open, into a stream slot (an inbound one starts playback).
  void StreamFileOpened(std::unique_ptr<audio::FileHandler> file, const std::string& name, bool outbound);

  mutable std::mutex address_mutex;
  std::string bind_address;   // guarded by address_mutex
  std::string local_address;  // guarded by address_mutex

  mutable std::mutex call_mutex;
  CallIdentity call_identity;  // guarded by call_mutex

  mutable std::mutex queue_mutex;
  std::shared_ptr<AudioStream> playback_stream;  // guarded by queue_mutex
  std::shared_ptr<AudioStream> record_stream;    // guarded by queue_mutex
  std::shared_ptr<SampleQueue> record_channel = std::make_shared<SampleQueue>(kDefaultQueueSamples);
  std::shared_ptr<SampleQueue> playback_channel = std::make_shared<SampleQueue>(kDefaultQueueSamples);

  // The sending half of the session. `timestamp` is the media clock: the
  // timestamp of the next voice frame, moved on by a frame every period
  // whether a frame goes out or not.
  mutable std::mutex counter_mutex;
  uint32_t ssrc = 0;             // guarded by counter_mutex
  uint16_t sequence_number = 0;  // guarded by counter_mutex
  uint32_t timestamp = 0;        // guarded by counter_mutex
  bool marker_pending = true;    // guarded by counter_mutex
  int missed_frames = 0;         // guarded by counter_mutex; periods in a row without a frame
  int64_t last_tick_ms = 0;      // guarded by counter_mutex; 0: no period since BeginCall
  uint64_t packets_sent = 0;     // guarded by counter_mutex
  uint64_t octets_sent = 0;      // guarded by counter_mutex
  // The dialer's keys: those waiting to be played, the front one perhaps on
  // the wire (DtmfPlay). See SendDtmf.
  struct DtmfKey {
    uint8_t event = 0;
    bool down = false;         // its key is down: its length is not known yet
    bool awaiting_up = false;  // a key-down whose key-up has not come
    int64_t down_ms = 0;       // when its (first) call came
    int64_t last_call_ms = 0;  // the last call about it
    uint32_t least = 0;        // units it lasts at least
    uint32_t length = 0;       // its units, once its key is up
  };
  struct DtmfPlay {
    bool playing = false;  // the front key is on the wire; voice is held
    uint8_t event = 0;
    uint32_t start_timestamp = 0;
    int64_t start_ms = 0;
    int updates = 0;         // updates due so far; the next at start + 50 ms more
    int copies = 0;          // copies of the end still to send
    uint32_t end_units = 0;  // the end's duration
    int64_t next_copy_ms = 0;
    bool ended_before = false;  // an event ended in this call: the gap counts from ended_ms
    int64_t ended_ms = 0;
    bool holding = false;     // voice waits for the media clock to reach voice_from
    uint32_t voice_from = 0;  // the first voice timestamp after the last event
    // A key-down that ended before its key-up came: that key-up, when it
    // comes, plays nothing more.
    bool orphan = false;
    uint8_t orphan_event = 0;
  };
  std::deque<DtmfKey> dtmf_keys;  // guarded by counter_mutex
  DtmfPlay dtmf;                  // guarded by counter_mutex
  // The media clock after a pause of the paced sender: moved on by the
  // frames the pause lasted, the marker set.
  void ResumeMediaClock(int64_t now_ms);
  // A telephone-event packet of the playing event (counter_mutex held).
  RTPPacket DtmfPacket(bool end, uint32_t units, bool marker);
  // Whatever the events have due at `now_ms`, appended to `out`; `frame`
  // when the voice frame of the media clock's present time comes next
  // (counter_mutex held).
  void DtmfDueLocked(int64_t now_ms, bool frame, std::vector<RTPPacket>& out);
  // Ends the key held down at the front, or waiting, at `now_ms`: its length
  // becomes the time it was held, at least what its calls asked for.
  static void ReleaseDtmfKey(DtmfKey& key, int64_t now_ms, uint32_t least);
  // Drops every key and event (counter_mutex held).
  void ClearDtmfLocked();
  // Writes telephone-event packets to the peer, logging each.
  bool WriteDtmf(std::vector<RTPPacket>& packets);

  // What the receive loop has learned of the media peer, packed into one
  // word (media_peer) so that the receive loop, the senders and the SIP
  // side each see it whole without a lock.
  struct PeerLatch {
    enum State : uint8_t {
      kOpen = 0,       // nothing learned from this session's packets yet
      kConfirmed = 1,  // RTP came from the session's own address: no latch
      kLatched = 2,    // RTP goes to, and is taken only from, address:port
    };
    uint32_t address = 0;
    uint16_t port = 0;
    State state = kOpen;
    // The session's address has no route from here: it may latch although
    // it is not private.
    bool unreachable = false;
    // The session's address is on one of our own networks (or loopback):
    // it is reached as it is, and nobody latches in its place.
    bool direct = false;
    // Moved on by every reset (12 bits, wrapping): a latch decided against
    // a remote that has been replaced meanwhile fails its exchange.
    uint16_t generation = 0;

    uint64_t Pack() const {
      return uint64_t{port} | uint64_t{address} << 16 | uint64_t{state} << 48 | uint64_t{unreachable} << 50 |
             uint64_t{direct} << 51 | uint64_t{static_cast<uint16_t>(generation & 0xFFF)} << 52;
    }
    static PeerLatch Unpack(uint64_t word) {
      return {.address = static_cast<uint32_t>(word >> 16),
              .port = static_cast<uint16_t>(word),
              .state = static_cast<State>((word >> 48) & 3),
              .unreachable = ((word >> 50) & 1) != 0,
              .direct = ((word >> 51) & 1) != 0,
              .generation = static_cast<uint16_t>(word >> 52)};
    }
  };
  std::atomic<uint64_t> media_peer{0};
  // A new, open latch word (next generation); `unreachable` and `direct`
  // as given.
  void ResetLatch(bool unreachable, bool direct);
  // Whether a received packet comes from the media peer, latching onto
  // its source when the rules allow (receive loop).
  bool FromMediaPeer(const RTPPacket& packet, bool authenticated);
  // The runs of packets of the sources that may latch, each counted within
  // one latch generation (a reset of the latch starts them all over). A
  // few sources at once, so that a stray sender between the peer's
  // packets (the last call's peer, still sending) cannot keep the peer's
  // run from ever completing. The receive loop's own: nothing else reads
  // or writes them, so they need neither lock nor atomics.
  struct LatchRun {
    uint16_t generation = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    int count = 0;  // 0: a free slot
  };
  std::array<LatchRun, 4> latch_runs;
  size_t latch_run_next = 0;  // the slot a new source takes when none is free
  // Counts `packet` into its source's run (receive loop): true once the run
  // is long enough to latch.
  bool CountLatchRun(const RTPPacket& packet, uint16_t generation);

  // The receiving half and RTCP.
  mutable std::mutex rtcp_mutex;
  struct ReceiveState {
    bool started = false;
    uint32_t ssrc = 0;
    uint16_t max_seq = 0;
    uint32_t cycles = 0;
    uint32_t base_seq = 0;
    uint64_t received = 0;
    uint32_t expected_prior = 0;
    uint64_t received_prior = 0;
    bool have_transit = false;
    int32_t transit = 0;
    double jitter = 0;     // timestamp units
    uint32_t last_sr = 0;  // middle of the peer's last SR NTP time
    int64_t last_sr_arrival_ms = 0;
    bool have_event = false;       // a telephone event has been reported
    uint32_t event_timestamp = 0;  // the last one's timestamp
  };
  ReceiveState receive;  // guarded by rtcp_mutex
  struct PeerReport {
    bool have = false;
    int64_t lost = 0;
    uint32_t jitter = 0;
    double rtt_ms = -1;
  };
  PeerReport peer_report;      // guarded by rtcp_mutex
  std::string cname;           // guarded by rtcp_mutex
  uint64_t rtcp_sent = 0;      // guarded by rtcp_mutex
  uint64_t rtcp_received = 0;  // guarded by rtcp_mutex
  uint64_t rtcp_random = 0;    // guarded by rtcp_mutex; the interval's random state
  // Steady milliseconds of the next RTCP report; 0 when none is due (no
  // call). Read by the receive loop for its deadline.
  std::atomic<int64_t> rtcp_next_ms{0};
  std::atomic<bool> call_active{false};
  // The call's SRTP session (null: plain).
  SrtpSessionSlot srtp_session;
  // Set while the call may not use plain RTP: without a session nothing is
  // sent and nothing received is played.
  std::atomic<bool> srtp_required{false};
  // The WARN that our SRTP transforms are not in use went out (once).
  std::atomic<bool> srtp_transforms_warned{false};
  std::atomic<int64_t> last_received_ms{0};
  // Whether a datagram on a media port is RTP or RTCP, the only kinds read;
  // any other is dropped here (STUN counted in stun_dropped). `where`
  // names the caller for the log.
  bool MediaDatagramRead(std::span<const uint8_t> data, uint32_t source, const char* where);
  // Updates the receive statistics with an accepted packet and tells
  // whether it is the first packet of a new telephone event (its digit in
  // `digit`).
  bool NoteReceived(const RTPPacket& packet, uint32_t arrival, char& digit);
  // The report interval: 5 s (2.5 s for the first), times 0.5-1.5.
  int64_t NextRtcpDelay(bool first);
  // Sends a due report; the receive loop's RTCP step.
  void RtcpStep();
  // Opens the RTCP socket next to the RTP socket, or logs why not.
  void OpenRtcp(const sockaddr_in& rtp_address);

  mutable std::mutex codecs_mutex;
  std::vector<uint8_t> Codecs{8, 0};                   // guarded by codecs_mutex
  std::string RingbackFileName;                        // guarded by codecs_mutex
  std::shared_ptr<const std::string> RingbackSamples;  // guarded by codecs_mutex

  // Serialises the device selections with each other and with the opening
  // of the streams, so that a selection is never lost between a stream's
  // device being read and the stream existing. Held across sound-server
  // requests; no callback ever takes it.
  std::mutex routing_mutex;

  // The long-lived sound clients and the selected devices. Copied out
  // under the lock and used, replaced or closed outside it: closing a client
  // waits for its callback thread, which may itself be waiting to read a
  // stream record.
  mutable std::mutex sound_mutex;
  std::shared_ptr<SoundClient> record_client;    // guarded by sound_mutex
  std::shared_ptr<SoundClient> playback_client;  // guarded by sound_mutex
  // The chosen source; unset, the capture stream takes the server's default.
  std::optional<SoundDevice> record_source;  // guarded by sound_mutex
  // The chosen sink, or the default sink the playback stream was opened on.
  std::optional<SoundDevice> playback_sink;  // guarded by sound_mutex

  mutable std::mutex recording_mutex;
  RecordingSettings recording;  // guarded by recording_mutex
  // Set while any leg has a file, so that the packet paths skip the legs'
  // locks when nothing is recorded.
  std::atomic<bool> recording_open{false};
  // One leg's file; its mutex keeps a write and a close apart (the writers
  // run on the receive loop and the voice sender, the close on whichever
  // thread ends the call). The file is written under the lock, but nothing
  // is logged or reported there.
  struct RecordingFile {
    mutable std::mutex mutex;
    std::unique_ptr<audio::FileHandler> file;  // guarded by mutex
    std::string name;                          // guarded by mutex
    std::string call_id;                       // guarded by mutex
    uint64_t written = 0;                      // guarded by mutex; this file's payload bytes
  };
  std::array<RecordingFile, 2> recording_files;

  // File slots; a slot's mutex keeps a read and a close of its file apart
  // (the scheduler reads while the receive loop may stop the ringback).
  mutable std::mutex inbound_mutex;
  std::unique_ptr<audio::FileHandler> stream_file_inbound;  // guarded by inbound_mutex
  mutable std::mutex outbound_mutex;
  std::unique_ptr<audio::FileHandler> stream_file_outbound;  // guarded by outbound_mutex

  // Closes the capture (or playback) client, ending the stream opened on
  // it, and connects a new client `name` in its place; nullptr (the slot
  // left empty) when that fails.
  std::shared_ptr<SoundClient> ReconnectSoundClient(bool capture, const char* name, SoundStatus& status);

  // A callback for a stream that is not running has been reported since
  // the stream was last marked running (one line per stop, not per request).
  std::atomic<bool> playback_stray_reported{false};
  std::atomic<bool> record_stray_reported{false};
  std::atomic<bool> audio_started{false};
  std::thread audio_thread;
  std::atomic<bool> exited{false};
  std::atomic<bool> started{false};
  // Closed only after the loop has been joined, so that no sender can write
  // to a reused descriptor number.
  int retired_socket = -1;
  int retired_rtcp_socket = -1;
  // An eventfd that ends the receive loop's wait.
  int loop_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread receive_thread;
};

}  // namespace k2v::rtp_server
