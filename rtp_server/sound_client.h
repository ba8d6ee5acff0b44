// The sound-server operations the media engine uses, behind an interface of
// our own: the real one talks to PulseAudio (pulse_client), tests give a
// fake where no real server can show something (cards, profiles and ports do
// not exist on a machine without a sound card).
//
// A client is one connection with its application name. Every operation
// waits for the server's answer and reports a refusal as an error text; none
// throws. Destroying a client closes the connection: its streams stop, their
// callbacks have returned and will not run again, and requests on streams
// that outlive it fail. A client must not be destroyed from one of its own
// callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace k2v::rtp_server {

// The outcome of a sound-server request: empty text on success.
struct SoundStatus {
  std::string error;
  bool ok() const { return error.empty(); }
  static SoundStatus Failed(std::string text) { return {text.empty() ? "unknown error" : std::move(text)}; }
};

struct SoundProfile {
  std::string name;
  std::string description;
  uint32_t sinks = 0;
  uint32_t sources = 0;
};

struct SoundCard {
  uint32_t index = 0;
  std::string name;
  std::string driver;
  std::string active_profile;
  std::vector<SoundProfile> profiles;  // in server order
};

// A sink or a source.
struct SoundDevice {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::string active_port;  // "" when the device has no ports
};

// Stream format is fixed: signed 16-bit little-endian, mono, 8000 Hz, with
// media.name "k2v" and media.role "voip"; streams are created corked.
struct StreamRequest {
  static constexpr uint32_t kDefaultDevice = UINT32_MAX;
  // Playback: target length `buffer_bytes`, maximum 2×, no prebuffering.
  // Capture: fragment size `buffer_bytes`, maximum 2×. Both ask the server
  // to adjust its latency to these.
  uint32_t buffer_bytes = 0;
  // The sink's (playback) or source's (capture) index, or the server's
  // default.
  uint32_t device_index = kDefaultDevice;
};

// Captured samples, on the client's own thread. A chunk is whatever the
// server delivered: not a frame, possibly a few samples.
using RecordCallback = std::function<void(std::span<const int16_t> samples)>;
// Slots to fill for the server, on the client's own thread (or on the
// caller's thread during Prime). The slots keep what they held before.
using PlaybackCallback = std::function<void(std::span<int16_t> slots)>;

class SoundStream {
 public:
  virtual ~SoundStream() = default;
  virtual uint32_t Index() const = 0;
  virtual SoundStatus Cork(bool cork) = 0;
  // Drops what the server holds in the stream's buffer.
  virtual SoundStatus Flush() = 0;
  // Playback: fills one buffer of the server's target length through the
  // fill callback, on the calling thread, and writes it.
  virtual SoundStatus Prime() = 0;
  // Removes the stream from the server; its callbacks do not run again.
  virtual SoundStatus Delete() = 0;
  // Moves the live stream to the sink (playback) or source (capture) named
  // `device`, without reopening it: it keeps its index, its cork state and
  // its callbacks. The server refuses an unknown name and the stream stays
  // where it was.
  virtual SoundStatus Move(const std::string& device) = 0;
};

class SoundClient {
 public:
  virtual ~SoundClient() = default;
  virtual SoundStatus ListCards(std::vector<SoundCard>& cards) = 0;
  virtual SoundStatus ListSinks(std::vector<SoundDevice>& sinks) = 0;
  virtual SoundStatus ListSources(std::vector<SoundDevice>& sources) = 0;
  // By name; the empty name means the server's default.
  virtual SoundStatus GetSink(const std::string& name, SoundDevice& sink) = 0;
  virtual SoundStatus GetSource(const std::string& name, SoundDevice& source) = 0;
  virtual SoundStatus SetCardProfile(uint32_t card_index, const std::string& profile) = 0;
  virtual SoundStatus SetSinkPort(uint32_t sink_index, const std::string& port) = 0;
  virtual SoundStatus SetSourcePort(uint32_t source_index, const std::string& port) = 0;
  // A new corked stream, or nullptr with the reason in `status`.
  virtual std::shared_ptr<SoundStream> CreatePlaybackStream(const StreamRequest& request,
                                                            PlaybackCallback fill, SoundStatus& status) = 0;
  virtual std::shared_ptr<SoundStream> CreateRecordStream(const StreamRequest& request,
                                                          RecordCallback deliver, SoundStatus& status) = 0;
};

// Opens a connection with client property application.name =
// `application_name` (plus media.name "k2v audio" and application.icon_name
// "audio-x-generic"); nullptr with the reason in `status` when the server
// cannot be reached.
using SoundConnector =
    std::function<std::unique_ptr<SoundClient>(const std::string& application_name, SoundStatus& status)>;

// The PulseAudio connector: finds the server the standard libpulse way
// (PULSE_SERVER, XDG_RUNTIME_DIR, client.conf).
std::unique_ptr<SoundClient> ConnectPulse(const std::string& application_name, SoundStatus& status);

}  // namespace k2v::rtp_server
