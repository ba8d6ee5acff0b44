// Test harness: a private dbus-daemon, a client that records signals, and
// the fixture that runs the built k2v daemon on that bus.
#pragma once

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

// A dbus-daemon of the test's own, on a socket in a temporary directory.
class PrivateBus {
 public:
  static std::unique_ptr<PrivateBus> Start(std::string* error);
  const std::string& address() const { return address_; }
  Process& process() { return *process_; }

 private:
  TempDir dir_{"k2v-bus"};
  std::string address_;
  std::unique_ptr<Process> process_;
};

// One received signal, its arguments decoded to text and their wire types.
struct ReceivedSignal {
  std::string interface;
  std::string member;
  std::string signature;          // e.g. "yybt"
  std::vector<std::string> args;  // booleans as true/false, numbers in decimal
  std::chrono::steady_clock::time_point at;
};

// Records every signal broadcast by `sender` (a bus name) on a connection.
class SignalRecorder {
 public:
  SignalRecorder(sdbus::IConnection& connection, const std::string& sender);
  std::optional<ReceivedSignal> WaitFor(const std::string& member, std::chrono::milliseconds timeout,
                                        size_t from = 0);
  std::vector<ReceivedSignal> All() const;
  size_t Count() const;

 private:
  void Record(sdbus::Message& message);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedSignal> signals_;
  sdbus::Slot slot_;
};

// A stand-in for the phone's dialer application on the bus at `address`: it
// owns the dialer's bus name and takes every activateWindow call, answering
// each `reply_after` later, or only when told (Answer) when that is nullopt.
// It also records the daemon's signals on the same connection: the bus keeps
// one sender's messages to one receiver in order, so a signal seen here
// after a window raise was sent shows that raise too.
class DialerStandIn {
 public:
  DialerStandIn(const std::string& address, std::optional<std::chrono::milliseconds> reply_after);
  ~DialerStandIn();
  DialerStandIn(const DialerStandIn&) = delete;
  DialerStandIn& operator=(const DialerStandIn&) = delete;

  // How many activateWindow calls arrived, and when.
  size_t Raised() const;
  std::vector<std::chrono::steady_clock::time_point> RaisedAt() const;
  // Answers call number `n` (from 0) now.
  void Answer(size_t n);

  std::unique_ptr<SignalRecorder> signals;

 private:
  struct Held {
    sdbus::Result<> result;
    std::chrono::steady_clock::time_point at;
    bool answered = false;
  };
  void AnswerLoop();

  std::optional<std::chrono::milliseconds> reply_after_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // A deque: adding a call never moves (and releases) the ones held, which
  // would take the bus library's lock under `mutex_`.
  std::deque<Held> held_;
  bool stop_ = false;
  std::thread answerer_;
};

// Runs `connection`'s event processing on the calling thread (no loop thread
// of its own) until `done` holds or `timeout` passes.
bool DriveUntil(sdbus::IConnection& connection, const std::function<bool()>& done,
                std::chrono::milliseconds timeout);

// Path of the k2v executable under test.
std::string K2vBinary();
// The command line that runs it: the emulator first in a cross build (its
// argv[0] as the daemon sees it is still K2vBinary()), then the binary.
std::vector<std::string> K2vCommand();
// Whether the daemon runs under an emulator (a cross build). Its resident
// memory then includes the emulator's cache of translated code, which grows
// with every path the guest takes for the first time.
bool UnderEmulator();
// Threads the emulator runs of its own beside the guest's (qemu-user keeps
// one), so that tests can bound the daemon's own threads; 0 in a native
// build. Measured once on an idle guest; -1 when that fails.
int EmulatorThreads();
// Whether the daemon is built with AddressSanitizer, whose red zones and
// quarantine make every allocation cost several times its size.
bool UnderAddressSanitizer();
// Threads a sanitizer runtime adds to the daemon: ThreadSanitizer starts a
// background thread of its own in every process; 0 in other builds.
int SanitizerThreads();

// Runs k2v on a private bus for one test and talks to it as the dialer would.
class K2vFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the bus (once per test) and the client connection on it.
  void StartBus();
  // Starts k2v with `arguments`; waits for its "ready" signal when asked.
  std::unique_ptr<Process> LaunchK2v(const std::vector<std::string>& arguments = {}, bool wait_ready = true);
  // Starts the daemon of this test (`k2v`) and a proxy to it.
  void StartDaemon(const std::vector<std::string>& arguments = {});

  // Calls a method of the SIP or media interface and returns the reply.
  sdbus::MethodReply Call(const std::string& interface, const std::string& method,
                          const std::function<void(sdbus::MethodCall&)>& fill = {});

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<sdbus::IConnection> client;
  std::unique_ptr<SignalRecorder> signals;
  std::unique_ptr<Process> k2v;
  std::unique_ptr<sdbus::IProxy> proxy;
  // Peers (kamailio, ...) whose last lines a failed test shows beside the
  // daemon's; they must outlive TearDown.
  std::vector<const Process*> reported;
  // The network namespace the daemon runs in (empty: the test's own).
  std::string k2v_netns;
  TempDir dir{"k2v-fixture"};
};

}  // namespace k2v::testing
