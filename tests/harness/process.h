// Test harness: helper processes (dbus-daemon, k2v, and later the sound
// server and SIP peers) started for one test and stopped by PID.
//
// Every helper's standard output and error are read line by line on a thread
// of the harness; tests wait for lines with time-outs. A helper dies with the
// test process (parent-death signal), so a crashed test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace k2v::testing {

using namespace std::chrono_literals;

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;           // argv[0] is the program (searched in PATH)
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::string cwd;                         // empty: the test's directory
    std::string name;                        // for messages; argv[0] when empty
  };

  // Starts the process; nullptr (with the reason in `error`) when it cannot.
  static std::unique_ptr<Process> Start(const Options& options, std::string* error = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  // Every line read so far from standard output and error, in arrival order.
  std::vector<std::string> Lines() const;
  // The first line at or after index `from` that contains `text`.
  std::optional<std::string> WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                         size_t from = 0);
  // Index of the next line to be read (to wait only for lines after now).
  size_t LineCount() const;

  bool Signal(int signal) const;
  // The exit status (or 128 + signal) once the process has ended; nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; waits for the end and the reader thread.
  void Stop(std::chrono::milliseconds grace = 5s);

 private:
  Process() = default;
  void ReadLines(int fd);
  bool Reap(bool block);

  std::string name_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool output_closed_ = false;
};

// Starts a helper and waits until it is ready: `ready` is polled until it
// returns true or `timeout` passes. On failure the helper is stopped and
// nullptr returned with the reason in `error` (a missing service fails the
// test; it is never a pass).
std::unique_ptr<Process> StartService(const Process::Options& options,
                                      const std::function<bool(Process&)>& ready,
                                      std::chrono::milliseconds timeout, std::string* error);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "k2v-test");
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Leaves the directory in place (the logs of a failed test).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// The number of threads of process `pid` (-1 when it cannot be read).
int ThreadCount(pid_t pid);

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// `text` as one argument for /bin/sh.
std::string ShellQuote(const std::string& text);

}  // namespace k2v::testing
