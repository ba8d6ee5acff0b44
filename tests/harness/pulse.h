// Test harness: a PulseAudio server of the test's own, with null sinks and
// sources and no sound card, as the daemon meets it on a phone without one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

// The block of a `pactl list <what>` listing that starts with `header`
// ("Sink Input #3"), up to the next unindented line; empty when absent.
std::string PactlSection(const std::string& listing, const std::string& header);

class PulseServer {
 public:
  struct Options {
    // Extra "-L" module lines after the native protocol (for example more
    // null sinks). Empty: one 8000 Hz mono null sink "k2v_sink" (the
    // default sink, so its monitor is the default source) and one null
    // source "k2v_mic".
    std::vector<std::string> modules;
    // Session bus for module-dbus-protocol and module-stream-restore; empty
    // leaves both out.
    std::string bus_address;
  };

  // Starts the server and waits until a client can connect to it.
  static std::unique_ptr<PulseServer> Start(const Options& options, std::string* error);
  // Stops the server; its state (stream-restore database) goes with it.
  ~PulseServer();

  // "unix:<dir>/native": what clients need in PULSE_SERVER.
  const std::string& server() const { return server_; }
  // Sets PULSE_SERVER in this process, so that libpulse clients of the test
  // and daemons it starts use this server.
  void Export() const;
  Process& process() { return *process_; }
  // Runs pactl against this server; its standard output, nullopt on failure.
  std::optional<std::string> Pactl(const std::vector<std::string>& arguments) const;
  // pacat on this server: plays `file` into `device`, or with `record`
  // writes what `device` carries into `file`; raw 8000 Hz mono s16le.
  std::unique_ptr<Process> Pacat(bool record, const std::string& device, const std::string& file,
                                 std::string* error) const;

 private:
  PulseServer() = default;
  TempDir dir_{"k2v-pulse"};
  std::string server_;
  std::unique_ptr<Process> process_;
};

// Writes `seconds` of a sine tone of `hz` as raw 8000 Hz mono s16le.
bool WriteToneFile(const std::string& path, double hz, int seconds);

}  // namespace k2v::testing
