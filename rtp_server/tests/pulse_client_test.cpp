// The PulseAudio client against a real server of the test's own: two null
// sinks and a null source, no sound card. The null sink's clock does not keep
// real time (and nothing does under emulation), so the tests look at what
// arrives, never at how fast.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "rtp_server/sound_client.h"
#include "tests/harness/pulse.h"

namespace k2v::rtp_server {
namespace {

using k2v::testing::PulseServer;
using k2v::testing::TempDir;
using k2v::testing::WaitUntil;
using namespace std::chrono_literals;

// A ceiling for waits, not an expected duration: each use passes it along with the condition
// waited for, so a slow server costs time instead of failing the test.
constexpr auto kWait = 60s;
// Samples are 16-bit mono, so 1600 bytes are 800 samples, and 800 / 8000 is the 100 ms.
constexpr uint32_t kBufferBytes = 1600;  // 100 ms at 8000 Hz

// Strips only trailing whitespace, so that a pactl listing made of nothing but a newline compares
// as empty. The cast matters because isspace is undefined for a negative char.
std::string Trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Counts callbacks and keeps what the capture delivered.
struct Recorder {
  // Atomic because the callback runs on the client's thread while the test thread polls the
  // counters.
  std::atomic<int> calls{0};
  // Tone's 500 Hz at 8000 Hz repeats every 16 samples with a peak of 10000. Steps of 22.5 degrees
  // give 0, 3827, 7071, 9239, 10000 and back down, so 10 samples in every 16 count as loud, and
  // silence adds none.
  std::atomic<int> loud{0};  // samples beyond ±4000
  RecordCallback Callback() {
    // The callback keeps a pointer to this Recorder, which must therefore stay in place and alive
    // until the stream can no longer call it.
    return [this](std::span<const int16_t> samples) {
      ++calls;
      for (int16_t sample : samples)
        if (std::abs(sample) > 4000) ++loud;
    };
  }
};

// A 500 Hz tone at about a third of full scale, continuous across requests.
struct Tone {
  // Kept outside the mutex so that tests can poll it without holding up a fill.
  std::atomic<int> calls{0};
  std::mutex mutex;
  // Guarded by the mutex, since Prime fills on the caller's thread while ordinary requests come on
  // the client's. The thread ids are what lets a test tell the two apart.
  std::vector<std::pair<std::thread::id, size_t>> fills;  // thread and slot count of each call
  // Counts the samples generated so far and is not reset between calls, so the wave carries on
  // where the last fill ended. It changes only under the mutex.
  uint64_t phase = 0;
  std::function<void()> probe;  // set before the stream exists, run on every call
  PlaybackCallback Callback() {
    return [this](std::span<int16_t> slots) {
      ++calls;
      // Runs before the lock is taken: a probe may wait for another thread, and holding the mutex
      // meanwhile would block a fill on the client's thread.
      if (probe) probe();
      std::lock_guard lock(mutex);
      fills.emplace_back(std::this_thread::get_id(), slots.size());
      for (auto& slot : slots)
        slot = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 500 * phase++ / 8000.0));
    };
  }
};

// Gives each test a server of its own and one client connected to it, so default devices,
// suspended sinks or a killed server do not carry over to the next test. The helpers record a
// failure without ending the test, so callers assert on the pointers they get back before using
// them.
class PulseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The load order counts: the listing test expects k2v_sink before k2v_other. Both sinks and
    // the source use 8000 Hz mono, the same format as the streams.
    server_ = PulseServer::Start({.modules = {"module-null-sink sink_name=k2v_sink rate=8000 channels=1 "
                                              "sink_properties=device.description=K2vSink",
                                              "module-null-sink sink_name=k2v_other rate=8000 channels=1 "
                                              "sink_properties=device.description=K2vOther",
                                              "module-null-source source_name=k2v_mic rate=8000 channels=1 "
                                              "description=K2vMic"}},
                                 &error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use server_ and
    // client_ without checking them.
    ASSERT_TRUE(server_) << error;
    // Must come before Connect: ConnectPulse is given only a name, so it has to find the server
    // through the environment.
    server_->Export();
    client_ = Connect("k2v test");
    ASSERT_TRUE(client_);
  }

  std::unique_ptr<SoundClient> Connect(const std::string& name) {
    SoundStatus status;
    auto client = ConnectPulse(name, status);
    EXPECT_TRUE(status.ok()) << status.error;
    // Holds the two results together: a client comes back exactly when the status is ok, never a
    // client with an error or a null without one.
    EXPECT_EQ(client != nullptr, status.ok());
    return client;
  }

  // Looks the sink up through client_, even when the caller goes on to use its index with another
  // client. Indexes belong to the server, so they hold across connections.
  SoundDevice Sink(const std::string& name) {
    SoundDevice sink;
    SoundStatus status = client_->GetSink(name, sink);
    EXPECT_TRUE(status.ok()) << status.error;
    return sink;
  }

  // The client is a parameter so that a test can put the stream on a second connection. The stream
  // starts corked, so a test that wants the server's requests must call Cork(false).
  std::shared_ptr<SoundStream> Playback(SoundClient& client, uint32_t device, PlaybackCallback fill) {
    SoundStatus status;
    auto stream =
        client.CreatePlaybackStream({.buffer_bytes = kBufferBytes, .device_index = device}, fill, status);
    EXPECT_TRUE(stream) << status.error;
    return stream;
  }

  // Names no device, so the stream records from the default source. A test that cares which one
  // must set the default before calling this.
  std::shared_ptr<SoundStream> Record(SoundClient& client, RecordCallback deliver) {
    SoundStatus status;
    auto stream = client.CreateRecordStream({.buffer_bytes = kBufferBytes}, deliver, status);
    EXPECT_TRUE(stream) << status.error;
    return stream;
  }

  // A pactl that fails is recorded as a test failure here, so a caller that expects to find
  // nothing in the output cannot pass by accident.
  std::string Pactl(const std::vector<std::string>& arguments) {
    auto output = server_->Pactl(arguments);
    EXPECT_TRUE(output) << "pactl failed";
    return output.value_or("");
  }

  // Declared before client_ and so destroyed after it: the client closes its connection while the
  // server is still there.
  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<SoundClient> client_;
};

TEST_F(PulseClientTest, ListsDevicesAndFindsThemByName) {
  std::vector<SoundDevice> sinks, sources;
  ASSERT_TRUE(client_->ListSinks(sinks).ok());
  ASSERT_TRUE(client_->ListSources(sources).ok());
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[0].name, "k2v_sink");
  EXPECT_EQ(sinks[0].description, "K2vSink");
  EXPECT_EQ(sinks[1].name, "k2v_other");
  EXPECT_EQ(sinks[1].description, "K2vOther");
  EXPECT_NE(sinks[0].index, sinks[1].index);
  std::vector<std::string> source_names;
  for (const auto& device : sources) source_names.push_back(device.name);
  // Each null sink brings a monitor source of its own, which is why one configured microphone
  // makes three sources.
  EXPECT_EQ(source_names, (std::vector<std::string>{"k2v_sink.monitor", "k2v_other.monitor", "k2v_mic"}));
  for (const auto& device : sinks) EXPECT_EQ(device.active_port, "") << device.name;
  for (const auto& device : sources) EXPECT_EQ(device.active_port, "") << device.name;

  // Starts with one entry on purpose: there is no sound card, so the list ends up empty only if
  // ListCards replaces what the vector held.
  std::vector<SoundCard> cards{SoundCard{}};
  ASSERT_TRUE(client_->ListCards(cards).ok());
  EXPECT_TRUE(cards.empty());

  SoundDevice other = Sink("k2v_other");
  EXPECT_EQ(other.index, sinks[1].index);
  EXPECT_EQ(other.description, "K2vOther");
  SoundDevice mic;
  ASSERT_TRUE(client_->GetSource("k2v_mic", mic).ok());
  EXPECT_EQ(mic.description, "K2vMic");

  // The empty name follows the server's default, also after it changes.
  for (const std::string sink : {"k2v_sink", "k2v_other"}) {
    // The default changes behind client_'s back, through pactl, so a default remembered from an
    // earlier lookup would fail here.
    Pactl({"set-default-sink", sink});
    EXPECT_EQ(Sink("").name, sink);
  }
  for (const std::string source : {"k2v_mic", "k2v_other.monitor"}) {
    Pactl({"set-default-source", source});
    SoundDevice found;
    ASSERT_TRUE(client_->GetSource("", found).ok());
    EXPECT_EQ(found.name, source);
  }
}

// Each request names something the server does not have, and must come back as a failed status
// with the server's own reason. The table holds functions, so each request runs only when the loop
// reaches it.
TEST_F(PulseClientTest, RefusalsCarryTheServerError) {
  const uint32_t sink = Sink("k2v_sink").index;
  SoundDevice mic;
  ASSERT_TRUE(client_->GetSource("k2v_mic", mic).ok());
  SoundDevice device;
  struct Case {
    const char* what;
    std::function<SoundStatus()> request;
    std::string error;  // empty: any server error
  } cases[] = {
      {"unknown sink", [&] { return client_->GetSink("no_such_sink", device); }, "No such entity"},
      {"unknown source", [&] { return client_->GetSource("no_such_source", device); }, "No such entity"},
      {"sink port", [&] { return client_->SetSinkPort(sink, "speaker"); }, ""},
      {"source port", [&] { return client_->SetSourcePort(mic.index, "mic"); }, ""},
      {"card profile", [&] { return client_->SetCardProfile(4242, "off"); }, "No such entity"},
      {"playback on an unknown sink",
       [&] {
         SoundStatus status;
         auto stream = client_->CreatePlaybackStream(
             {.buffer_bytes = kBufferBytes, .device_index = 4242}, [](std::span<int16_t>) {}, status);
         EXPECT_FALSE(stream);
         return status;
       },
       "No such entity"},
      {"moving a stream to an unknown sink",
       [&] {
         auto stream = Playback(*client_, sink, [](std::span<int16_t>) {});
         return stream ? stream->Move("no_such_sink") : SoundStatus{};
       },
       "No such entity"},
  };
  for (const auto& c : cases) {
    SoundStatus status = c.request();
    EXPECT_FALSE(status.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(status.error, c.error) << c.what;
    }
    // Also covers the port cases, whose exact text is left open: whatever the server said, a
    // specific reason has to get through.
    EXPECT_NE(status.error, "unknown error") << c.what;
  }
  // The connection survives its refusals.
  std::vector<SoundDevice> sinks;
  EXPECT_TRUE(client_->ListSinks(sinks).ok());
}

TEST_F(PulseClientTest, ClientAndStreamPropertiesReachTheServer) {
  auto client = Connect("k2v props");
  ASSERT_TRUE(client);
  const uint32_t other = Sink("k2v_other").index;
  Tone tone;
  Recorder recorder;
  auto playback = Playback(*client, other, tone.Callback());
  auto record = Record(*client, recorder.Callback());
  ASSERT_TRUE(playback && record);

  // Taken after both streams exist, since a listing is a snapshot.
  const std::string clients = Pactl({"list", "clients"});
  EXPECT_NE(clients.find("application.name = \"k2v props\""), std::string::npos) << clients;
  EXPECT_NE(clients.find("media.name = \"k2v audio\""), std::string::npos) << clients;
  EXPECT_NE(clients.find("application.icon_name = \"audio-x-generic\""), std::string::npos) << clients;

  const struct {
    std::string listing;
    std::string header;
    std::string device;
  } streams[] = {
      {Pactl({"list", "sink-inputs"}), "Sink Input #" + std::to_string(playback->Index()),
       "Sink: " + std::to_string(other)},
      {Pactl({"list", "source-outputs"}), "Source Output #" + std::to_string(record->Index()), ""},
  };
  for (const auto& s : streams) {
    // Narrows the search to the one stream's section, so that a property of some other stream
    // cannot satisfy the checks below.
    const std::string section = k2v::testing::PactlSection(s.listing, s.header);
    ASSERT_FALSE(section.empty()) << s.header << " not in\n" << s.listing;
    for (const std::string& expected :
         {std::string("media.role = \"voip\""), std::string("media.name = \"k2v\""),
          std::string("s16le 1ch 8000Hz"), std::string("Corked: yes"), std::string("Channel Map: mono"),
          s.device})
      EXPECT_NE(section.find(expected), std::string::npos) << expected << " not in\n" << section;
  }
}

TEST_F(PulseClientTest, ToneReachesTheCaptureAndDeleteStopsCallbacks) {
  const SoundDevice sink = Sink("k2v_sink");
  Pactl({"set-default-source", "k2v_sink.monitor"});  // the capture takes the default source
  auto capture_client = Connect("k2v tx");
  ASSERT_TRUE(capture_client);
  Tone tone;
  // While Prime's fill runs on this thread, a request from another thread
  // must still be served.
  std::atomic<std::thread::id> priming;
  std::atomic<bool> served{false}, served_while_priming{false};
  std::thread other;
  tone.probe = [&] {
    // Acts only on the thread that is inside Prime, and only once. The thread check comes first,
    // so the client's thread never touches `other`, which is not synchronised.
    if (priming.load() != std::this_thread::get_id() || other.joinable()) return;
    other = std::thread([&] {
      std::vector<SoundDevice> sinks;
      served = client_->ListSinks(sinks).ok();
    });
    // The limit turns a deadlock into a failure: if Prime kept the client locked during the fill,
    // `served` would stay false, the wait would end after 10 s, and the other thread could then
    // finish and be joined.
    served_while_priming = WaitUntil([&] { return served.load(); }, 10s);
  };
  Recorder recorder;
  auto playback = Playback(*client_, sink.index, tone.Callback());
  auto record = Record(*capture_client, recorder.Callback());
  ASSERT_TRUE(playback && record);

  // Prime fills one buffer of the server's target length on this thread,
  // without blocking the client meanwhile (the engine's callback may sleep).
  ASSERT_TRUE(playback->Flush().ok());
  // Counts by thread because the client's own thread may be filling as well; the total would not
  // tell what Prime did.
  auto on_this_thread = [&] {
    std::lock_guard lock(tone.mutex);
    return std::count_if(tone.fills.begin(), tone.fills.end(),
                         [](const auto& fill) { return fill.first == std::this_thread::get_id(); });
  };
  priming = std::this_thread::get_id();
  EXPECT_TRUE(playback->Prime().ok());
  priming = std::thread::id();
  if (other.joinable()) other.join();
  EXPECT_EQ(on_this_thread(), 1);
  EXPECT_TRUE(served_while_priming) << "a request from another thread waited for Prime's fill";
  {
    std::lock_guard lock(tone.mutex);
    for (const auto& fill : tone.fills) {
      if (fill.first == std::this_thread::get_id()) {
        EXPECT_GT(fill.second, 0u);
      }
    }
  }

  ASSERT_TRUE(record->Flush().ok());
  // The capture is started first, so it is already listening when the tone begins.
  ASSERT_TRUE(record->Cork(false).ok());
  ASSERT_TRUE(playback->Cork(false).ok());
  // With 10 loud samples in 16, 2000 of them take about 3200 samples of tone, or 400 ms. That is
  // four times the 100 ms buffer asked for, so priming alone does not get there and the server's
  // later requests must be served too.
  EXPECT_TRUE(WaitUntil([&] { return recorder.loud > 2000; }, kWait)) << "loud samples: " << recorder.loud;
  {
    std::lock_guard lock(tone.mutex);
    EXPECT_NE(tone.fills.back().first, std::this_thread::get_id()) << "requests come on the client's thread";
  }

  // Cork and uncork again: the streams go on.
  ASSERT_TRUE(record->Cork(true).ok());
  ASSERT_TRUE(record->Cork(false).ok());
  const int heard = recorder.calls;
  EXPECT_TRUE(WaitUntil([&] { return recorder.calls > heard; }, kWait));

  ASSERT_TRUE(playback->Delete().ok());
  ASSERT_TRUE(record->Delete().ok());
  // Read after both deletions have returned. The pause that follows is three buffers long, so a
  // stream still running would show up as a changed count.
  const int fills = tone.calls, captures = recorder.calls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tone.calls, fills);
  EXPECT_EQ(recorder.calls, captures);
  EXPECT_EQ(Trim(Pactl({"list", "short", "sink-inputs"})), "");
  EXPECT_EQ(Trim(Pactl({"list", "short", "source-outputs"})), "");

  // A deleted stream refuses everything.
  for (auto* stream : {playback.get(), record.get()}) {
    EXPECT_FALSE(stream->Cork(false).ok());
    EXPECT_FALSE(stream->Flush().ok());
    EXPECT_FALSE(stream->Delete().ok());
  }
  // Prime calls the fill on this thread, so a refusal must come before the fill; the unchanged
  // count below shows that it did.
  EXPECT_FALSE(playback->Prime().ok());
  EXPECT_EQ(tone.calls, fills);
}

TEST_F(PulseClientTest, SuspendingTheSinkIsReportedOnStandardError) {
  TempDir dir;
  const std::string path = dir / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Checked before standard error is redirected, so failing here leaves it as it was.
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  // Reads the whole file afresh on each poll, as the message may arrive at any time and other
  // output may surround it.
  auto read_back = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  auto playback = Playback(*client_, Sink("k2v_other").index, [](std::span<int16_t>) {});
  std::string line;
  bool suspended = false, resumed = false;
  // No ASSERT may stand between here and the restoring of standard error: it would return early
  // and leave the rest of the run writing to the file. Results are kept in variables and checked
  // afterwards.
  if (playback) {
    const std::string prefix =
        "PulseHandler - playback stream suspended - stream index: " + std::to_string(playback->Index());
    Pactl({"suspend-sink", "k2v_other", "1"});
    suspended = WaitUntil(
        [&] { return read_back().find(prefix + ", suspended: true\n") != std::string::npos; }, kWait);
    Pactl({"suspend-sink", "k2v_other", "0"});
    resumed = WaitUntil(
        [&] { return read_back().find(prefix + ", suspended: false\n") != std::string::npos; }, kWait);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_TRUE(playback);
  EXPECT_TRUE(suspended) << read_back();
  EXPECT_TRUE(resumed) << read_back();
}

TEST_F(PulseClientTest, CallbacksMayUseTheirOwnStreamWithoutDeadlock) {
  Pactl({"set-default-source", "k2v_mic"});
  std::shared_ptr<SoundStream> stream;
  // Set only once `stream` has been assigned, so the callback does not read the pointer while this
  // thread is still writing it.
  std::atomic<bool> armed{false};
  std::atomic<int> calls{0};
  SoundStatus query, cork, removal;
  // Limits the callback to one round of requests and, being set last, publishes the three statuses
  // to the test thread, which reads them only after seeing it true.
  std::atomic<bool> done{false};
  stream = Record(*client_, [&](std::span<const int16_t>) {
    ++calls;
    if (!armed || done) return;
    // On the client's own thread: queries cannot wait and say so; changes
    // are issued without waiting.
    std::vector<SoundDevice> sinks;
    query = client_->ListSinks(sinks);
    cork = stream->Cork(false);
    removal = stream->Delete();
    done = true;
  });
  ASSERT_TRUE(stream);
  armed = true;
  ASSERT_TRUE(stream->Cork(false).ok());
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, kWait));
  EXPECT_FALSE(query.ok());
  EXPECT_TRUE(cork.ok()) << cork.error;
  EXPECT_TRUE(removal.ok()) << removal.error;
  const int seen = calls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, seen);
  EXPECT_FALSE(stream->Cork(true).ok());
  std::vector<SoundDevice> sinks;
  EXPECT_TRUE(client_->ListSinks(sinks).ok());
  // Polled, because a deletion issued from the callback does not wait for the server to carry it
  // out.
  EXPECT_TRUE(WaitUntil([&] { return Trim(Pactl({"list", "short", "source-outputs"})).empty(); }, kWait));
}

TEST_F(PulseClientTest, ConcurrentRequestsAreSerialised) {
  Tone tone;
  auto playback = Playback(*client_, StreamRequest::kDefaultDevice, tone.Callback());
  ASSERT_TRUE(playback);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<SoundDevice> devices;
        SoundDevice device;
        // The parity makes the threads disagree: at i = 0, threads 0 and 2 cork while 1 and 3
        // uncork. Each reply must still reach its own caller, and a round with a failure counts
        // once, as && stops at the first.
        const bool ok = client_->ListSinks(devices).ok() && client_->GetSource("", device).ok() &&
                        playback->Cork((i + t) % 2 == 0).ok() && playback->Flush().ok();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);

  // Deleting from several threads at once: one succeeds, the others are
  // told the stream is gone.
  std::atomic<int> deleted{0};
  threads.clear();
  // Delete's ok() adds 1 or 0, so the sum is the number of threads that were told they succeeded.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { deleted += playback->Delete().ok(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(Trim(Pactl({"list", "short", "sink-inputs"})), "");
}

TEST_F(PulseClientTest, ClosingTheClientEndsItsStreams) {
  auto client = Connect("k2v closing");
  ASSERT_TRUE(client);
  Pactl({"set-default-source", "k2v_sink.monitor"});
  Tone tone;
  Recorder recorder;
  auto playback = Playback(*client, StreamRequest::kDefaultDevice, tone.Callback());
  auto record = Record(*client, recorder.Callback());
  ASSERT_TRUE(playback && record);
  ASSERT_TRUE(playback->Cork(false).ok());
  ASSERT_TRUE(record->Cork(false).ok());
  // Makes sure both streams are really running, so that the silence after the close means
  // something.
  ASSERT_TRUE(WaitUntil([&] { return tone.calls > 1 && recorder.calls > 1; }, kWait));

  // Destroys the client while both stream handles are still held. Once this returns, no callback
  // may run.
  client.reset();
  const int fills = tone.calls, captures = recorder.calls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tone.calls, fills);
  EXPECT_EQ(recorder.calls, captures);
  // Polled, since the server may take a moment to drop the client after the connection closes.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Pactl({"list", "clients"}).find("k2v closing") == std::string::npos;
      },
      kWait));

  // The streams outlive their client and fail safely.
  for (auto* stream : {playback.get(), record.get()}) {
    EXPECT_FALSE(stream->Cork(true).ok());
    EXPECT_FALSE(stream->Flush().ok());
    EXPECT_FALSE(stream->Delete().ok());
  }
  EXPECT_FALSE(playback->Prime().ok());
  EXPECT_EQ(tone.calls, fills);
}

TEST_F(PulseClientTest, ServerDeathFailsRequestsWithoutHanging) {
  Tone tone;
  auto playback = Playback(*client_, StreamRequest::kDefaultDevice, tone.Callback());
  ASSERT_TRUE(playback);
  ASSERT_TRUE(playback->Cork(false).ok());

  // Requests already waiting for a server that then dies end with an error.
  ASSERT_TRUE(server_->process().Signal(SIGSTOP));
  SoundStatus pending_query, pending_cork;
  std::thread query([&] {
    std::vector<SoundDevice> sinks;
    pending_query = client_->ListSinks(sinks);
  });
  std::thread cork([&] { pending_cork = playback->Cork(true); });
  std::this_thread::sleep_for(200ms);  // lets both reach their wait (they fail either way)
  ASSERT_TRUE(server_->process().Signal(SIGKILL));
  // Returning from these joins is part of the test: a request that missed the lost connection
  // would hang here.
  query.join();
  cork.join();
  EXPECT_FALSE(pending_query.ok());
  EXPECT_FALSE(pending_cork.ok());
  // Waits until the process is gone, so that the requests below meet a dead server and not a dying
  // one.
  ASSERT_TRUE(server_->process().WaitExit(kWait));

  std::vector<SoundDevice> sinks;
  SoundDevice device;
  const SoundStatus listed = client_->ListSinks(sinks);
  EXPECT_FALSE(listed.ok());
  EXPECT_NE(listed.error, "unknown error");
  EXPECT_FALSE(client_->GetSink("", device).ok());
  EXPECT_FALSE(client_->SetSinkPort(0, "speaker").ok());
  EXPECT_FALSE(playback->Cork(true).ok());
  EXPECT_FALSE(playback->Prime().ok());
  EXPECT_FALSE(playback->Delete().ok());
  SoundStatus status;
  EXPECT_FALSE(client_->CreateRecordStream(
      {.buffer_bytes = kBufferBytes}, [](std::span<const int16_t>) {}, status));
  EXPECT_FALSE(status.ok());
  // Closing must also work with the server gone and while `playback` still refers to a stream of
  // this client.
  client_.reset();

  // Nobody listens on the socket any more.
  auto client = ConnectPulse("k2v late", status);
  EXPECT_FALSE(client);
  EXPECT_FALSE(status.ok());
}

// Uses no fixture, so no server is started; the socket path lies in a fresh temporary directory
// where nothing has created it.
TEST(PulseClientConnectTest, MissingServerFailsWithAnError) {
  TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "native")).c_str(), 1);
  SoundStatus status;
  auto client = ConnectPulse("k2v nowhere", status);
  EXPECT_FALSE(client);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.error, "unknown error");
}

}  // namespace
}  // namespace k2v::rtp_server
