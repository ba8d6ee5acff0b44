// Bus activation: with no k2v running, the first method call to its name
// makes the bus start the daemon from its service file, and the call is
// answered by it.
//
// By default the service file is written here with the build's daemon as
// Exec (through the emulator in a cross build). With
// K2V_ACTIVATION_SERVICE_DIR naming a directory of service files (such as
// an installed /usr/share/dbus-1/services), that directory is used as it
// is, so the installed file and the daemon it names are what is tested.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/bus.h"

namespace k2v::testing {
namespace {

constexpr const char* kName = "com.velmora.k2v";
constexpr const char* kSip = "com.velmora.k2v.sip_server";

// The program and arguments of the Exec line of the service file for
// `name` in `dir` (empty when there is none).
std::vector<std::string> ExecOf(const std::string& dir, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".service") continue;
    std::ifstream file(entry.path());
    std::string exec;
    bool ours = false;
    for (std::string line; std::getline(file, line);) {
      if (line == "Name=" + name) ours = true;
      if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    }
    if (!ours) continue;
    std::istringstream words(exec);
    std::vector<std::string> argv;
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
  }
  return {};
}

// `program` found in PATH as the shell would; the bus runs Exec's program
// without searching PATH, and the emulator of a cross build is named bare.
std::string InPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// The command line of process `pid`, one element per argument.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  for (std::string word; std::getline(file, word, '\0');) argv.push_back(word);
  return argv;
}

class BusActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* installed = std::getenv("K2V_ACTIVATION_SERVICE_DIR"); installed && *installed) {
      service_dir = installed;
    } else {
      service_dir = dir / "services";
      std::filesystem::create_directory(service_dir);
      std::string exec;
      std::vector<std::string> command = K2vCommand();
      command[0] = InPath(command[0]);
      for (const auto& word : command) {
        // The bus splits Exec like a shell; the build's paths need no quoting.
        ASSERT_EQ(word.find_first_of(" \t\"'\\"), std::string::npos) << word;
        exec += (exec.empty() ? "" : " ") + word;
      }
      std::ofstream(service_dir + "/com.velmora.k2v.service")
          << "[D-BUS Service]\nName=" << kName << "\nExec=" << exec << "\n";
    }
    expected_exec = ExecOf(service_dir, kName);
    ASSERT_FALSE(expected_exec.empty()) << "no service file for " << kName << " in " << service_dir;

    const std::string address = "unix:path=" + dir / "bus";
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>"
        << address
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << service_dir
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    std::string error;
    bus = StartService(
        {.argv = {"dbus-daemon", "--config-file=" + dir / "bus.conf", "--nofork", "--nopidfile", "--nosyslog",
                  "--print-address=1"},
         .env = {},
         .cwd = {},
         .name = "dbus-daemon"},
        [address](Process& process) { return process.WaitForLine(address + ",guid=", 0ms).has_value(); }, 10s,
        &error);
    ASSERT_TRUE(bus) << error;
    client = sdbus::createSessionBusConnectionWithAddress(address);
    signals = std::make_unique<SignalRecorder>(*client, kName);
    client->enterEventLoopAsync();
    bus_proxy = sdbus::createProxy(*client, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  }

  void TearDown() override {
    // A daemon the test could not stop must not outlive it: it belongs to
    // the bus, not to the harness.
    if (daemon_pid > 0 && ::kill(daemon_pid, 0) == 0) ::kill(daemon_pid, SIGKILL);
    if (client) client->leaveEventLoop();
    if (bus) {
      bus->Stop();
      // The activated daemon's output goes to the bus's standard error.
      for (const auto& line : bus->Lines()) {
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos) {
          ADD_FAILURE() << "k2v: " << line;
        }
        if (HasFailure()) std::cerr << "dbus-daemon: " << line << '\n';
      }
    }
  }

  bool NameHasOwner() {
    bool owned = false;
    bus_proxy->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(kName)
        .storeResultsTo(owned);
    return owned;
  }

  TempDir dir{"k2v-activation"};
  std::string service_dir;
  std::vector<std::string> expected_exec;
  std::unique_ptr<Process> bus;
  std::unique_ptr<sdbus::IConnection> client;
  std::unique_ptr<SignalRecorder> signals;
  std::unique_ptr<sdbus::IProxy> bus_proxy;
  pid_t daemon_pid = -1;
};

TEST_F(BusActivationTest, FirstCallStartsTheDaemonWhichAnswersAndExitsOnRequest) {
  ASSERT_FALSE(NameHasOwner()) << "a daemon owns the name before any call";

  auto proxy = sdbus::createProxy(*client, kName, "/");
  auto ping = proxy->createMethodCall(kSip, "Ping");
  // Generous: the bus waits for the daemon to take its name, which under
  // emulation takes seconds.
  sdbus::MethodReply reply = proxy->callMethod(ping, 60'000'000);
  bool success = false;
  reply >> success;
  EXPECT_TRUE(success);

  ASSERT_TRUE(NameHasOwner());
  uint32_t pid = 0;
  bus_proxy->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withArguments(kName)
      .storeResultsTo(pid);
  ASSERT_GT(pid, 0u);
  daemon_pid = static_cast<pid_t>(pid);
  // The owner runs what the service file names (under an emulator, the
  // daemon is its first argument): the bus started it, nobody else.
  std::vector<std::string> command = CommandLine(daemon_pid);
  EXPECT_EQ(command, expected_exec);
  EXPECT_TRUE(signals->WaitFor("ready", 20s)) << "the activated daemon sent no ready signal";

  // A second call goes to the same daemon; nothing is started again.
  auto again = proxy->createMethodCall(kSip, "Ping");
  proxy->callMethod(again, 10'000'000);
  uint32_t same = 0;
  bus_proxy->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withArguments(kName)
      .storeResultsTo(same);
  EXPECT_EQ(same, pid);

  auto exit = proxy->createMethodCall(kSip, "Exit");
  proxy->callMethod(exit, 10'000'000) >> success;
  EXPECT_TRUE(success);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(daemon_pid, 0) != 0; }, 20s)) << "k2v did not exit after Exit";
  EXPECT_FALSE(NameHasOwner());
}

}  // namespace
}  // namespace k2v::testing
