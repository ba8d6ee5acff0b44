#include "tests/harness/natlab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/harness/process.h"

namespace k2v::testing {

namespace {

constexpr const char* kPrefix = "k2vnat-";

// Runs a shell command; its exit status, with what it wrote in `output`.
int Shell(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<int> PidsOf(const std::string& netns) {
  std::string text;
  std::vector<int> pids;
  if (Shell("ip netns pids " + ShellQuote(netns), &text) != 0) return pids;
  std::istringstream words(text);
  for (int pid; words >> pid;) pids.push_back(pid);
  return pids;
}

// SIGTERM to everything in `netns`, SIGKILL to what is left after `grace`,
// then the namespace's name goes.
void Clear(const std::string& netns, std::chrono::milliseconds grace) {
  for (int pid : PidsOf(netns)) ::kill(pid, SIGTERM);
  if (!WaitUntil([&] { return PidsOf(netns).empty(); }, grace)) {
    for (int pid : PidsOf(netns)) ::kill(pid, SIGKILL);
    WaitUntil([&] { return PidsOf(netns).empty(); }, 5s);
  }
  Shell("ip netns del " + ShellQuote(netns), nullptr);
}

}  // namespace

std::vector<std::string> Wrap(const std::string& netns, std::vector<std::string> argv) {
  if (netns.empty()) return argv;
  argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  return argv;
}

int SocketIn(const std::string& netns, int domain, int type) {
  if (netns.empty()) return ::socket(domain, type, 0);
  int fd = -1;
  // setns() moves only the calling thread: a thread of its own, ended at once.
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(domain, type, 0);
    ::close(ns);
  }).join();
  return fd;
}

void NatLab::RemoveStale() {
  std::string text;
  if (Shell("ip netns list", &text) != 0) return;
  const std::regex name(std::string("^(") + kPrefix + R"((\d+)-(in|nat|out)))");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, name)) continue;
    const int owner = std::stoi(match[2].str());
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // its test still runs
    Clear(match[1].str(), 2s);
  }
}

std::unique_ptr<NatLab> NatLab::Up(const Options& options, std::string* error) {
  RemoveStale();
  std::unique_ptr<NatLab> lab(new NatLab());
  lab->options_ = options;
  lab->name_ = kPrefix + std::to_string(::getpid());
  lab->inside_ = lab->name_ + "-in";
  lab->router_ = lab->name_ + "-nat";
  lab->outside_ = lab->name_ + "-out";
  lab->phone_address_ = options.phone_address;
  lab->public_address_ = options.public_address;
  // One lab per test process at a time: a lab of this process left over
  // (a test whose fixture did not get to its end) goes first.
  for (const auto& ns : {lab->inside_, lab->router_, lab->outside_}) {
    if (::access(("/run/netns/" + ns).c_str(), F_OK) == 0) Clear(ns, 2s);
  }
  std::string output;
  if (lab->Script({"up"}, &output) != 0) {
    if (error) *error = "natlab.sh up failed:\n" + output;
    return nullptr;
  }
  lab->up_ = true;
  return lab;
}

NatLab::~NatLab() { Down(); }

void NatLab::Down() {
  if (!up_) return;
  up_ = false;
  // Processes left inside would keep a namespace (and its veth) alive after
  // its name is gone: the phone's first, so that it leaves while its peers
  // still answer.
  for (const auto& ns : {inside_, outside_, router_}) Clear(ns, 5s);
  Script({"down"}, nullptr);
}

int NatLab::Script(const std::vector<std::string>& arguments, std::string* output) const {
  std::string command = "NATLAB=" + ShellQuote(name_) + " PHONE_ADDR=" + ShellQuote(options_.phone_address) +
                        " LAN_GW=" + ShellQuote(options_.gateway_address) +
                        " PUBLIC_ADDR=" + ShellQuote(options_.public_address) +
                        " OUT_ADDR=" + ShellQuote(options_.outside_address) +
                        " UDP_TIMEOUT=" + std::to_string(options_.udp_timeout_s) + " " +
                        ShellQuote(K2V_NATLAB_SCRIPT);
  for (const auto& argument : arguments) command += " " + ShellQuote(argument);
  return Shell(command, output);
}

bool NatLab::Move(const std::string& new_phone, const std::string& new_public, std::string* error) {
  std::vector<std::string> arguments{"move", new_phone};
  if (!new_public.empty()) arguments.push_back(new_public);
  std::string output;
  if (Script(arguments, &output) != 0) {
    if (error) *error = "natlab.sh move failed:\n" + output;
    return false;
  }
  phone_address_ = new_phone;
  if (!new_public.empty()) public_address_ = new_public;
  return true;
}

bool NatLab::AddLanHost(const std::string& address, std::string* error) {
  std::string output;
  if (Script({"lan-host", address}, &output) != 0) {
    if (error) *error = "natlab.sh lan-host failed:\n" + output;
    return false;
  }
  return true;
}

std::string NatLab::Mappings() const {
  std::string text;
  Shell("ip netns exec " + ShellQuote(router_) + " conntrack -L -p udp", &text);
  return text;
}

std::vector<int> NatLab::Pids() const {
  std::vector<int> all;
  for (const auto& ns : {inside_, router_, outside_}) {
    for (int pid : PidsOf(ns)) all.push_back(pid);
  }
  return all;
}

}  // namespace k2v::testing
