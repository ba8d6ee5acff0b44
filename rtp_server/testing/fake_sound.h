// A sound server in memory, for what a real one cannot show on a machine
// without a sound card: cards, profiles and ports. It answers the way
// PulseAudio does (unknown names and ports are refused with an error text)
// and records what it was asked, so tests can check the selection logic.
// Streams do not run by themselves: tests drive their callbacks.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtp_server/sound_client.h"

namespace k2v::rtp_server::testing {

// Tests fill in the server's lists, hand its connector to the code under test, then read back the
// counters and states left behind. Connections from one connector work on the same server, so a
// profile or port set through one shows in what another lists next. Streams made through a
// connection stay listed in the server, where a test can find them and call fill or deliver
// itself. The server's mutex guards its lists; Move, which needs both locks, takes the stream's
// first. Clients and streams refer back to the server without owning it, so it has to outlive
// them.
struct FakeSoundServer;

class FakeSoundStream : public SoundStream {
 public:
  FakeSoundStream(uint32_t index, StreamRequest request) : index_(index), request(request) {}
  uint32_t Index() const override { return index_; }
  SoundStatus Cork(bool cork) override {
    std::lock_guard lock(mutex);
    if (deleted) return SoundStatus::Failed("Bad state");
    corked = cork;
    // Calls are counted, not changes: corking an already corked stream still adds to corks.
    cork ? ++corks : ++uncorks;
    return {};
  }
  SoundStatus Flush() override {
    std::lock_guard lock(mutex);
    ++flushes;
    return {};
  }
  // Runs the fill callback on the caller's thread without holding the mutex, so the callback may
  // itself call Cork or Flush.
  SoundStatus Prime() override {
    ++primes;
    if (fill) {
      // A slot is a 16-bit sample: a request of 1600 bytes asks for 800 of them. What the callback
      // writes is dropped on return.
      std::vector<int16_t> slots(request.buffer_bytes / 2);
      fill(slots);
    }
    return {};
  }
  SoundStatus Delete() override {
    std::lock_guard lock(mutex);
    deleted = true;
    return {};
  }
  // Refuses a device its server does not have, as PulseAudio does.
  SoundStatus Move(const std::string& name) override;

  const uint32_t index_;
  const StreamRequest request;
  FakeSoundServer* server = nullptr;  // set by the client that made it
  PlaybackCallback fill;
  RecordCallback deliver;
  std::mutex mutex;
  bool corked = true;
  bool deleted = false;
  std::string device;  // where the last move took it
  int corks = 0, uncorks = 0, flushes = 0, primes = 0, moves = 0;
};

// What the server holds and what it was asked; shared by its connections.
struct FakeSoundServer {
  std::mutex mutex;
  bool reachable = true;
  std::vector<SoundCard> cards;
  std::vector<SoundDevice> sinks, sources;
  std::map<uint32_t, std::vector<std::string>> sink_ports, source_ports;  // by index
  std::string default_sink, default_source;
  std::vector<std::string> connections;  // application names, in order
  int open_connections = 0;
  // Shared ownership keeps a stream readable here after its user lets go of it. NewStream takes
  // the next index from the size, so removing entries would hand out an index twice.
  std::vector<std::shared_ptr<FakeSoundStream>> streams;

  SoundConnector Connector();
};

class FakeSoundClient : public SoundClient {
 public:
  explicit FakeSoundClient(FakeSoundServer& server) : server_(server) {}
  // Balances the increment in Connector. It takes the server's mutex, so a client must not be
  // destroyed by a thread already holding it.
  ~FakeSoundClient() override {
    std::lock_guard lock(server_.mutex);
    --server_.open_connections;
  }
  SoundStatus ListCards(std::vector<SoundCard>& cards) override {
    std::lock_guard lock(server_.mutex);
    cards = server_.cards;
    return {};
  }
  SoundStatus ListSinks(std::vector<SoundDevice>& sinks) override {
    std::lock_guard lock(server_.mutex);
    sinks = server_.sinks;
    return {};
  }
  SoundStatus ListSources(std::vector<SoundDevice>& sources) override {
    std::lock_guard lock(server_.mutex);
    sources = server_.sources;
    return {};
  }
  SoundStatus GetSink(const std::string& name, SoundDevice& sink) override {
    std::lock_guard lock(server_.mutex);
    return Find(server_.sinks, name.empty() ? server_.default_sink : name, sink);
  }
  SoundStatus GetSource(const std::string& name, SoundDevice& source) override {
    std::lock_guard lock(server_.mutex);
    return Find(server_.sources, name.empty() ? server_.default_source : name, source);
  }
  SoundStatus SetCardProfile(uint32_t card_index, const std::string& profile) override {
    std::lock_guard lock(server_.mutex);
    for (auto& card : server_.cards) {
      if (card.index != card_index) continue;
      for (const auto& known : card.profiles) {
        if (known.name == profile) {
          card.active_profile = profile;
          return {};
        }
      }
    }
    // An unknown card and a profile the card lacks end in the same error, with no card changed.
    return SoundStatus::Failed("No such entity");
  }
  SoundStatus SetSinkPort(uint32_t index, const std::string& port) override {
    std::lock_guard lock(server_.mutex);
    return SetPort(server_.sinks, server_.sink_ports, index, port);
  }
  SoundStatus SetSourcePort(uint32_t index, const std::string& port) override {
    std::lock_guard lock(server_.mutex);
    return SetPort(server_.sources, server_.source_ports, index, port);
  }
  std::shared_ptr<SoundStream> CreatePlaybackStream(const StreamRequest& request, PlaybackCallback fill,
                                                    SoundStatus& status) override {
    auto stream = NewStream(request, status);
    // The stream is already listed in the server by now, so a test should drive it only after this
    // call has returned.
    if (stream) stream->fill = std::move(fill);
    return stream;
  }
  std::shared_ptr<SoundStream> CreateRecordStream(const StreamRequest& request, RecordCallback deliver,
                                                  SoundStatus& status) override {
    auto stream = NewStream(request, status);
    if (stream) stream->deliver = std::move(deliver);
    return stream;
  }

 private:
  static SoundStatus Find(const std::vector<SoundDevice>& devices, const std::string& name,
                          SoundDevice& out) {
    for (const auto& device : devices) {
      if (device.name == name) {
        out = device;
        return {};
      }
    }
    return SoundStatus::Failed("No such entity");
  }
  // The ports map decides, not the device list: a device without an entry there refuses every
  // port, and a refusal leaves active_port as it was.
  static SoundStatus SetPort(std::vector<SoundDevice>& devices,
                             std::map<uint32_t, std::vector<std::string>>& ports, uint32_t index,
                             const std::string& port) {
    auto known = ports.find(index);
    if (known == ports.end() ||
        std::find(known->second.begin(), known->second.end(), port) == known->second.end())
      return SoundStatus::Failed("No such entity");
    for (auto& device : devices) {
      if (device.index == index) device.active_port = port;
    }
    return {};
  }
  // Never fails and leaves the status untouched. The first stream gets index 0.
  std::shared_ptr<FakeSoundStream> NewStream(const StreamRequest& request, SoundStatus&) {
    std::lock_guard lock(server_.mutex);
    auto stream = std::make_shared<FakeSoundStream>(static_cast<uint32_t>(server_.streams.size()), request);
    stream->server = &server_;
    server_.streams.push_back(stream);
    return stream;
  }
  FakeSoundServer& server_;
};

inline SoundStatus FakeSoundStream::Move(const std::string& name) {
  std::lock_guard lock(mutex);
  if (deleted) return SoundStatus::Failed("Bad state");
  if (server) {
    std::lock_guard known(server->mutex);
    // Having a fill callback is what marks a playback stream, which may only move to a sink; a
    // stream without one is looked up among the sources.
    const auto& devices = fill ? server->sinks : server->sources;
    if (std::none_of(devices.begin(), devices.end(), [&](const SoundDevice& d) { return d.name == name; }))
      return SoundStatus::Failed("No such entity");
  }
  device = name;
  ++moves;
  return {};
}

// The returned function keeps a pointer to this server, so the server must stay in place while the
// connector is in use.
inline SoundConnector FakeSoundServer::Connector() {
  return [this](const std::string& name, SoundStatus& status) -> std::unique_ptr<SoundClient> {
    std::lock_guard lock(mutex);
    // A refused attempt is not recorded in connections, and clients that already exist keep
    // working.
    if (!reachable) {
      status = SoundStatus::Failed("Connection refused");
      return nullptr;
    }
    connections.push_back(name);
    ++open_connections;
    return std::make_unique<FakeSoundClient>(*this);
  };
}

}  // namespace k2v::rtp_server::testing
