// File streaming: a headerless sample file played into the playback queue
// in a loop (the local ringback tone of an outgoing call), and an outbound
// slot that can hold a file but sends nothing of it.
//
// The scheduler reads the inbound file while the receive loop may stop it
// (the peer's first packet ends a ringback), so every read, close and
// replacement of a slot's file happens under that slot's mutex; logging and
// queueing happen after it is released.
#include <array>
#include <utility>

#include "audio/memory_file.h"
#include "audio/raw/raw_file.h"
#include "rtp_server/rtp_server.h"

namespace k2v::rtp_server {

namespace {

// One scheduler tick of audio: 100 ms of 16-bit samples at 8000 Hz.
constexpr size_t kFileChunkBytes = 1600;

}  // namespace

bool RTPServer::StreamFileStart(const std::string& name, bool outbound) {
  auto file = audio::raw::RAWFile::New();
  if (!file->OpenRead(name)) {
    log.Error("StreamFileStart - error opening file - outbound: ", outbound, ", file: ", name);
    return false;
  }
  StreamFileOpened(std::move(file), name, outbound);
  return true;
}

bool RTPServer::StreamRingbackStart() {
  std::string name;
  std::shared_ptr<const std::string> samples;
  {
    std::lock_guard lock(codecs_mutex);
    name = RingbackFileName;
    samples = RingbackSamples;
  }
  if (!samples) return false;
  StreamFileOpened(std::make_unique<audio::MemoryFile>(std::move(samples)), name, false);
  return true;
}

void RTPServer::StreamFileOpened(std::unique_ptr<audio::FileHandler> file, const std::string& name,
                                 bool outbound) {
  log.Info("StreamFileStart - outbound: ", outbound, ", file: ", name);
  // Playback is switched on before the file is visible to the scheduler, so
  // that its first tick does not find playback inactive and drop the
  // opening 100 ms of the file.
  if (!outbound) StartPlaybackStream();
  std::unique_ptr<audio::FileHandler> previous;
  {
    std::lock_guard lock(outbound ? outbound_mutex : inbound_mutex);
    auto& slot = outbound ? stream_file_outbound : stream_file_inbound;
    previous = std::exchange(slot, std::move(file));
  }
  // Out of the slot, nobody else can reach the old file any more.
  if (previous && previous->IsOpen()) (void)previous->Close();
  if (on_file_stream_start) on_file_stream_start();
}

void RTPServer::StreamFileStop(bool outbound) {
  bool closed = false;
  {
    std::lock_guard lock(outbound ? outbound_mutex : inbound_mutex);
    auto& slot = outbound ? stream_file_outbound : stream_file_inbound;
    // The closed file stays in the slot; IsOpen false is what ends the stream.
    if (slot && slot->IsOpen()) {
      (void)slot->Close();
      closed = true;
    }
  }
  if (!closed) return;
  if (outbound) {
    log.Info("StreamFileStop - closing outbound file ");
  } else {
    log.Info("StreamFileStop - closing inbound file");
  }
}

void RTPServer::HandleFileStreams() {
  bool outbound_open;
  {
    std::lock_guard lock(outbound_mutex);
    outbound_open = stream_file_outbound && stream_file_outbound->IsOpen();
  }
  // Sending a file to the peer is not done: the outbound slot only logs.
  if (outbound_open) log.Trace("HandleFileStreams - handle outbound stream");
  if (FileStreamActive()) HandleFileStreamInbound();
}

void RTPServer::HandleFileStreamInbound() {
  std::array<uint8_t, kFileChunkBytes> bytes;
  audio::FileResult result;
  {
    std::lock_guard lock(inbound_mutex);
    if (!stream_file_inbound || !stream_file_inbound->IsOpen()) return;
    result = stream_file_inbound->Read(bytes);
    // The end of the file: it starts again from its first byte.
    if (result.count == 0 && !result.error) {
      (void)stream_file_inbound->Reset();
      result = stream_file_inbound->Read(bytes);
    }
    // A file that cannot be read is given up at once rather than failing
    // (and logging) ten times a second for the rest of the ringing.
    if (result.error) (void)stream_file_inbound->Close();
  }
  if (result.error) {
    log.Error("HandleFileStreamInbound - read error, closing inbound file: ", result.error);
    return;
  }
  if (result.count == 0) return;
  if (!PlaybackActive) {
    log.Trace("HandleFileStreamInbound - playback not active");
    return;
  }
  // Little-endian byte pairs; a trailing odd byte is ignored.
  std::array<int16_t, kFileChunkBytes / 2> samples;
  const size_t count = result.count / 2;
  for (size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  // Playback may have been stopped while the samples were made.
  if (!PlaybackActive) {
    log.Trace("HandleFileStreamInbound - playback not active");
    return;
  }
  const size_t put = PlaybackChannel()->TryPut(std::span<const int16_t>(samples.data(), count));
  if (put < count) playback_buffer_overrun += count - put;
}

bool RTPServer::FileStreamActive() const {
  std::lock_guard lock(inbound_mutex);
  return stream_file_inbound && stream_file_inbound->IsOpen();
}

}  // namespace k2v::rtp_server
