// The k2v process as a whole: command line, PID file, signals and start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/bus.h"

namespace k2v::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using ProcessTest = K2vFixture;

TEST_F(ProcessTest, UsageErrorsExitOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--pid-file"}, "flag needs an argument: -pid-file"},
      {{"-help"}, "Usage: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = K2vCommand();
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto process =
        Process::Start({.argv = argv, .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->WaitExit(20s), 1) << c.arguments[0];
    auto lines = process->Lines();
    ASSERT_GE(lines.size(), 3u) << c.arguments[0];
    EXPECT_EQ(lines[0].rfind(c.first_line, 0), 0u) << lines[0];
    EXPECT_TRUE(process->WaitForLine("Usage: " + K2vBinary() + " <parameters>", 0s)) << c.arguments[0];
    EXPECT_TRUE(process->WaitForLine("Save Process-ID to file", 0s)) << c.arguments[0];
  }
}

TEST_F(ProcessTest, UnwritablePidFileExitsBeforeTakingTheName) {
  StartBus();
  std::string path = dir / "missing/k2v.pid";
  auto process = LaunchK2v({"-pid-file", path}, /*wait_ready=*/false);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->WaitExit(20s), 1);
  EXPECT_TRUE(process->WaitForLine("FATAL k2v error creating PID file: error creating PID file: open " +
                                       path + ": No such file or directory",
                                   0s));
  EXPECT_EQ(signals->Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ProcessTest, PidFileIsWrittenTruncatedAndKept) {
  std::string path = dir / "k2v.pid";
  std::ofstream(path) << "123456789012345678901234567890\n";
  StartDaemon({"--pid-file=" + path});
  EXPECT_EQ(ReadFile(path), std::to_string(k2v->pid()));
  EXPECT_TRUE(k2v->WaitForLine("DEBUG k2v created PID file: " + path, 10s));

  ASSERT_TRUE(k2v->Signal(SIGTERM));
  EXPECT_EQ(k2v->WaitExit(20s), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ProcessTest, NoPidFileWithoutTheOption) {
  StartDaemon();
  for (const auto& line : k2v->Lines()) EXPECT_EQ(line.find("PID file"), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ProcessTest, SecondInstanceExitsAndFirstKeepsTheName) {
  std::string path = dir / "k2v.pid";
  StartDaemon({"-pid-file", path});
  auto second = LaunchK2v({"-pid-file", path}, /*wait_ready=*/false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->WaitExit(20s), 1);
  EXPECT_TRUE(second->WaitForLine("ERROR [SIPServer-1] DbusOpen - dbus name already taken", 0s));
  EXPECT_TRUE(second->WaitForLine("FATAL k2v could not open Dbus: session bus", 0s));
  // The second instance overwrote the PID file before it failed.
  EXPECT_EQ(ReadFile(path), std::to_string(second->pid()));

  bool alive = false;
  Call("com.velmora.k2v.sip_server", "Ping") >> alive;
  EXPECT_TRUE(alive);
}

TEST_F(ProcessTest, SignalsHangupIsLoggedTerminationEndsWithZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    StartDaemon();
    size_t mark = k2v->LineCount();
    ASSERT_TRUE(k2v->Signal(SIGHUP));
    EXPECT_TRUE(k2v->WaitForLine("INFO k2v SIGNAL - received hangup signal: Hangup", 10s, mark));
    bool alive = false;
    Call("com.velmora.k2v.sip_server", "Ping") >> alive;
    EXPECT_TRUE(alive);

    ASSERT_TRUE(k2v->Signal(signal));
    EXPECT_EQ(k2v->WaitExit(20s), 0);
    auto lines = k2v->Lines();
    auto received = std::string("INFO k2v SIGNAL - received signal: ") + strsignal(signal);
    auto at = std::find(lines.begin(), lines.end(), received);
    ASSERT_NE(at, lines.end());
    EXPECT_NE(std::find(at, lines.end(), "DEBUG k2v ended"), lines.end());
    k2v.reset();
  }
}

TEST_F(ProcessTest, ReadyComesAtLeast500msAfterTheName) {
  StartBus();
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> acquired;
  auto slot = client->addMatch(
      "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='com.velmora.k2v'",
      [&](sdbus::Message& message) {
        std::string name, old_owner, new_owner;
        message >> name >> old_owner >> new_owner;
        std::lock_guard lock(mutex);
        if (!new_owner.empty() && !acquired) acquired = std::chrono::steady_clock::now();
      });
  k2v = LaunchK2v();
  ASSERT_TRUE(k2v);
  auto ready = signals->WaitFor("ready", 0s);
  ASSERT_TRUE(ready);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(acquired);
  EXPECT_GE(ready->at - *acquired, std::chrono::milliseconds(500));
  // The signal can overtake the line on its way through the log pipe.
  EXPECT_TRUE(k2v->WaitForLine("DEBUG k2v process ready", 10s));
}

TEST_F(ProcessTest, ExitMethodEndsTheProcessWithZero) {
  StartDaemon();
  bool replied = false;
  Call("com.velmora.k2v.sip_server", "Exit") >> replied;
  EXPECT_TRUE(replied);
  EXPECT_EQ(k2v->WaitExit(20s), 0);
  EXPECT_TRUE(k2v->WaitForLine("DEBUG [SIPServer-1] SendTerm -result: <nil>", 0s));
  EXPECT_TRUE(k2v->WaitForLine("INFO k2v SIGNAL - received signal: Terminated", 0s));
  EXPECT_TRUE(k2v->WaitForLine("DEBUG [SIPServer-1] DbusClose - closing dbus interface", 0s));
}

}  // namespace
}  // namespace k2v::testing
