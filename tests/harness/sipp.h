// Test harness: SIPp as the far side of a call, playing one scenario of
// tests/data/sipp and checking what the phone sends with the scenario's own
// assertions (its exit status says whether they all held).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

// SIPp as the called side (UAS) of one call on 127.0.0.1, on a SIP port and
// a media port of its own. Stopped by PID when destroyed.
class SippServer {
 public:
  struct Options {
    std::string scenario;                          // a file name in tests/data/sipp
    std::map<std::string, std::string> variables;  // -set NAME VALUE
    std::vector<std::string> arguments;            // further options, e.g. {"-d", "2000"}
    std::chrono::seconds timeout = 30s;            // the run fails once this has passed
  };

  // Starts SIPp and waits until its SIP port is bound; nullptr (with the
  // reason in `error`) when it does not get there.
  static std::unique_ptr<SippServer> Start(const Options& options, std::string* error);
  ~SippServer();
  SippServer(const SippServer&) = delete;
  SippServer& operator=(const SippServer&) = delete;

  // Where the phone sends its INVITE.
  uint16_t port() const { return port_; }
  // SIPp's exit status once it has ended: 0 when the call went through the
  // whole scenario and every check held; nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) { return process_->WaitExit(timeout); }
  // SIPp's final screens, its error log and every message of the call, for
  // the message of a failed expectation.
  std::string Report() const;

 private:
  SippServer() = default;
  TempDir dir_{"k2v-sipp"};
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace k2v::testing
