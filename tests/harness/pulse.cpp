/*
 * Runs a separate PulseAudio server for a test, with its runtime, home and state directories and
 * its socket under one directory. Start assembles the command line and environment and hands them
 * to StartService, which polls `pactl info` until the server answers. Pactl and Pacat then reach
 * that same server through PULSE_SERVER. The free functions cut one entry out of a pactl listing
 * and write raw tones in the sample format that Pacat uses.
 */
#include "tests/harness/pulse.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace k2v::testing {

std::unique_ptr<PulseServer> PulseServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<PulseServer> server(new PulseServer());
  const std::string base = server->dir_.path();
  for (const char* sub : {"/run", "/home", "/state"}) std::filesystem::create_directories(base + sub);
  ::chmod((base + "/run").c_str(), 0700);
  // Must name the same path as the socket= argument below, and be set before the readiness poll,
  // which connects through it.
  server->server_ = "unix:" + base + "/native";
  // With -n the default script is skipped, so only the modules passed with -L load. Staying in the
  // foreground keeps the server the direct child that Process watches, and an idle time of -1
  // stops it from exiting without clients.
  std::vector<std::string> argv{"pulseaudio",
                                "-n",
                                "--daemonize=no",
                                "--use-pid-file=no",
                                "--exit-idle-time=-1",
                                "--system=no",
                                "--disallow-exit=no",
                                "--log-target=stderr",
                                "--log-level=notice",
                                "-L",
                                "module-native-protocol-unix auth-anonymous=1 socket=" + base + "/native"};
  std::vector<std::string> modules = options.modules;
  // Defaults apply only to an empty list; a single module from the caller replaces both devices.
  if (modules.empty()) {
    modules = {
        "module-null-sink sink_name=k2v_sink rate=8000 channels=1 "
        "sink_properties=device.description=K2vSink",
        "module-null-source source_name=k2v_mic rate=8000 channels=1 description=K2vMic"};
  }
  if (!options.bus_address.empty()) {
    modules.push_back("module-dbus-protocol");
    modules.push_back("module-stream-restore restore_device=false");
  }
  // Each module travels with its arguments as one argv element; no shell is involved, so nothing
  // is quoted.
  for (const auto& module : modules) {
    argv.push_back("-L");
    argv.push_back(module);
  }
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", base + "/run"},
                                         {"HOME", base + "/home"},
                                         {"XDG_CONFIG_HOME", base + "/home/.config"},
                                         {"PULSE_STATE_PATH", base + "/state"},
                                         {"PULSE_SERVER", server->server_}};
  if (!options.bus_address.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = options.bus_address;
  const PulseServer* self = server.get();
  server->process_ = StartService(
      {.argv = argv, .env = env, .cwd = base, .name = "pulseaudio"},
      [self](Process&) { return self->Pactl({"info"}).has_value(); }, 20s, error);
  if (!server->process_) return nullptr;
  return server;
}

PulseServer::~PulseServer() {
  // Runs before any member is destroyed, so the server has ended while its directory object still
  // exists. The pointer is null when the start failed.
  if (process_) process_->Stop();
}

// Changes the test's own environment, which Process::Start also copies into helpers started later.
void PulseServer::Export() const { ::setenv("PULSE_SERVER", server_.c_str(), 1); }

// An unindented line opens the section if it equals `header` exactly and closes it otherwise;
// indented and empty lines follow the current state. The result includes the header and is empty
// without a match.
std::string PactlSection(const std::string& listing, const std::string& header) {
  std::istringstream lines(listing);
  std::string line, section;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') inside = line == header;
    if (inside) section += line + "\n";
  }
  return section;
}

// Output counts only if pactl exits with 0, so an empty string means success with nothing printed,
// while nullopt means failure.
std::optional<std::string> PulseServer::Pactl(const std::vector<std::string>& arguments) const {
  std::string command = "PULSE_SERVER=" + ShellQuote(server_) + " pactl";
  for (const auto& argument : arguments) command += " " + ShellQuote(argument);
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer;
  size_t read;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), read);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// A relative `file` resolves against the server's directory, because that is the working directory
// of pacat.
std::unique_ptr<Process> PulseServer::Pacat(bool record, const std::string& device, const std::string& file,
                                            std::string* error) const {
  return Process::Start({.argv = {"pacat", record ? "--record" : "--playback", "--raw", "--device=" + device,
                                  "--rate=8000", "--channels=1", "--format=s16le", file},
                         .env = {{"PULSE_SERVER", server_}},
                         .cwd = dir_.path(),
                         .name = record ? "pacat-record" : "pacat-play"},
                        error);
}

bool WriteToneFile(const std::string& path, double hz, int seconds) {
  std::ofstream tone(path, std::ios::binary);
  for (int n = 0; n < 8000 * seconds; ++n) {
    // The peak of 8000 stays well inside 16 bits. At 1000 Hz, n = 2 is a quarter period, so the
    // sample is 8000, or 0x1F40.
    const auto sample = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * n / 8000)));
    // Low byte first, as s16le demands on any host: 0x1F40 is written as 40 1F.
    tone.put(static_cast<char>(sample & 0xFF)).put(static_cast<char>((sample >> 8) & 0xFF));
  }
  return static_cast<bool>(tone);
}

}  // namespace k2v::testing
