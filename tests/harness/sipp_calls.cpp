#include "tests/harness/sipp_calls.h"

#include <fstream>
#include <sstream>

#include "tests/harness/natlab.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {

namespace {

// The messages of a -trace_msg log whose direction line holds `direction`
// ("received" or "sent"): each entry starts with a line of dashes and the
// time, then "UDP message received [N] bytes :" or "UDP message sent (N
// bytes):", a blank
// line and the message.
std::vector<std::string> TracedMessages(const std::string& log, const std::string& direction) {
  std::vector<std::string> messages;
  const std::string marker = "UDP message " + direction + " ";
  size_t at = 0;
  while ((at = log.find(marker, at)) != std::string::npos) {
    size_t start = log.find("\n", at);
    if (start == std::string::npos) break;
    start = log.find_first_not_of("\r\n", start);
    if (start == std::string::npos) break;
    size_t end = log.find("\n----------------------------------------------- ", start);
    if (end == std::string::npos) end = log.size();
    messages.push_back(log.substr(start, end - start));
    at = end;
  }
  return messages;
}

}  // namespace

std::vector<std::string> SippResult::Received() const { return TracedMessages(messages, "received"); }

std::vector<std::string> SippResult::Sent() const { return TracedMessages(messages, "sent"); }

std::string SippResult::Describe() const {
  std::ostringstream text;
  text << "sipp exit " << exit_code << "\n--- errors:\n" << errors << "\n--- output:\n";
  size_t from = output.size() > 40 ? output.size() - 40 : 0;
  for (size_t i = from; i < output.size(); ++i) text << output[i] << '\n';
  // The last screen: the message counts of each scenario step.
  const size_t last = screen.rfind("Scenario Screen");
  text << "--- screen:\n" << (last == std::string::npos ? screen : screen.substr(last)) << '\n';
  if (messages.size() < 20000) text << "--- messages:\n" << messages;
  return text.str();
}

std::unique_ptr<SippCalls> SippCalls::Start(const Options& options, std::string* error) {
  std::unique_ptr<SippCalls> run(new SippCalls());
  // A scenario of another folder of tests/data/sipp is named with it.
  const bool elsewhere = options.scenario.find('/') != std::string::npos;
  const std::string file = options.scenario.substr(options.scenario.rfind('/') + 1);
  run->scenario_name_ = file.substr(0, file.rfind('.'));
  run->port_ = options.port != 0 ? options.port : FreeUdpPort();
  // SIPp binds its media port and the one two above it (video).
  const uint16_t media = FreePorts(4);
  std::vector<std::string> argv = {"sipp"};
  if (options.remote_port != 0)
    argv.push_back(options.remote_address + ":" + std::to_string(options.remote_port));
  argv.insert(
      argv.end(),
      {"-sf",
       std::string(elsewhere ? K2V_TEST_DATA "/sipp/" : K2V_TEST_DATA "/sipp/incoming/") + options.scenario,
       "-s", options.service, "-i", options.address, "-p", std::to_string(run->port_), "-mi",
       options.media_address, "-mp", std::to_string(media), "-nostdin", "-trace_err", "-trace_screen"});
  if (options.trace_messages) argv.push_back("-trace_msg");
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  for (const auto& [name, content] : options.files) {
    std::ofstream(run->dir_ / name, std::ios::binary) << content;
  }
  run->process_ =
      Process::Start({.argv = Wrap(options.netns, argv), .cwd = run->dir_.path(), .name = "sipp"}, error);
  if (!run->process_) return nullptr;
  // A callee must be listening before the daemon dials it. Its socket is
  // looked for in the kernel's table: a probe that bound the port itself
  // could win the race and make SIPp fail to bind it.
  const uint16_t port = run->port_;
  // A caller over TCP ("-t t1") connects to the daemon and listens on no
  // UDP port: nothing to wait for but its start.
  const bool caller_over_tcp = options.remote_port != 0 && std::find(options.args.begin(), options.args.end(),
                                                                     "t1") != options.args.end();
  // In a namespace of its own its sockets are listed there (`ip netns
  // exec` becomes SIPp, keeping its PID).
  auto bound = [&] {
    return options.netns.empty() ? UdpBound(port) : UdpBoundBy(run->process_->pid(), port);
  };
  if (!WaitUntil([&] { return caller_over_tcp || bound() || !run->process_->Running(); }, 10s) ||
      !run->process_->Running()) {
    if (error) {
      *error = "sipp did not start listening on port " + std::to_string(port) +
               (run->process_->Running() ? " in time" : ", it ended") + "\n" + run->Finish(1s).Describe();
    }
    return nullptr;
  }
  return run;
}

std::string SippCalls::ReadTrace(const std::string& suffix) const {
  // SIPp names its traces <scenario>_<pid>_<suffix>.log.
  std::string wanted = scenario_name_ + "_" + std::to_string(process_->pid()) + "_" + suffix + ".log";
  std::ifstream file(dir_ / wanted);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

SippResult SippCalls::Finish(std::chrono::milliseconds timeout) {
  SippResult result;
  auto status = process_->WaitExit(timeout);
  if (!status) process_->Stop(1s);
  result.exit_code = status.value_or(-1);
  result.messages = ReadTrace("messages");
  result.errors = ReadTrace("errors");
  result.screen = ReadTrace("screen");
  result.output = process_->Lines();
  return result;
}

}  // namespace k2v::testing
