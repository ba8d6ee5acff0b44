// Capture and playback: the two long-lived sound-server streams, their
// callbacks and the voice sender.
//
// The streams are opened once at server start and then corked and uncorked
// call after call. Samples cross threads only through the two bounded
// queues and the jitter buffer: the capture callback fills the record
// queue, the voice sender drains it into RTP frames; the ringback file fills
// the playback queue and the receive loop the jitter buffer, and the
// playback callback drains both. Callbacks never block on
// a queue; the voice sender sleeps on the record queue until a frame's worth
// of samples is there, so an idle phone does not wake for it.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <thread>

#include "rtp_server/codec_g711.h"
#include "rtp_server/rtp_server.h"
#include "rtp_server/steady_clock.h"

namespace k2v::rtp_server {

namespace {

using namespace std::chrono_literals;

constexpr size_t kFrameBytes = 160;
// How long the voice sender sleeps without samples before it looks at its
// run flag again (Exit wakes it at once; this is only a safety net).
constexpr auto kSenderWait = 2000ms;
// Frame periods without any captured sample after which the paced sender
// stops its clock and waits for samples again.
constexpr int kIdlePeriods = 5;
// Frame periods over which the lowest backlog is taken (half a second).
constexpr int kBacklogWindow = 25;
// The capture stream's fragment: one 20 ms frame at 8000 Hz, 16-bit mono,
// so that the server hands over a frame at a time rather than in blocks.
constexpr uint32_t kCaptureFragmentBytes = 320;

// A frame's duration in nanoseconds at 8000 samples a second.
int64_t FramePeriodNs(size_t frame_samples) { return static_cast<int64_t>(frame_samples) * 125000; }

int64_t ToNanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

void AddNanoseconds(timespec& t, int64_t ns) {
  const int64_t total = ToNanoseconds(t) + ns;
  t.tv_sec = static_cast<time_t>(total / 1000000000);
  t.tv_nsec = static_cast<long>(total % 1000000000);
}

// Stream buffer size in bytes for a latency in seconds: samples at the
// streams' own 8000 Hz, two bytes each. 0.2 s gives 3200 bytes. A latency
// that is not a positive number leaves the size to the server; an absurd
// one is held at 10 s.
uint32_t BufferBytes(double latency) {
  if (!(latency > 0)) return 0;
  latency = std::min(latency, 10.0);
  return static_cast<uint32_t>(std::floor(latency * 8000)) * 2;
}

// Gain as the streams apply it: the product truncated toward zero, times
// the mute factor, kept to its low 16 bits (no clipping: a gain above 1 can
// wrap, which is what the dialer's volume range allows).
inline int16_t Gain(int16_t sample, double volume, int mute_factor) {
  const auto scaled = static_cast<int64_t>(std::trunc(static_cast<double>(sample) * volume));
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(scaled * mute_factor)));
}

}  // namespace

std::shared_ptr<AudioStream> RTPServer::RecordStream() const {
  std::lock_guard lock(queue_mutex);
  return record_stream;
}

void RTPServer::SetRecordStream(std::shared_ptr<AudioStream> stream) {
  std::lock_guard lock(queue_mutex);
  record_stream = std::move(stream);
}

void RTPServer::OpenRecordStream() {
  std::lock_guard route(routing_mutex);
  SoundStatus status;
  std::shared_ptr<SoundClient> client = ReconnectSoundClient(true, "k2v tx", status);
  if (!client) {
    log.Error("OpenRecordStream audio client: ", status.error);
    return;
  }
  std::optional<SoundDevice> source;
  {
    std::lock_guard lock(sound_mutex);
    source = record_source;
  }
  // A chosen source is named in the request; without one the capture stream
  // follows the server's default, looked up here only for the log.
  const bool chosen = source.has_value();
  if (!source) source = GetAudioSource("");
  if (!source) {
    log.Error("OpenRecordStream - error retrieving audio source");
    return;
  }
  log.Debug("OpenRecordStream - audio source: ", source->name, " (", source->description, ")");
  // Fragments of one frame (or less, when the latency setting asks for
  // less): a server left to its own choice hands over blocks of 200 ms,
  // which no sender can turn into an even stream without the delay.
  const uint32_t latency_bytes = BufferBytes(RecordLatency);
  StreamRequest request{.buffer_bytes = latency_bytes == 0 ? kCaptureFragmentBytes
                                                           : std::min(latency_bytes, kCaptureFragmentBytes),
                        .device_index = chosen ? source->index : StreamRequest::kDefaultDevice};
  record_stray_reported = false;
  auto handle = client->CreateRecordStream(
      request, [this](std::span<const int16_t> samples) { RecordSamples(samples); }, status);
  if (!handle) {
    log.Error("OpenRecordStream - creating record stream: ", status.error);
    return;
  }
  auto stream = std::make_shared<AudioStream>(handle);
  SetRecordStream(stream);
  // Started once to settle the server side, then left corked until a call.
  (void)handle->Flush();
  (void)handle->Cork(false);
  (void)handle->Cork(true);
  stream->running = false;
}

void RTPServer::StartRecordStream() {
  record_buffer_underrun = 0;
  record_buffer_overrun = 0;
  bool running = false;
  if (auto stream = RecordStream()) {
    // Marked before the uncork: the first chunk may arrive before the
    // uncork's answer, and must not be taken for a stray callback.
    stream->running = true;
    record_stray_reported = false;
    if (SoundStatus status = stream->Cork(false); !status.ok()) {
      stream->running = false;
      log.Error("StartRecordStream - error starting stream: ", status.error);
    }
    running = stream->running;
  }
  log.Debug("StartRecordStream - stream started: ", running);
  RecordActive = true;
}

void RTPServer::StopRecordStream() {
  RecordActive = false;
  if (auto stream = RecordStream()) {
    stream->running = false;
    (void)stream->Cork(true);
  }
}

void RTPServer::CloseRecordStream() {
  std::shared_ptr<AudioStream> stream;
  std::shared_ptr<SoundClient> client;
  {
    std::lock_guard lock(queue_mutex);
    stream = record_stream;
  }
  if (stream && stream->attached.exchange(false)) {
    if (stream->running.exchange(false)) (void)stream->Cork(true);
    (void)stream->handle->Delete();
  }
  {
    std::lock_guard lock(sound_mutex);
    client = std::move(record_client);
  }
  client.reset();
  log.Debug("CloseRecordStream - stream closed - buffer samples underrun: ", record_buffer_underrun.load(),
            ", overrun: ", record_buffer_overrun.load());
  record_buffer_underrun = 0;
  record_buffer_overrun = 0;
}

void RTPServer::OpenPlaybackStream() {
  std::lock_guard route(routing_mutex);
  SoundStatus status;
  std::shared_ptr<SoundClient> client = ReconnectSoundClient(false, "k2v rx", status);
  if (!client) {
    log.Error("OpenPlaybackStream audio client: ", status.error);
    return;
  }
  std::optional<SoundDevice> sink;
  {
    std::lock_guard lock(sound_mutex);
    sink = playback_sink;
  }
  if (!sink) {
    sink = GetAudioSink("");
    std::lock_guard lock(sound_mutex);
    playback_sink = sink;
  }
  if (!sink) {
    log.Error("OpenPlaybackStream - error retrieving audio sink");
    return;
  }
  log.Debug("OpenPlaybackStream - audio sink: ", sink->name, " (", sink->description, ")");
  StreamRequest request{.buffer_bytes = BufferBytes(PlaybackLatency), .device_index = sink->index};
  // The server asks the new stream for data before it runs (at creation and
  // when primed): answered with silence and reported once.
  playback_stray_reported = false;
  auto handle = client->CreatePlaybackStream(
      request, [this](std::span<int16_t> slots) { PlaybackSamples(slots); }, status);
  if (!handle) {
    log.Error("OpenPlaybackStream - creating playback stream: ", status.error);
    return;
  }
  auto stream = std::make_shared<AudioStream>(handle);
  SetPlaybackStream(stream);
  // Plays (silence) from the start until the receive loop finds the network
  // quiet and corks it. The first buffer is filled before the stream counts
  // as running.
  (void)handle->Flush();
  (void)handle->Prime();
  stream->running = true;
  playback_stray_reported = false;
  if (SoundStatus started = handle->Cork(false); !started.ok()) {
    stream->running = false;
    log.Error("OpenPlaybackStream - error starting stream: ", started.error);
  }
  WakeLoop();  // its quiet-socket deadline begins
}

void RTPServer::StartPlaybackStream() {
  playback_buffer_underrun = 0;
  playback_buffer_overrun = 0;
  // A start while playback is on (the answer after early media) keeps what
  // the jitter buffer holds; a start from off is a new call's.
  if (!PlaybackActive.exchange(true)) jitter_buffer.Reset();
  auto stream = PlaybackStream();
  if (stream && stream->running) {
    log.Debug("StartPlaybackStream - stream already running");
    return;
  }
  log.Debug("StartPlaybackStream - starting stream");
  if (!stream) return;
  stream->running = true;
  // The receive loop now has a quiet-socket deadline to keep.
  WakeLoop();
  playback_stray_reported = false;
  if (SoundStatus status = stream->Cork(false); !status.ok()) {
    stream->running = false;
    log.Error("StartPlaybackStream - error starting stream: ", status.error);
  }
}

void RTPServer::StopPlaybackStream() {
  PlaybackActive = false;
  // Not corked here: the stream plays out what is queued, then silence,
  // until the receive loop finds the network quiet.
  const JitterStats jitter = jitter_buffer.Stats();
  log.Debug(
      "StopPlaybackStream - stopping stream - buffer samples underrun: ", playback_buffer_underrun.load(),
      ", overrun: ", playback_buffer_overrun.load(), ", lost: ", jitter.lost, ", late: ", jitter.late,
      ", duplicated: ", jitter.duplicated, ", concealed: ", jitter.concealed);
}

void RTPServer::ClosePlaybackStream() {
  std::shared_ptr<AudioStream> stream = PlaybackStream();
  std::shared_ptr<SoundClient> client;
  if (stream && stream->attached.exchange(false)) {
    if (stream->running.exchange(false)) (void)stream->Cork(true);
    (void)stream->handle->Delete();
  }
  {
    std::lock_guard lock(sound_mutex);
    client = std::move(playback_client);
  }
  client.reset();
  const JitterStats jitter = jitter_buffer.Stats();
  log.Debug(
      "ClosePlaybackStream - stream closed - buffer samples underrun: ", playback_buffer_underrun.load(),
      ", overrun: ", playback_buffer_overrun.load(), ", lost: ", jitter.lost, ", late: ", jitter.late,
      ", duplicated: ", jitter.duplicated, ", concealed: ", jitter.concealed);
}

void RTPServer::FlushPlaybackChannel() {
  auto queue = PlaybackChannel();
  const size_t length = queue->Size();
  int16_t sample;
  for (size_t i = 0; i <= length; ++i) {
    if (!queue->TryGet(sample)) break;
  }
}

// Both callbacks run on their sound client's thread while it holds the
// client's lock: a wait here would hold up every request on that connection
// (the cork that stops the stream among them) and the threads waiting for
// them. A callback for a stream that is not running (before its start, or
// between its being marked stopped and the server taking the cork) is
// therefore answered at once, counted, and reported once per stop.
void RTPServer::RecordSamples(std::span<const int16_t> samples) {
  auto stream = RecordStream();
  if (!stream || !stream->running) {
    record_stray_samples += samples.size();
    if (!record_stray_reported.exchange(true)) {
      log.Error("RecordSamples - no active stream - samples: ", samples.size(),
                ", closed: ", !stream || !stream->attached);
    }
    return;
  }
  if (!RecordActive) {
    log.Trace("RecordSamples - recording disabled - samples: ", samples.size(),
              ", closed: ", !stream->attached);
    return;
  }
  const int mute = RecordMuted ? 0 : 1;
  const double volume = RecordVolume;
  auto queue = RecordChannel();
  // Converted in slices on the stack and put a slice at a time: one lock
  // per slice, and the voice sender is woken at most once per slice.
  std::array<int16_t, 256> slice;
  size_t dropped = 0;
  for (size_t at = 0; at < samples.size(); at += slice.size()) {
    const size_t count = std::min(slice.size(), samples.size() - at);
    for (size_t i = 0; i < count; ++i) slice[i] = Gain(samples[at + i], volume, mute);
    dropped += count - queue->TryPut(std::span<const int16_t>(slice.data(), count));
  }
  if (dropped != 0) record_buffer_overrun += dropped;
}

void RTPServer::PlaybackSamples(std::span<int16_t> slots) {
  auto stream = PlaybackStream();
  if (!stream || !stream->running) {
    std::fill(slots.begin(), slots.end(), int16_t{0});
    playback_stray_samples += slots.size();
    if (!playback_stray_reported.exchange(true)) {
      log.Error("PlaybackSamples - no active stream - samples: ", slots.size());
    }
    return;
  }
  if (!PlaybackActive) {
    log.Trace("PlaybackSamples - playback disabled - samples: ", slots.size(),
              ", closed: ", !stream->attached);
  }
  const int mute = PlaybackMuted ? 0 : 1;
  const double volume = PlaybackVolume;
  // A file stream (the ringback) first, then the peer's audio; what neither
  // has is silence, counted as underrun.
  size_t taken = PlaybackChannel()->TryGet(slots);
  if (taken < slots.size()) taken += jitter_buffer.Get(slots.subspan(taken));
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = Gain(slots[i], volume, mute);
  if (taken < slots.size()) playback_buffer_underrun += slots.size() - taken;
}

bool RTPServer::StartAudioHandler() {
  if (exited || audio_started.exchange(true)) return false;
  audio_thread = std::thread([this] { HandleRecording(); });
  return true;
}

void RTPServer::HandleRecording() {
  RunAudioHandler = true;
  // An Exit that came before the flag was set must not be lost.
  if (exited) {
    RunAudioHandler = false;
    return;
  }
  std::array<uint8_t, kFrameBytes> frame{};
  std::array<int16_t, kFrameBytes> samples{};
  // While a call sends, one frame goes out per frame period on an absolute
  // clock, however the sound server bunches its deliveries: the receiver's
  // jitter buffer sees the steady stream it expects, and a late period does
  // not shorten the next. Without a call the sender sleeps on its queue.
  bool paced = false;
  timespec next{};
  int idle_periods = 0;
  size_t window_min = SIZE_MAX;
  int window_periods = 0;
  while (RunAudioHandler) {
    auto queue = RecordChannel();
    auto stream = RecordStream();
    const bool capturing = stream && stream->running;
    uint8_t codec = Codec;
    // Samples in one frame: one byte each for G.711, two for linear PCM.
    size_t frame_samples = codec == 10 ? kFrameBytes / 2 : kFrameBytes;
    const bool dtmf = DtmfPending();
    if (!capturing && !dtmf) {
      paced = false;
      // Left over from a call that has ended: dropped. Then asleep, without
      // a time-out, until samples come or Exit or a key to send wakes us.
      int16_t rest;
      while (RunAudioHandler && queue->TryGet(rest)) {
      }
      queue->WaitFor(1);
      continue;
    }
    if (!paced) {
      if (!dtmf && queue->Size() < frame_samples) {
        ++record_buffer_underrun;
        // Asleep until a frame's worth is queued (the capture callback
        // wakes us only then), with a safety time-out during a call.
        queue->WaitFor(frame_samples, kSenderWait);
        continue;
      }
      paced = true;
      idle_periods = 0;
      window_min = SIZE_MAX;
      window_periods = 0;
      ::clock_gettime(CLOCK_MONOTONIC, &next);
      ResumeMediaClock(SteadyMs());
    }
    {
      // A standing backlog (what stays queued at the emptiest moment of
      // half a second) is latency nobody needs: it is trimmed to
      // kMaxBacklogFrames, oldest first. Bursts above it pass, sent one
      // period at a time.
      window_min = std::min(window_min, queue->Size());
      if (++window_periods >= kBacklogWindow) {
        const size_t keep = kMaxBacklogFrames * frame_samples;
        if (window_min > keep) {
          size_t drop = window_min - keep;
          record_backlog_dropped += drop;
          int16_t gone;
          while (drop-- > 0 && queue->TryGet(gone)) {
          }
        }
        window_min = SIZE_MAX;
        window_periods = 0;
      }
    }
    // The next period's deadline is set before the wait, so that a period
    // that runs late is made up by a shorter wait, not carried forward.
    AddNanoseconds(next, FramePeriodNs(frame_samples));
    {
      // After a long stall (a stopped process, a suspended machine) the
      // clock starts over rather than sending a burst to catch up.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (ToNanoseconds(now) - ToNanoseconds(next) > 10 * FramePeriodNs(frame_samples)) next = now;
    }
    // Until the frame is due, the telephone events keep their own times
    // (an update or an end copy every 50 ms, which the frames' 20 ms do
    // not divide). The steady clock is CLOCK_MONOTONIC.
    while (RunAudioHandler) {
      timespec wake = next;
      const int64_t due_ms = DtmfDueMs();
      const bool event_first = due_ms != 0 && due_ms * 1000000 < ToNanoseconds(next);
      if (event_first) wake = {.tv_sec = due_ms / 1000, .tv_nsec = due_ms % 1000 * 1000000};
      while (RunAudioHandler && ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
      }
      if (!event_first) break;
      DtmfStep(SteadyMs());
      // Whatever was due has gone; should it not have, the frame comes
      // first rather than a spin on the same time.
      if (DtmfDueMs() == due_ms) break;
    }
    // The codec as it is now: the call may have agreed another meanwhile.
    codec = Codec;
    frame_samples = codec == 10 ? kFrameBytes / 2 : kFrameBytes;
    size_t got = 0;
    if (capturing && queue->Size() >= frame_samples) {
      got = queue->TryGet(std::span<int16_t>(samples.data(), frame_samples));
    }
    bool built = got == frame_samples;
    if (built) {
      for (size_t i = 0; i < got; ++i) {
        switch (codec) {
          case 0:
            frame[i] = EncodeUlawFrame(samples[i]);
            break;
          case 8:
            frame[i] = EncodeAlawFrame(samples[i]);
            break;
          case 10: {
            auto [high, low] = EncodePCMSample(samples[i]);
            frame[2 * i] = high;
            frame[2 * i + 1] = low;
            break;
          }
          default:
            built = false;  // consumed, nothing sent
            break;
        }
      }
    } else {
      ++record_buffer_underrun;
    }
    if (got == 0 && !DtmfPending()) {
      // Nothing captured for a while: the period clock stops, and the wait
      // for samples takes over again.
      if (++idle_periods >= kIdlePeriods) paced = false;
    } else {
      idle_periods = 0;
    }
    // A codec this sender cannot encode consumes its samples and sends
    // nothing, as a period without a frame.
    SendTick(built ? std::span<const uint8_t>(frame.data(), frame.size()) : std::span<const uint8_t>(),
             codec);
  }
}

}  // namespace k2v::rtp_server
