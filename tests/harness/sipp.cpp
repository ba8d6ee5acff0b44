/*
 * Launches SIPp for a single call, with its logs in a temporary directory, and collects its output
 * for failure messages. Start reserves the ports, builds the command line and returns only once
 * the SIP port is bound, so a caller can send its INVITE straight away. The logs live as long as
 * the object, so a report has to be taken before it is destroyed.
 */
#include "tests/harness/sipp.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/harness/sip_peers.h"

namespace k2v::testing {

namespace {

// Gives an empty string when the file cannot be opened, so a report still works if SIPp wrote no
// log.
std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<SippServer> SippServer::Start(const Options& options, std::string* error) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<SippServer> sipp(new SippServer());
  sipp->port_ = FreeUdpPort();
  // SIPp binds its media port and the one two above it (video).
  const uint16_t media_port = FreePorts(4);
  // With "-m 1" SIPp ends after one call, which lets its exit status stand for that call, and
  // "-timeout_error" makes running out of time count as a failure.
  std::vector<std::string> argv{"sipp",
                                "-sf",
                                K2V_TEST_DATA "/sipp/" + options.scenario,
                                "-i",
                                "127.0.0.1",
                                "-p",
                                std::to_string(sipp->port_),
                                "-mi",
                                "127.0.0.1",
                                "-mp",
                                std::to_string(media_port),
                                "-m",
                                "1",
                                "-timeout",
                                std::to_string(options.timeout.count()) + "s",
                                "-timeout_error",
                                "-nostdin",
                                "-trace_msg",
                                "-message_file",
                                sipp->dir_ / "messages.log",
                                "-trace_err",
                                "-error_file",
                                sipp->dir_ / "errors.log"};
  for (const auto& [name, value] : options.variables) {
    argv.insert(argv.end(), {"-set", name, value});
  }
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  const uint16_t port = sipp->port_;
  sipp->process_ = StartService(
      {.argv = argv, .env = {}, .cwd = sipp->dir_.path(), .name = "sipp " + options.scenario},
      [port](Process&) { return UdpBound(port); }, 10s, error);
  if (!sipp->process_) return nullptr;
  return sipp;
}

SippServer::~SippServer() {
  // Null when the start failed and Start drops the half-built object. Stopping here, before the
  // members go, means SIPp has ended before its working directory is removed.
  if (process_) process_->Stop();
}

std::string SippServer::Report() const {
  std::string report = "sipp output:\n";
  for (const auto& line : process_->Lines()) report += "  " + line + "\n";
  report += "sipp errors:\n" + FileText(dir_ / "errors.log");
  report += "sipp messages:\n" + FileText(dir_ / "messages.log");
  return report;
}

}  // namespace k2v::testing
