// Reading PulseAudio's stored VoIP volume over its own D-Bus interface,
// against a real dbus-daemon and a real PulseAudio with its D-Bus protocol
// and stream-restore modules; and the start-up of the built daemon with and
// without them.
#include "sip_server/dbus_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <utility>

#include "sip_server/sip_server.h"
#include "tests/harness/bus.h"
#include "tests/harness/pulse.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::sip_server {
namespace {

using namespace std::chrono_literals;
using k2v::testing::PrivateBus;
using k2v::testing::PulseServer;
using k2v::testing::TempDir;
using CaptureWriter = xlog::testing::CaptureWriter;
using Volume = std::vector<std::pair<uint32_t, uint32_t>>;  // (channel position, volume)

// PulseAudio's private server address, asked on the session bus by the test
// itself (not by the code under test); empty while the lookup is not there.
std::string LookupPulseAddress(const std::string& bus_address) {
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus_address);
    auto proxy = sdbus::createProxy(*connection, kPulseLookupName, kPulseLookupPath);
    return proxy->getProperty("Address").onInterface(kPulseLookupInterface).get<std::string>();
  } catch (const sdbus::Error&) {
    return {};
  }
}

// Stores (or replaces) a stream-restore entry over a peer connection of the
// test's own; the error text, empty on success.
std::string SeedEntry(const std::string& pulse_address, const std::string& name, const Volume& volume) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusConnection bus(raw);
  if (r >= 0) r = sd_bus_set_address(raw, pulse_address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 0);
  if (r >= 0) r = sd_bus_start(raw);
  sd_bus_message* call = nullptr;
  if (r >= 0)
    r = sd_bus_message_new_method_call(raw, &call, nullptr, kStreamRestorePath, kStreamRestoreInterface,
                                       "AddEntry");
  if (r >= 0) r = sd_bus_message_append(call, "ss", name.c_str(), "");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(uu)");
  for (auto [position, level] : volume) {
    if (r >= 0) r = sd_bus_message_append(call, "(uu)", position, level);
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_append(call, "bb", 0, 1);  // not muted, apply now
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(raw, call, 20'000'000, &error, &reply);
  std::string text;
  if (r < 0) text = error.message ? error.message : std::error_code(-r, std::generic_category()).message();
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return text;
}

// The client and the SIP server it belongs to, both logging into `log`.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = SIPServer::New(1);
    server->log = xlog::Xlog(log);
    server->log.SetPrefix("[SIPServer-%d] ", 1);
  }
  std::unique_ptr<DBusClient> NewClient() {
    auto client = DBusClient::New(*server);
    if (client) {
      client->log = xlog::Xlog(log);
      client->log.SetPrefix("[DbusClient-%d] ", 4);
    }
    return client;
  }
  // The first captured line containing `text` ("" when none).
  std::string Line(const std::string& text) {
    std::lock_guard lock(log->mutex);
    for (const auto& line : log->lines) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  std::unique_ptr<SIPServer> server;
};

// One bus and one PulseAudio for the whole suite; each case uses entries of
// its own.
class PulseVolumeTest : public ClientTest {
 protected:
  static void SetUpTestSuite() {
    bus = PrivateBus::Start(&setup_error);
    if (!bus) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    pulse = PulseServer::Start({.modules = {}, .bus_address = bus->address()}, &setup_error);
    if (!pulse) return;
    // The lookup object appears on the session bus while PulseAudio starts.
    if (!k2v::testing::WaitUntil([] { return !(pulse_address = LookupPulseAddress(bus->address())).empty(); },
                                 20s)) {
      setup_error = "PulseAudio published no server address on the bus";
    }
  }
  static void TearDownTestSuite() {
    pulse.reset();
    bus.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(bus && pulse && !pulse_address.empty()) << setup_error;
    ClientTest::SetUp();
  }
  // A client connected the way the start-up connects it.
  std::unique_ptr<DBusClient> ConnectedClient() {
    auto client = NewClient();
    if (!client) return nullptr;
    std::string address = client->PulseServerAddress();
    EXPECT_EQ(address, pulse_address);
    EXPECT_TRUE(client->PulseConnect(address));
    return client;
  }

  static inline std::unique_ptr<PrivateBus> bus;
  static inline std::unique_ptr<PulseServer> pulse;
  static inline std::string pulse_address;
  static inline std::string setup_error;
};

TEST_F(PulseVolumeTest, ReadsChannelPositionZeroOfTheStoredEntry) {
  struct Case {
    std::string entry;
    Volume stored;  // nothing stored when empty
    uint32_t expected;
    std::string line;
  } cases[] = {
      {kVoipRestoreEntry,
       {{0, 65536}},
       65536,
       "INFO [DbusClient-4] PulseGetChannelVolume - channel_volume: 65536"},
      {"sink-input-by-media-role:k2v-quiet",
       {{0, 21000}},
       21000,
       "INFO [DbusClient-4] PulseGetChannelVolume - channel_volume: 21000"},
      // A stereo entry has no mono position.
      {"sink-input-by-media-role:k2v-stereo",
       {{1, 30000}, {2, 40000}},
       0,
       "ERROR [DbusClient-4] PulseGetChannelVolume - no channel volume found"},
      // The database answers an unknown name with an error reply.
      {"sink-input-by-media-role:k2v-unknown",
       {},
       0,
       "ERROR [DbusClient-4] PulseGetChannelVolume - call error: "},
  };
  auto client = ConnectedClient();
  ASSERT_TRUE(client);
  EXPECT_NE(Line("DEBUG [DbusClient-4] PulseServerAddress - address: " + pulse_address), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    if (!c.stored.empty()) {
      ASSERT_EQ(SeedEntry(pulse_address, c.entry, c.stored), "");
    }
    log->lines.clear();
    EXPECT_EQ(client->PulseGetChannelVolume(c.entry), c.expected);
    ASSERT_EQ(log->lines.size(), 1u) << ::testing::PrintToString(log->lines);
    EXPECT_EQ(log->lines[0].rfind(c.line, 0), 0u) << log->lines[0];
  }
  // The error reply is shown with its D-Bus error name.
  EXPECT_NE(log->lines[0].find("org."), std::string::npos) << log->lines[0];
}

// Session buses without PulseAudio's lookup object, or with a foreign one.
class NoPulseTest : public ClientTest {
 protected:
  void SetUp() override {
    std::string error;
    bus = PrivateBus::Start(&error);
    ASSERT_TRUE(bus) << error;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ClientTest::SetUp();
  }
  std::unique_ptr<PrivateBus> bus;
};

TEST_F(NoPulseTest, WithoutTheModuleTheAddressIsEmptyAndConnectingFails) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->PulseServerAddress(), "");
  EXPECT_NE(
      Line("ERROR [DbusClient-4] PulseServerAddress - call error: org.freedesktop.DBus.Error.ServiceUnknown"),
      "");
  EXPECT_FALSE(client->PulseConnect(""));
  EXPECT_NE(Line("ERROR [DbusClient-4] PulseConnect - error connecting to address: , error: "), "");
  EXPECT_FALSE(client->pulse_bus);
  // Asked anyway, the query fails without touching a connection.
  EXPECT_EQ(client->PulseGetChannelVolume(kVoipRestoreEntry), 0u);
}

TEST_F(NoPulseTest, AnAddressThatIsNoTextIsLoggedWithItsType) {
  auto connection = sdbus::createSessionBusConnectionWithAddress(bus->address());
  connection->requestName(kPulseLookupName);
  auto lookup = sdbus::createObject(*connection, kPulseLookupPath);
  lookup->registerProperty("Address").onInterface(kPulseLookupInterface).withGetter([] {
    return uint32_t{42};
  });
  lookup->finishRegistration();
  connection->enterEventLoopAsync();

  auto client = NewClient();
  ASSERT_TRUE(client);
  std::string address = client->PulseServerAddress();
  connection->leaveEventLoop();
  EXPECT_EQ(address, "");
  EXPECT_NE(Line("ERROR [DbusClient-4] GetVariantString - not a string: u 42"), "");
  EXPECT_FALSE(client->PulseConnect(address));
  EXPECT_NE(Line("PulseConnect - error connecting to address: , error: "), "");
}

TEST_F(NoPulseTest, AnUnreachableSessionBusGivesNoClient) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(client->PulseServerAddress(), "");
  EXPECT_NE(Line("ERROR [DbusClient-4] PulseServerAddress - bus error: No such file or directory"), "");
  EXPECT_FALSE(NewClient());
  EXPECT_NE(Line("ERROR [SIPServer-1] DbusOpen - could not open session bus: No such file or directory"), "");
}

// A server that accepts connections but never answers: the authentication
// gives up after the client's own time-out instead of sd-bus's 90 s.
TEST_F(NoPulseTest, AServerThatNeverAnswersEndsInAnAuthenticationError) {
  TempDir dir("k2v-silent");
  std::string path = dir / "socket";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto client = NewClient();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->PulseConnect("unix:path=" + path));
  EXPECT_NE(Line("ERROR [DbusClient-4] PulseConnect - error authenticating to address: unix:path=" + path +
                 ", error: Connection timed out"),
            "");
  EXPECT_FALSE(client->pulse_bus);
  ::close(listener);
}

// The built daemon reads the volume during its start-up and is ready either way.
class StartupTest : public k2v::testing::K2vFixture {};

TEST_F(StartupTest, LogsTheStoredVoipVolumeAndIsReady) {
  StartBus();
  std::string error;
  auto pulse = PulseServer::Start({.modules = {}, .bus_address = bus->address()}, &error);
  ASSERT_TRUE(pulse) << error;
  pulse->Export();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  std::string pulse_address;
  ASSERT_TRUE(k2v::testing::WaitUntil(
      [&] { return !(pulse_address = LookupPulseAddress(bus->address())).empty(); }, 20s));
  ASSERT_EQ(SeedEntry(pulse_address, kVoipRestoreEntry, {{0, 40000}}), "");

  StartDaemon();  // waits for `ready`
  EXPECT_TRUE(k2v->WaitForLine("[DbusClient-4] PulseGetChannelVolume - channel_volume: 40000", 20s));
  ASSERT_TRUE(k2v->WaitForLine("k2v process ready", 20s));
  for (const auto& line : k2v->Lines())
    EXPECT_EQ(line.find("ERROR [DbusClient-4]"), std::string::npos) << line;
}

TEST_F(StartupTest, IsReadyWithoutPulseAudio) {
  unsetenv("PULSE_SERVER");
  StartDaemon();  // waits for `ready`
  EXPECT_TRUE(k2v->WaitForLine("[DbusClient-4] PulseServerAddress - call error: ", 20s));
  EXPECT_TRUE(k2v->WaitForLine("[DbusClient-4] PulseConnect - error connecting to address: , error: ", 20s));
  ASSERT_TRUE(k2v->WaitForLine("k2v process ready", 20s));
  EXPECT_FALSE(k2v->WaitForLine("PulseGetChannelVolume", 0ms));
}

}  // namespace
}  // namespace k2v::sip_server
