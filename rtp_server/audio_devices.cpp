// Sound devices: listing cards, sinks and sources, switching card profiles
// and device ports, and choosing the sink and source of the call streams.
//
// Every query and change opens its own short-lived connection and closes it
// before returning (the connection object's destructor), so inventory calls
// from the dialer never disturb the call streams. The source and sink
// selections are stored for the streams to open on; once a stream is open,
// a selection moves it to the new device as it runs (a headset plugged in
// mid-call), and a device that does not exist leaves it where it is.
#include "rtp_server/rtp_server.h"

namespace k2v::rtp_server {

namespace {

constexpr const char* kCardsClient = "k2v cards";
constexpr const char* kSinksClient = "k2v sinks";
constexpr const char* kSourcesClient = "k2v sources";

}  // namespace

std::vector<SoundCard> RTPServer::GetAudioCards() {
  SoundStatus status;
  auto client = sound_connect(kCardsClient, status);
  if (!client) {
    log.Error("GetAudioCards audio client: ", status.error);
    return {};
  }
  std::vector<SoundCard> cards;
  status = client->ListCards(cards);
  if (!status.ok()) {
    log.Error("GetAudioCards error reading cards list: ", status.error);
    return {};
  }
  return cards;
}

std::optional<SoundCard> RTPServer::GetAudioCard(const std::string& name) {
  for (auto& card : GetAudioCards()) {
    if (card.name == name) return std::move(card);
  }
  log.Error("GetAudioCard no such card: ", name);
  return std::nullopt;
}

std::pair<std::string, std::string> RTPServer::GetAudioProfileActive(const std::string& card_name) {
  auto card = GetAudioCard(card_name);
  if (!card) return {};
  return {card->name, card->active_profile};
}

bool RTPServer::SetAudioProfile(const std::string& card_name, const std::string& profile) {
  auto card = GetAudioCard(card_name);
  if (!card) return false;
  SoundStatus status;
  auto client = sound_connect(kCardsClient, status);
  if (!client) {
    log.Error("GetAudioCards audio client: ", status.error);
    return false;
  }
  return client->SetCardProfile(card->index, profile).ok();
}

std::vector<SoundDevice> RTPServer::GetAudioSources() {
  SoundStatus status;
  auto client = sound_connect(kSourcesClient, status);
  if (!client) {
    log.Error("GetAudioSources audio client: ", status.error);
    return {};
  }
  std::vector<SoundDevice> sources;
  status = client->ListSources(sources);
  if (!status.ok()) {
    log.Error("GetAudioSources error reading sources list: ", status.error);
    return {};
  }
  return sources;
}

std::vector<SoundDevice> RTPServer::GetAudioSinks() {
  SoundStatus status;
  auto client = sound_connect(kSinksClient, status);
  if (!client) {
    log.Error("GetAudioSinks audio client: ", status.error);
    return {};
  }
  std::vector<SoundDevice> sinks;
  status = client->ListSinks(sinks);
  if (!status.ok()) {
    log.Error("GetAudioSinks error reading sinks list: ", status.error);
    return {};
  }
  return sinks;
}

std::optional<SoundDevice> RTPServer::GetAudioSource(const std::string& name) {
  SoundStatus status;
  auto client = sound_connect(kSourcesClient, status);
  if (!client) {
    log.Error("GetAudioSource audio client: ", status.error);
    return std::nullopt;
  }
  SoundDevice source;
  status = client->GetSource(name, source);
  if (!status.ok()) {
    if (name.empty()) {
      log.Error("GetAudioSource default audio source: ", status.error);
    } else {
      log.Error("GetAudioSource audio source: ", status.error);
    }
    return std::nullopt;
  }
  return source;
}

std::optional<SoundDevice> RTPServer::GetAudioSink(const std::string& name) {
  SoundStatus status;
  auto client = sound_connect(kSinksClient, status);
  if (!client) {
    log.Error("GetAudioSink audio client: ", status.error);
    return std::nullopt;
  }
  SoundDevice sink;
  status = client->GetSink(name, sink);
  if (!status.ok()) {
    if (name.empty()) {
      log.Error("GetAudioSink default audio sink: ", status.error);
    } else {
      log.Error("GetAudioSink audio sink: ", status.error);
    }
    return std::nullopt;
  }
  return sink;
}

std::shared_ptr<SoundClient> RTPServer::ReconnectSoundClient(bool capture, const char* name,
                                                             SoundStatus& status) {
  std::shared_ptr<SoundClient> old_client;
  {
    std::lock_guard lock(sound_mutex);
    old_client = std::move(capture ? record_client : playback_client);
  }
  if (old_client) {
    // A stream opened on the old client ends with it.
    std::shared_ptr<AudioStream> old_stream;
    {
      std::lock_guard lock(queue_mutex);
      old_stream = std::move(capture ? record_stream : playback_stream);
    }
    if (old_stream) {
      old_stream->running = false;
      old_stream->attached = false;
    }
    // Closed outside the locks: closing joins the client's thread, which may
    // be in a callback waiting to read a stream record.
    old_client.reset();
  }
  std::shared_ptr<SoundClient> client = sound_connect(name, status);
  if (client) {
    std::lock_guard lock(sound_mutex);
    (capture ? record_client : playback_client) = client;
  }
  return client;
}

bool RTPServer::SetAudioSource(const std::string& name) { return SelectDevice(true, name); }

bool RTPServer::SetAudioSink(const std::string& name) { return SelectDevice(false, name); }

bool RTPServer::SelectDevice(bool capture, const std::string& name) {
  const char* method = capture ? "SetAudioSource" : "SetAudioSink";
  const char* stream_kind = capture ? "record stream" : "playback stream";
  // One selection at a time, and none while the streams are being opened:
  // the stored choice always names the device the stream is on.
  std::lock_guard route(routing_mutex);
  SoundStatus status;
  auto client = sound_connect(capture ? kSourcesClient : kSinksClient, status);
  if (!client) {
    log.Error(method, " audio client: ", status.error);
    return false;
  }
  SoundDevice device;
  status = capture ? client->GetSource(name, device) : client->GetSink(name, device);
  client.reset();
  auto stream = capture ? RecordStream() : PlaybackStream();
  const bool live = stream && stream->attached;
  std::optional<SoundDevice> current;
  {
    std::lock_guard lock(sound_mutex);
    current = capture ? record_source : playback_sink;
  }
  if (!status.ok()) {
    // A device that is not there must not cost the call its microphone or
    // its earpiece.
    log.Error(method, capture ? " error retrieving source: " : " error retrieving sink: ", name);
    if (live) {
      log.Info(method, " - ", stream_kind, " kept on: ",
               current   ? current->name
               : capture ? "default source"
                         : "default sink");
    }
    return false;
  }
  if (live) {
    // Switching to a headset mid-call: the stream goes along as it is
    // (corked or not), nothing is reopened.
    if (status = stream->handle->Move(device.name); !status.ok()) {
      log.Error(method, " - error moving ", stream_kind, " to: ", device.name, ", error: ", status.error);
      return false;
    }
    log.Info(method, " - ", stream_kind, " moved to: ", device.name, " (", device.description, ")");
  }
  {
    std::lock_guard lock(sound_mutex);
    (capture ? record_source : playback_sink) = device;
  }
  if (!capture) log.Trace("SetAudioSink set sink to: ", device.name, " (", device.description, ")");
  return true;
}

std::pair<std::string, std::string> RTPServer::GetSinkPort(const std::string& name) {
  // Opened first so that an unreachable server is reported under this
  // operation's own name; the lookup itself uses a connection of its own.
  SoundStatus status;
  auto client = sound_connect(kSinksClient, status);
  if (!client) {
    log.Error("GetSinkPort audio client: ", status.error);
    return {};
  }
  auto sink = GetAudioSink(name);
  if (!sink) {
    log.Error("GetSinkPort error retrieving sink");
    return {};
  }
  return {sink->name, sink->active_port};
}

std::pair<std::string, std::string> RTPServer::GetSourcePort(const std::string& name) {
  SoundStatus status;
  auto client = sound_connect(kSourcesClient, status);
  if (!client) {
    log.Error("GetSourcePort audio client: ", status.error);
    return {};
  }
  auto source = GetAudioSource(name);
  if (!source) {
    log.Error("GetSourcePort error retrieving source");
    return {};
  }
  return {source->name, source->active_port};
}

bool RTPServer::SetSinkPort(const std::string& sink_name, const std::string& port) {
  auto sink = GetAudioSink(sink_name);
  if (!sink) {
    log.Error("SetSinkPort error retrieving sink");
    return false;
  }
  SoundStatus status;
  auto client = sound_connect(kSinksClient, status);
  if (!client) {
    log.Error("SetSinkPort audio client: ", status.error);
    return false;
  }
  status = client->SetSinkPort(sink->index, port);
  if (!status.ok()) {
    log.Error("SetSinkPort error setting sink: ", status.error);
    return false;
  }
  return true;
}

bool RTPServer::SetSourcePort(const std::string& source_name, const std::string& port) {
  auto source = GetAudioSource(source_name);
  if (!source) {
    log.Error("SetSourcePort error retrieving source");
    return false;
  }
  SoundStatus status;
  auto client = sound_connect(kSourcesClient, status);
  if (!client) {
    log.Error("SetSourcePort audio client: ", status.error);
    return false;
  }
  status = client->SetSourcePort(source->index, port);
  if (!status.ok()) {
    log.Error("SetSourcePort error setting source: ", status.error);
    return false;
  }
  return true;
}

}  // namespace k2v::rtp_server
