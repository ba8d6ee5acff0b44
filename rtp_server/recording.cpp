// Call recording: the payload of each established call, as it crossed the
// wire, written to a WAV or raw file per direction, named from the template
// the dialer set.
//
// The received leg is written on the receive loop and the sent leg on the
// voice sender; opening and closing happen on whichever thread establishes
// or ends the call, except that a writer whose write failed closes its own
// leg. Each leg's file sits behind its own mutex, held only around the file
// operation; lines are logged and recordings reported after it is released.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "audio/raw/raw_file.h"
#include "audio/wav/wav_file.h"
#include "network_packet/rtp/rtp_packet.h"
#include "rtp_server/rtp_server.h"

namespace k2v::rtp_server {

namespace {

using network_packet::rtp::MapAudioType;

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// What a value taken from a call may bring into a file name: letters,
// digits, '-', '.' and '_'. A value of dots alone would name a directory
// (".." its parent) when the template gives it a path component of its own,
// so it brings nothing.
std::string FilterNamePart(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += c;
    }
  }
  if (out.find_first_not_of('.') == std::string::npos) return {};
  return out;
}

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// WAVE format code of a payload type; 0 where WAV has no format for it.
uint16_t WavFormat(uint8_t payload_type) {
  switch (payload_type) {
    case 0:
      return audio::wav::kFormatMuLaw;
    case 3:
      return audio::wav::kFormatGsm610;
    case 8:
      return audio::wav::kFormatALaw;
    default:
      return 0;
  }
}

}  // namespace

bool RTPServer::SetRecording(bool enabled, const std::string& file_template, uint8_t file_format) {
  if (enabled && file_template.empty()) {
    // It would name files "_rx.wav" and "_tx.wav" in whatever directory the
    // process happens to run in.
    log.Error("SetRecording - template refused, recording needs one");
    return false;
  }
  if (HasControlCharacter(file_template)) {
    // The log escapes what it cannot show.
    log.Error("SetRecording - template refused, it holds a control character: ", file_template);
    return false;
  }
  {
    std::lock_guard lock(recording_mutex);
    recording = {enabled, file_template, file_format};
  }
  log.Info("SetRecording - enabled: ", enabled, ", template: ", file_template,
           ", format: ", file_format == 2 ? "wav" : "raw");
  return true;
}

RTPServer::RecordingSettings RTPServer::GetRecording() const {
  std::lock_guard lock(recording_mutex);
  return recording;
}

std::pair<std::string, std::string> RTPServer::RecordingFileNames() const {
  std::pair<std::string, std::string> names;
  {
    const RecordingFile& rx = recording_files[static_cast<size_t>(RecordingLeg::kReceived)];
    std::lock_guard lock(rx.mutex);
    if (rx.file) names.first = rx.name;
  }
  {
    const RecordingFile& tx = recording_files[static_cast<size_t>(RecordingLeg::kSent)];
    std::lock_guard lock(tx.mutex);
    if (tx.file) names.second = tx.name;
  }
  return names;
}

std::string RTPServer::NewAudioFileName(const std::string& leg) const {
  std::string name;
  {
    std::lock_guard lock(recording_mutex);
    name = recording.file_template;
  }
  const CallIdentity identity = GetCallIdentity();
  const std::tm now = local_time();
  char date[16];
  char time[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", (now.tm_year + 1900) % 10000, (now.tm_mon + 1) % 100,
                now.tm_mday % 100);
  std::snprintf(time, sizeof time, "%02d%02d%02d", now.tm_hour % 100, now.tm_min % 100, now.tm_sec % 100);
  ReplaceAll(name, "{CALL_ID}", FilterNamePart(identity.SipCallId));
  ReplaceAll(name, "{DATE}", date);
  ReplaceAll(name, "{TIME}", time);
  ReplaceAll(name, "{DESTINATION}", FilterNamePart(identity.SipDestination));
  ReplaceAll(name, "{FROM}", FilterNamePart(identity.SipFrom));
  ReplaceAll(name, "{TO}", FilterNamePart(identity.SipTo));
  if (name.find("{LEG}") != std::string::npos) {
    ReplaceAll(name, "{LEG}", leg);
  } else {
    name += "_" + leg;
  }
  ReplaceAll(name, "{SEQUENCE}", std::to_string(audio_file_sequence.load()));
  return name;
}

void RTPServer::StartCallRecording() {
  const RecordingSettings settings = GetRecording();
  StopCallRecording();
  if (!settings.enabled) return;
  const CallIdentity identity = GetCallIdentity();
  AudioFileFormat = settings.file_format;
  AudioFileRTPFormat = Codec.load();
  ++audio_file_sequence;
  // Both legs usually fail together (a directory that is missing or not
  // writable): one line says so for the recording.
  std::string failed;
  for (RecordingLeg leg : {RecordingLeg::kReceived, RecordingLeg::kSent}) {
    if (std::string error = AudioFileOpen(leg); !error.empty()) {
      failed += (failed.empty() ? "" : "; ") + error;
    }
  }
  if (!failed.empty()) {
    log.Error("AudioFileOpen - audio recording [", identity.SipCallId, "] => cannot open ", failed);
  }
}

void RTPServer::StopCallRecording() {
  AudioFileClose(RecordingLeg::kReceived);
  AudioFileClose(RecordingLeg::kSent);
}

std::string RTPServer::AudioFileOpen(RecordingLeg leg) {
  const std::string prefix = NewAudioFileName(LegName(leg));
  const uint8_t type = AudioFileRTPFormat;
  const uint16_t wav_format = WavFormat(type);
  const bool as_wav = AudioFileFormat == 2 && wav_format != 0;
  const std::string call_id = GetCallIdentity().SipCallId;
  // A codec WAV has no format for (16-bit linear, say) goes to a raw file,
  // whose extension names it, rather than under a header that would
  // misdescribe its bytes.
  if (AudioFileFormat == 2 && !as_wav) {
    log.Info("AudioFileOpen - no WAV format for payload ", MapAudioType(type), ", recording a raw file");
  }
  const std::string extension = as_wav ? "wav" : MapAudioType(type);
  std::unique_ptr<audio::FileHandler> file;
  // errno of a failed open, taken before anything else can change it.
  auto open = [&](const std::string& path) -> int {
    if (as_wav) {
      auto wav = audio::wav::WAVFile::New();
      wav->SetTypeChannels(wav_format, 1);
      if (!wav->OpenWrite(path)) return errno;
      file = std::move(wav);
    } else {
      auto raw = audio::raw::RAWFile::New();
      if (!raw->OpenWrite(path)) return errno;
      file = std::move(raw);
    }
    return 0;
  };
  // The files only ever get new names: one that is taken (an earlier
  // recording, another file, a link) is left alone and the recording goes
  // to the first free name with a number before the extension.
  const std::string wanted = prefix + "." + extension;
  std::string name = wanted;
  for (unsigned suffix = 1;; ++suffix) {
    const int error = open(name);
    if (error == 0) break;
    if (error != EEXIST) return name + ": " + std::strerror(error);
    if (suffix > kMaxRecordingNameSuffix) {
      return wanted + " and its numbered names up to -" + std::to_string(kMaxRecordingNameSuffix) + ": " +
             std::strerror(EEXIST);
    }
    name = prefix + "-" + std::to_string(suffix) + "." + extension;
  }
  if (name != wanted) {
    log.Warn("AudioFileOpen - audio recording [", call_id, "] => ", wanted, " is taken, recording to ", name);
  }
  RecordingFile& slot = recording_files[static_cast<size_t>(leg)];
  {
    std::lock_guard lock(slot.mutex);
    slot.file = std::move(file);
    slot.name = name;
    slot.call_id = call_id;
    slot.written = 0;
  }
  recording_open = true;
  log.Debug("AudioFileOpen - ", as_wav ? "wav" : "raw", " file: ", name);
  return {};
}

void RTPServer::AudioFileWrite(RecordingLeg leg, const RTPPacket& packet) {
  if (!recording_open) return;
  RecordingFile& slot = recording_files[static_cast<size_t>(leg)];
  const std::span<const uint8_t> payload = packet.Payload;
  const uint8_t type = AudioFileRTPFormat;
  std::string name, call_id;
  audio::FileResult result;
  uint64_t before = 0;
  uint64_t written = 0;
  // A leg whose write failed is taken out of its slot under the same lock,
  // so that a recording opened meanwhile by another thread is never the one
  // closed here.
  std::unique_ptr<audio::FileHandler> stopped;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.file) return;
    name = slot.name;
    call_id = slot.call_id;
    if (packet.Version != 0 && !payload.empty() && packet.PayloadType == type) {
      result = slot.file->Write(payload);
      slot.written += result.count;
      written = slot.written;
      before = AudioFileWritten.fetch_add(result.count);
      if (result.error) {
        stopped = std::move(slot.file);
        slot.name.clear();
        slot.call_id.clear();
      }
    }
  }
  if (packet.Version == 0 || payload.empty()) {
    log.Debug("AudioFileWrite - audio recording [", call_id, "] => ", name,
              ", not written, payload: ", packet.AudioType(), ", bytes: ", packet.Buffer.size());
  } else if (packet.PayloadType != type) {
    log.Debug("AudioFileWrite - audio recording [", call_id, "] => ", name,
              ", ignoring payload: ", packet.AudioType());
  } else if (stopped) {
    // The leg ends here, its file kept valid with what reached it, and the
    // dialer is told at once through the same report as at the call's end:
    // the call goes on unrecorded on this leg.
    if (result.error == std::errc::file_too_large) {
      log.Warn("AudioFileWrite - audio recording [", call_id, "] => ", name,
               ", file full, recording stopped after bytes: ", written);
    } else {
      log.Error("AudioFileWrite - audio recording [", call_id, "] => ", name,
                ", writing failed: ", result.error.message(), ", recording stopped after bytes: ", written);
    }
    AudioFileFinish(std::move(stopped), name, call_id, written);
  } else if (result.count > 0) {
    log.Trace("AudioFileWrite - audio recording [", call_id, "] => ", name, ", writing bytes: ", result.count,
              " / ", before);
  }
}

void RTPServer::AudioFileClose(RecordingLeg leg) {
  RecordingFile& slot = recording_files[static_cast<size_t>(leg)];
  std::unique_ptr<audio::FileHandler> file;
  std::string name, call_id;
  uint64_t written;
  {
    std::lock_guard lock(slot.mutex);
    file = std::move(slot.file);
    name = std::move(slot.name);
    call_id = std::move(slot.call_id);
    written = slot.written;
    slot.name.clear();
    slot.call_id.clear();
  }
  if (!file) return;
  AudioFileFinish(std::move(file), name, call_id, written);
}

void RTPServer::AudioFileFinish(std::unique_ptr<audio::FileHandler> file, const std::string& name,
                                const std::string& call_id, uint64_t written) {
  {
    bool any = false;
    for (RecordingFile& other : recording_files) {
      std::lock_guard lock(other.mutex);
      any = any || other.file != nullptr;
    }
    recording_open = any;
  }
  // Closing writes a WAV file's final sizes.
  if (std::error_code error = file->Close(); error) {
    log.Error("AudioFileClose - audio recording [", call_id, "] => ", name,
              ", closing failed: ", error.message());
    return;
  }
  log.Debug("AudioFileClose - audio recording [", call_id, "] => ", name, ", written: ", written, " bytes");
  if (on_recording_saved) on_recording_saved(call_id, name, written);
}

}  // namespace k2v::rtp_server
