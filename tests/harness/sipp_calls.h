// Test harness: SIPp runs for call scenarios. Each run gets a directory of
// its own (SIPp writes its traces into the working directory) and its own
// signalling and media ports, so runs of several tests never meet.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

// What a finished run left behind.
struct SippResult {
  int exit_code = -1;    // 0: every call passed; -1: SIPp did not end in time
  std::string messages;  // -trace_msg log: every message sent and received
  std::string errors;    // -trace_err log: why calls failed
  std::string screen;    // -trace_screen log: the final screens with message counts
  std::vector<std::string> output;

  // The SIP messages SIPp received (responses and requests), in order.
  std::vector<std::string> Received() const;
  // The SIP messages SIPp sent, in order.
  std::vector<std::string> Sent() const;
  // Everything worth showing when a run failed.
  std::string Describe() const;
};

class SippCalls {
 public:
  struct Options {
    std::string scenario;      // a file of tests/data/sipp/incoming, or "<folder>/<file>" of tests/data/sipp
    uint16_t remote_port = 0;  // the daemon's SIP port; 0 for a UAS waiting for it
    std::string service = "alice";
    std::vector<std::string> args;  // more options: -m, -r, -d, -set ...
    bool trace_messages = true;     // off for floods: the log would be large
    // Files written into the run's directory first (name, content): the
    // audio a scenario streams, say.
    std::vector<std::pair<std::string, std::string>> files;
    std::string media_address = "127.0.0.1";  // SIPp's RTP address
    // SIPp's own SIP address: another loopback address than the daemon's
    // servers' (127.0.0.2) is another host to the daemon.
    std::string address = "127.0.0.1";
    // Where the calls go (with `remote_port`): the daemon, or a proxy.
    std::string remote_address = "127.0.0.1";
    uint16_t port = 0;  // SIPp's SIP port; 0: a free one
    // The network namespace SIPp runs in (empty: the test's own).
    std::string netns;
  };

  static std::unique_ptr<SippCalls> Start(const Options& options, std::string* error = nullptr);

  // The port SIPp receives SIP messages on.
  uint16_t port() const { return port_; }
  // True once SIPp has ended (waits up to `timeout` for it).
  bool Ended(std::chrono::milliseconds timeout) { return process_->WaitExit(timeout).has_value(); }
  // Asks SIPp to take no new calls and to end once the current ones have
  // (SIGUSR1): how a run without -m ends.
  void Quit() { process_->Signal(SIGUSR1); }
  // The -trace_msg log as far as SIPp has written it: a test waits on it
  // for a step of the scenario (SIPp writes each message as it goes).
  std::string Traced() const { return ReadTrace("messages"); }
  // Waits for SIPp's end and collects its traces.
  SippResult Finish(std::chrono::milliseconds timeout);

 private:
  SippCalls() = default;
  std::string ReadTrace(const std::string& suffix) const;

  TempDir dir_{"k2v-sipp"};
  std::string scenario_name_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace k2v::testing
