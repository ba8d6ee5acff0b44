// The sound interface of the engine over libpulse.
//
// Each client is one threaded main loop with one context. Requests come from
// any thread: they take the main-loop lock, issue the operation and sleep in
// pa_threaded_mainloop_wait until its callback has run, the context has
// failed or (for the stream paths) the stream has changed state. Every state
// change of the context, a stream or an operation signals the loop, so no
// waiter outlives a dead server. Calls made on the loop's own thread (from a
// stream callback) cannot wait, since the loop would have to run to answer
// them: changes are issued and left to the server, queries are refused.
//
// A client and its streams share the loop and the context (Connection), so
// that a stream outliving its client can still take the lock and find out
// that the connection is closed instead of touching freed memory.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <vector>

#include "rtp_server/sound_client.h"

namespace k2v::rtp_server {

namespace {

// Beyond libpulse's own 30 s reply time-out: only a server that accepts the
// socket and then never speaks runs into it.
constexpr pa_usec_t kConnectTimeout = 45 * PA_USEC_PER_SEC;

std::string ErrorText(pa_context* context, int fallback = PA_ERR_UNKNOWN) {
  int error = context ? pa_context_errno(context) : fallback;
  if (error == PA_OK) error = fallback;
  const char* text = pa_strerror(error);
  return text ? text : "unknown error";
}

void SignalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void OnContextState(pa_context*, void* loop) { SignalLoop(static_cast<pa_threaded_mainloop*>(loop)); }
void OnOperationState(pa_operation*, void* loop) { SignalLoop(static_cast<pa_threaded_mainloop*>(loop)); }

// Holds the main-loop lock, except on the loop's own thread, which already
// holds it while it runs a callback (and must not take it again).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop)
      : loop_(loop), in_thread_(pa_threaded_mainloop_in_thread(loop)) {
    Lock();
  }
  ~LoopLock() { Unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

  bool in_thread() const { return in_thread_; }
  void Lock() {
    if (!in_thread_ && !held_) pa_threaded_mainloop_lock(loop_);
    held_ = true;
  }
  void Unlock() {
    if (!in_thread_ && held_) pa_threaded_mainloop_unlock(loop_);
    held_ = false;
  }

 private:
  pa_threaded_mainloop* loop_;
  bool in_thread_;
  bool held_ = false;
};

class PulseStream;

// What a client and its streams share. Fields change only under the
// main-loop lock.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Set when the client is destroyed: the context is gone for good.
  bool closed = false;
  // Live streams, so that closing the client can end them.
  std::vector<PulseStream*> streams;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // Stopping joins the loop's thread; after it nothing else runs, so the
    // context can go without the lock.
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  bool Good() const { return !closed && context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }
  bool Ready() const { return !closed && context && pa_context_get_state(context) == PA_CONTEXT_READY; }

  // Why requests cannot be made now.
  std::string DownText() const {
    return closed ? std::string("the sound-server client is closed")
                  : ErrorText(context, PA_ERR_CONNECTIONTERMINATED);
  }

  // With the lock held, off the loop's thread: waits until `op` has ended
  // (its callbacks have run) or the connection has failed; true when it
  // ended normally. A pending operation is cancelled so that its callback,
  // which points at the caller's stack, never runs.
  bool Await(pa_operation* op) {
    pa_operation_set_state_callback(op, OnOperationState, loop);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && Good()) pa_threaded_mainloop_wait(loop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done;
  }
};

// The result of one operation, filled by its callback on the loop thread.
// Only the error code is kept there (no allocation in a C callback); the
// caller turns it into text.
struct Reply {
  pa_context* context;
  bool failed = false;
  int error = PA_OK;
  void Fail() { Fail(pa_context_errno(context)); }
  void Fail(int code) {
    if (failed) return;
    failed = true;
    error = code == PA_OK ? PA_ERR_UNKNOWN : code;
  }
};

void OnContextSuccess(pa_context*, int success, void* data) {
  if (!success) static_cast<Reply*>(data)->Fail();
}

void OnStreamSuccess(pa_stream*, int success, void* data) {
  if (!success) static_cast<Reply*>(data)->Fail();
}

// With the lock held, off the loop's thread: the outcome of an operation
// issued with `reply` as its callback's data.
SoundStatus Complete(Connection& connection, pa_operation* op, Reply& reply) {
  if (!op) return SoundStatus::Failed(ErrorText(connection.context));
  if (!connection.Await(op) && !reply.failed) return SoundStatus::Failed(connection.DownText());
  if (reply.failed) return SoundStatus::Failed(pa_strerror(reply.error));
  return {};
}

template <typename Body>
SoundStatus Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return SoundStatus::Failed(e.what());
  } catch (...) {
    return SoundStatus::Failed("unexpected failure in the sound-server client");
  }
}

std::string Text(const char* text) { return text ? text : ""; }

template <typename Info>
SoundDevice ToDevice(const Info& info) {
  return {.index = info.index,
          .name = Text(info.name),
          .description = Text(info.description),
          .active_port = info.active_port ? Text(info.active_port->name) : ""};
}

struct DeviceQuery {
  Reply reply;
  std::vector<SoundDevice> devices;
};

template <typename Info>
void OnDeviceInfo(pa_context*, const Info* info, int eol, void* data) {
  auto* query = static_cast<DeviceQuery*>(data);
  try {
    if (eol < 0)
      query->reply.Fail();
    else if (eol == 0 && info)
      query->devices.push_back(ToDevice(*info));
  } catch (...) {
    query->reply.Fail(PA_ERR_INTERNAL);
  }
}

struct CardQuery {
  Reply reply;
  std::vector<SoundCard> cards;
};

void OnCardInfo(pa_context*, const pa_card_info* info, int eol, void* data) {
  auto* query = static_cast<CardQuery*>(data);
  try {
    if (eol < 0) {
      query->reply.Fail();
      return;
    }
    if (eol != 0 || !info) return;
    SoundCard card{.index = info->index, .name = Text(info->name), .driver = Text(info->driver)};
    if (info->profiles2) {
      for (uint32_t i = 0; i < info->n_profiles && info->profiles2[i]; ++i) {
        const pa_card_profile_info2& profile = *info->profiles2[i];
        card.profiles.push_back(
            {Text(profile.name), Text(profile.description), profile.n_sinks, profile.n_sources});
      }
    }
    if (info->active_profile2) card.active_profile = Text(info->active_profile2->name);
    query->cards.push_back(std::move(card));
  } catch (...) {
    query->reply.Fail(PA_ERR_INTERNAL);
  }
}

struct ServerQuery {
  Reply reply;
  std::string default_sink;
  std::string default_source;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* query = static_cast<ServerQuery*>(data);
  if (!info) {
    query->reply.Fail();
    return;
  }
  try {
    query->default_sink = Text(info->default_sink_name);
    query->default_source = Text(info->default_source_name);
  } catch (...) {
    query->reply.Fail(PA_ERR_INTERNAL);
  }
}

pa_buffer_attr BufferAttributes(const StreamRequest& request, bool playback) {
  constexpr uint32_t kServerChoice = UINT32_MAX;
  pa_buffer_attr attr{kServerChoice, kServerChoice, kServerChoice, kServerChoice, kServerChoice};
  const uint32_t bytes = request.buffer_bytes;
  if (bytes == 0) return attr;
  if (playback) {
    attr.maxlength = bytes <= UINT32_MAX / 2 ? 2 * bytes : kServerChoice;
    attr.tlength = bytes;
    attr.prebuf = 0;
  } else {
    // fragsize alone sets the capture latency. The server's own bound on
    // the record buffer stays: a source that posts larger blocks than twice
    // that (some generate a second at a time) would otherwise have every
    // block dropped on the server, and the call would send no voice.
    attr.fragsize = bytes;
  }
  return attr;
}

class PulseStream final : public SoundStream, public std::enable_shared_from_this<PulseStream> {
 public:
  PulseStream(std::shared_ptr<Connection> connection, PlaybackCallback fill, RecordCallback deliver)
      : connection_(std::move(connection)), fill_(std::move(fill)), deliver_(std::move(deliver)) {}

  ~PulseStream() override {
    LoopLock lock(connection_->loop);
    Detach();
    auto& streams = connection_->streams;
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  }

  // With the lock held, off the loop's thread: creates the server's stream
  // and waits until it is ready.
  SoundStatus Open(const StreamRequest& request) {
    Connection& connection = *connection_;
    const bool playback = static_cast<bool>(fill_);
    const pa_sample_spec format{PA_SAMPLE_S16LE, 8000, 1};
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "k2v");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "voip");
    stream_ = pa_stream_new_with_proplist(connection.context, "k2v", &format, &map, properties);
    pa_proplist_free(properties);
    if (!stream_) return SoundStatus::Failed(ErrorText(connection.context));
    connection.streams.push_back(this);

    pa_stream_set_state_callback(stream_, OnState, connection.loop);
    const pa_buffer_attr attr = BufferAttributes(request, playback);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    int result;
    // The server reads a decimal device name as an index.
    const std::string device =
        request.device_index == StreamRequest::kDefaultDevice ? "" : std::to_string(request.device_index);
    const char* named = device.empty() ? nullptr : device.c_str();
    if (playback) {
      pa_stream_set_write_callback(stream_, OnWrite, this);
      pa_stream_set_suspended_callback(stream_, OnSuspended, this);
      result = pa_stream_connect_playback(stream_, named, &attr, flags, nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(stream_, OnRead, this);
      result = pa_stream_connect_record(stream_, named, &attr, flags);
    }
    if (result < 0) {
      SoundStatus status = SoundStatus::Failed(ErrorText(connection.context));
      Detach();
      return status;
    }
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(stream_)) == PA_STREAM_CREATING && connection.Good())
      pa_threaded_mainloop_wait(connection.loop);
    if (state != PA_STREAM_READY) {
      SoundStatus status = SoundStatus::Failed(ErrorText(connection.context, PA_ERR_CONNECTIONTERMINATED));
      Detach();
      return status;
    }
    index_ = pa_stream_get_index(stream_);
    return {};
  }

  uint32_t Index() const override { return index_; }

  SoundStatus Cork(bool cork) override {
    return Guarded([&] {
      return Request(
          [&](pa_stream_success_cb_t done, void* data) { return pa_stream_cork(stream_, cork, done, data); });
    });
  }

  SoundStatus Flush() override {
    return Guarded([&] {
      return Request(
          [&](pa_stream_success_cb_t done, void* data) { return pa_stream_flush(stream_, done, data); });
    });
  }

  SoundStatus Prime() override {
    return Guarded([&]() -> SoundStatus {
      if (!fill_) return SoundStatus::Failed("only a playback stream can be primed");
      LoopLock lock(connection_->loop);
      if (SoundStatus status = Usable(); !status.ok()) return status;
      const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
      if (!attr) return SoundStatus::Failed(ErrorText(connection_->context));
      // A copy of the stream's slots, so the loop thread may go on serving
      // requests while the engine fills them here.
      const size_t count = attr->tlength / 2;
      if (count == 0) return {};
      std::vector<int16_t> slots(slots_);
      slots.resize(count, 0);
      lock.Unlock();
      fill_(std::span<int16_t>(slots));
      lock.Lock();
      if (SoundStatus status = Usable(); !status.ok()) return status;
      if (Write(slots.data(), slots.size()) < 0) return SoundStatus::Failed(ErrorText(connection_->context));
      if (slots_.size() < slots.size()) slots_.resize(slots.size(), 0);
      std::copy(slots.begin(), slots.end(), slots_.begin());
      return {};
    });
  }

  SoundStatus Delete() override {
    return Guarded([&]() -> SoundStatus {
      Connection& connection = *connection_;
      LoopLock lock(connection.loop);
      if (connection.closed) return SoundStatus::Failed(connection.DownText());
      if (!stream_ || deleting_) return SoundStatus::Failed("the stream was deleted");
      if (!connection.Ready() || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        // Nothing to ask the server: only our side is left to end.
        SoundStatus status = Usable();
        Detach();
        return status;
      }
      if (lock.in_thread()) {
        Detach();
        return {};
      }
      ClearDataCallbacks();
      if (pa_stream_disconnect(stream_) < 0) {
        SoundStatus status = SoundStatus::Failed(ErrorText(connection.context));
        Detach();
        return status;
      }
      // While we wait, other threads may take the lock: they find the
      // stream deleted, and closing the client may detach it meanwhile.
      deleting_ = true;
      pa_stream* stream = pa_stream_ref(stream_);
      pa_stream_state_t state;
      while ((state = pa_stream_get_state(stream)) == PA_STREAM_READY && connection.Good())
        pa_threaded_mainloop_wait(connection.loop);
      pa_stream_unref(stream);
      SoundStatus status =
          state == PA_STREAM_TERMINATED ? SoundStatus{} : SoundStatus::Failed(ErrorText(connection.context));
      Detach();
      return status;
    });
  }

  SoundStatus Move(const std::string& device) override {
    return Guarded([&] {
      // A sink input or source output is moved by the server: the stream
      // and its buffers stay as they are, only the device behind it changes.
      return Request(
          [&](pa_context_success_cb_t done, void* data) {
            return fill_ ? pa_context_move_sink_input_by_name(connection_->context, index_, device.c_str(),
                                                              done, data)
                         : pa_context_move_source_output_by_name(connection_->context, index_, device.c_str(),
                                                                 done, data);
          },
          OnContextSuccess);
    });
  }

  // With the lock held: ends the stream without waiting for the server. Its
  // callbacks do not run again.
  void Detach() {
    if (!stream_) return;
    ClearDataCallbacks();
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  static void OnState(pa_stream*, void* loop) { SignalLoop(static_cast<pa_threaded_mainloop*>(loop)); }

  static void OnWrite(pa_stream* stream, size_t bytes, void* data) {
    try {
      // The stream object may be on its way out on another thread, which
      // then waits for the lock we hold: leave it alone.
      auto self = static_cast<PulseStream*>(data)->weak_from_this().lock();
      if (self && self->stream_ == stream) self->Fill(bytes);
    } catch (...) {
    }
  }

  static void OnRead(pa_stream* stream, size_t, void* data) {
    try {
      auto self = static_cast<PulseStream*>(data)->weak_from_this().lock();
      if (self) self->Read(stream);
    } catch (...) {
    }
  }

  static void OnSuspended(pa_stream* stream, void*) {
    char line[160];
    const int length = std::snprintf(
        line, sizeof line, "PulseHandler - playback stream suspended - stream index: %u, suspended: %s\n",
        pa_stream_get_index(stream), pa_stream_is_suspended(stream) > 0 ? "true" : "false");
    if (length <= 0) return;
    // One write, so the line is not torn by other writers of the stream.
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
  }

  // On the loop thread: one request of the server for `bytes` bytes.
  void Fill(size_t bytes) {
    const size_t count = bytes / 2;
    if (count == 0) return;
    if (slots_.size() < count) slots_.resize(count, 0);
    fill_(std::span<int16_t>(slots_.data(), count));
    if (!stream_) return;  // deleted from inside the callback
    Write(slots_.data(), count);
  }

  // With the lock held: hands a copy of `count` samples to the server.
  int Write(const int16_t* samples, size_t count) {
    if constexpr (std::endian::native == std::endian::big) {
      std::vector<int16_t> swapped(samples, samples + count);
      for (auto& sample : swapped)
        sample = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(sample)));
      return pa_stream_write(stream_, swapped.data(), count * 2, nullptr, 0, PA_SEEK_RELATIVE);
    }
    return pa_stream_write(stream_, samples, count * 2, nullptr, 0, PA_SEEK_RELATIVE);
  }

  // On the loop thread: everything the server has captured so far.
  void Read(pa_stream* stream) {
    while (stream_ == stream) {
      const size_t readable = pa_stream_readable_size(stream);
      if (readable == 0 || readable == static_cast<size_t>(-1)) return;
      const void* chunk = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &chunk, &bytes) < 0 || bytes == 0) return;
      if (chunk) {
        Deliver(static_cast<const uint8_t*>(chunk), bytes);
        if (stream_ != stream) return;  // deleted from inside the callback
      } else {
        carry_.reset();  // a hole: the byte before it belongs to no sample
      }
      pa_stream_drop(stream);
    }
  }

  // Chunks need not hold whole samples: an odd byte waits for the next one.
  void Deliver(const uint8_t* bytes, size_t size) {
    samples_.clear();
    size_t at = 0;
    if (carry_) {
      samples_.push_back(static_cast<int16_t>(*carry_ | static_cast<uint16_t>(bytes[0]) << 8));
      carry_.reset();
      at = 1;
    }
    for (; at + 1 < size; at += 2)
      samples_.push_back(static_cast<int16_t>(bytes[at] | static_cast<uint16_t>(bytes[at + 1]) << 8));
    if (at < size) carry_ = bytes[at];
    if (!samples_.empty()) deliver_(std::span<const int16_t>(samples_));
  }

  void ClearDataCallbacks() {
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  }

  // With the lock held: whether requests can be made on the stream.
  SoundStatus Usable() const {
    if (connection_->closed) return SoundStatus::Failed(connection_->DownText());
    if (!stream_ || deleting_) return SoundStatus::Failed("the stream was deleted");
    if (!connection_->Ready()) return SoundStatus::Failed(connection_->DownText());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return SoundStatus::Failed("the stream has failed");
    return {};
  }

  // An operation on this stream with a success callback (a stream's or the
  // context's): waited for, or only issued on the loop's own thread.
  template <typename Issue, typename Done = pa_stream_success_cb_t>
  SoundStatus Request(Issue&& issue, Done on_success = OnStreamSuccess) {
    LoopLock lock(connection_->loop);
    if (SoundStatus status = Usable(); !status.ok()) return status;
    if (lock.in_thread()) {
      pa_operation* op = issue(Done{nullptr}, nullptr);
      if (!op) return SoundStatus::Failed(ErrorText(connection_->context));
      pa_operation_unref(op);
      return {};
    }
    Reply reply{connection_->context};
    return Complete(*connection_, issue(on_success, &reply), reply);
  }

  const std::shared_ptr<Connection> connection_;
  const PlaybackCallback fill_;
  const RecordCallback deliver_;
  pa_stream* stream_ = nullptr;  // null once deleted
  bool deleting_ = false;        // a Delete waits for the server
  uint32_t index_ = PA_INVALID_INDEX;
  std::vector<int16_t> slots_;    // playback: reused from request to request
  std::vector<int16_t> samples_;  // capture: one chunk as samples
  std::optional<uint8_t> carry_;  // capture: the odd byte of the last chunk
};

class PulseClient final : public SoundClient {
 public:
  explicit PulseClient(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  ~PulseClient() override {
    Connection& connection = *connection_;
    {
      LoopLock lock(connection.loop);
      for (PulseStream* stream : connection.streams) stream->Detach();
      connection.closed = true;
      pa_context_disconnect(connection.context);
    }
    pa_threaded_mainloop_stop(connection.loop);
  }

  SoundStatus ListCards(std::vector<SoundCard>& cards) override {
    return Locked([&] {
      CardQuery query{{connection_->context}, {}};
      SoundStatus status = Complete(
          *connection_, pa_context_get_card_info_list(connection_->context, OnCardInfo, &query), query.reply);
      if (status.ok()) cards = std::move(query.cards);
      return status;
    });
  }

  SoundStatus ListSinks(std::vector<SoundDevice>& sinks) override {
    return Locked([&] {
      return Devices(sinks, [&](void* data) {
        return pa_context_get_sink_info_list(connection_->context, OnDeviceInfo<pa_sink_info>, data);
      });
    });
  }

  SoundStatus ListSources(std::vector<SoundDevice>& sources) override {
    return Locked([&] {
      return Devices(sources, [&](void* data) {
        return pa_context_get_source_info_list(connection_->context, OnDeviceInfo<pa_source_info>, data);
      });
    });
  }

  SoundStatus GetSink(const std::string& name, SoundDevice& sink) override {
    return Locked([&] {
      return Device(name, true, sink, [&](const char* found, void* data) {
        return pa_context_get_sink_info_by_name(connection_->context, found, OnDeviceInfo<pa_sink_info>,
                                                data);
      });
    });
  }

  SoundStatus GetSource(const std::string& name, SoundDevice& source) override {
    return Locked([&] {
      return Device(name, false, source, [&](const char* found, void* data) {
        return pa_context_get_source_info_by_name(connection_->context, found, OnDeviceInfo<pa_source_info>,
                                                  data);
      });
    });
  }

  SoundStatus SetCardProfile(uint32_t card_index, const std::string& profile) override {
    return Change([&](void* data) {
      return pa_context_set_card_profile_by_index(connection_->context, card_index, profile.c_str(),
                                                  OnContextSuccess, data);
    });
  }

  SoundStatus SetSinkPort(uint32_t sink_index, const std::string& port) override {
    return Change([&](void* data) {
      return pa_context_set_sink_port_by_index(connection_->context, sink_index, port.c_str(),
                                               OnContextSuccess, data);
    });
  }

  SoundStatus SetSourcePort(uint32_t source_index, const std::string& port) override {
    return Change([&](void* data) {
      return pa_context_set_source_port_by_index(connection_->context, source_index, port.c_str(),
                                                 OnContextSuccess, data);
    });
  }

  std::shared_ptr<SoundStream> CreatePlaybackStream(const StreamRequest& request, PlaybackCallback fill,
                                                    SoundStatus& status) override {
    if (!fill) {
      status = SoundStatus::Failed("a playback stream needs a fill callback");
      return nullptr;
    }
    return CreateStream(request, std::move(fill), nullptr, status);
  }

  std::shared_ptr<SoundStream> CreateRecordStream(const StreamRequest& request, RecordCallback deliver,
                                                  SoundStatus& status) override {
    if (!deliver) {
      status = SoundStatus::Failed("a record stream needs a data callback");
      return nullptr;
    }
    return CreateStream(request, nullptr, std::move(deliver), status);
  }

 private:
  // Runs `body` with the lock held, off the loop's thread, on a ready
  // connection.
  template <typename Body>
  SoundStatus Locked(Body&& body) {
    return Guarded([&]() -> SoundStatus {
      LoopLock lock(connection_->loop);
      if (lock.in_thread())
        return SoundStatus::Failed(
            "sound-server requests cannot wait on the sound-server client's own thread");
      if (!connection_->Ready()) return SoundStatus::Failed(connection_->DownText());
      return body();
    });
  }

  template <typename Issue>
  SoundStatus Change(Issue&& issue) {
    return Locked([&] {
      Reply reply{connection_->context};
      return Complete(*connection_, issue(&reply), reply);
    });
  }

  template <typename Issue>
  SoundStatus Devices(std::vector<SoundDevice>& devices, Issue&& issue) {
    DeviceQuery query{{connection_->context}, {}};
    SoundStatus status = Complete(*connection_, issue(&query), query.reply);
    if (status.ok()) devices = std::move(query.devices);
    return status;
  }

  template <typename Issue>
  SoundStatus Device(const std::string& name, bool sink, SoundDevice& device, Issue&& issue) {
    std::string found = name;
    if (found.empty()) {
      ServerQuery server{{connection_->context}, {}, {}};
      SoundStatus status =
          Complete(*connection_, pa_context_get_server_info(connection_->context, OnServerInfo, &server),
                   server.reply);
      if (!status.ok()) return status;
      found = sink ? server.default_sink : server.default_source;
      if (found.empty()) return SoundStatus::Failed(pa_strerror(PA_ERR_NOENTITY));
    }
    std::vector<SoundDevice> devices;
    SoundStatus status = Devices(devices, [&](void* data) { return issue(found.c_str(), data); });
    if (!status.ok()) return status;
    if (devices.empty()) return SoundStatus::Failed(pa_strerror(PA_ERR_NOENTITY));
    device = std::move(devices.front());
    return {};
  }

  std::shared_ptr<SoundStream> CreateStream(const StreamRequest& request, PlaybackCallback fill,
                                            RecordCallback deliver, SoundStatus& status) {
    std::shared_ptr<PulseStream> stream;
    status = Locked([&] {
      stream = std::make_shared<PulseStream>(connection_, std::move(fill), std::move(deliver));
      return stream->Open(request);
    });
    if (!status.ok()) {
      // Its destructor takes the lock again.
      stream.reset();
      return nullptr;
    }
    return stream;
  }

  const std::shared_ptr<Connection> connection_;
};

void OnConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* expired = static_cast<std::pair<pa_threaded_mainloop*, bool>*>(data);
  expired->second = true;
  SignalLoop(expired->first);
}

std::unique_ptr<SoundClient> Connect(const std::string& application_name, SoundStatus& status) {
  auto connection = std::make_shared<Connection>();
  connection->loop = pa_threaded_mainloop_new();
  if (!connection->loop) {
    status = SoundStatus::Failed("cannot create a sound-server main loop");
    return nullptr;
  }
  pa_threaded_mainloop_set_name(connection->loop, "k2v-pulse");
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, application_name.c_str());
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "k2v audio");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "audio-x-generic");
  connection->context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->loop), nullptr, properties);
  pa_proplist_free(properties);
  if (!connection->context) {
    status = SoundStatus::Failed("cannot create a sound-server context");
    return nullptr;
  }
  pa_context_set_state_callback(connection->context, OnContextState, connection->loop);
  if (pa_threaded_mainloop_start(connection->loop) < 0) {
    status = SoundStatus::Failed("cannot start the sound-server main loop");
    return nullptr;
  }

  LoopLock lock(connection->loop);
  if (pa_context_connect(connection->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    status = SoundStatus::Failed(ErrorText(connection->context, PA_ERR_CONNECTIONREFUSED));
    return nullptr;
  }
  std::pair<pa_threaded_mainloop*, bool> expired{connection->loop, false};
  pa_time_event* timer = pa_context_rttime_new(connection->context, pa_rtclock_now() + kConnectTimeout,
                                               OnConnectTimeout, &expired);
  pa_context_state_t state;
  while ((state = pa_context_get_state(connection->context)) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(state) && !expired.second)
    pa_threaded_mainloop_wait(connection->loop);
  if (timer) pa_threaded_mainloop_get_api(connection->loop)->time_free(timer);
  if (state != PA_CONTEXT_READY) {
    status = SoundStatus::Failed(expired.second ? pa_strerror(PA_ERR_TIMEOUT)
                                                : ErrorText(connection->context, PA_ERR_CONNECTIONREFUSED));
    return nullptr;  // the lock goes before the connection stops its loop
  }
  status = {};
  return std::make_unique<PulseClient>(std::move(connection));
}

}  // namespace

std::unique_ptr<SoundClient> ConnectPulse(const std::string& application_name, SoundStatus& status) {
  try {
    return Connect(application_name, status);
  } catch (const std::exception& e) {
    status = SoundStatus::Failed(e.what());
  } catch (...) {
    status = SoundStatus::Failed("unexpected failure in the sound-server client");
  }
  return nullptr;
}

}  // namespace k2v::rtp_server
