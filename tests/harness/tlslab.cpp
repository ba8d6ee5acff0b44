/*
 * Runs a kamailio lab by calling tlslab.sh, which gets "up" or "down" with the lab's directory as
 * arguments and the first port in PORT. Up creates the object and leaves the work to Start;
 * Restart runs "down" and then Start again with the same port and defines. The up_ flag is set by
 * a successful Start and makes the destructor run "down". Bindings and Log look into the same
 * directory, at kamailio's control socket and its log file.
 */
#include "tests/harness/tlslab.h"

#include <fstream>
#include <sstream>

namespace k2v::testing {

namespace {

// Runs tlslab.sh with `arguments`; its exit status (-1: did not end in
// time), with what it printed in `output`.
int Script(const std::vector<std::string>& arguments, uint16_t port, std::string* output) {
  std::vector<std::string> argv{K2V_TLSLAB_SCRIPT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto script = Process::Start({.argv = argv, .env = {{"PORT", std::to_string(port)}}, .name = "tlslab.sh"});
  if (!script) return -1;
  // Certificates, then kamailio's start: seconds on a slow machine, never
  // a minute.
  const auto status = script->WaitExit(60s);
  if (output) {
    output->clear();
    for (const auto& line : script->Lines()) *output += line + "\n";
  }
  // A script still running after 60 s has no status: it is stopped here and the caller gets -1,
  // which counts as failure like any non-zero exit.
  if (!status) script->Stop();
  return status.value_or(-1);
}

}  // namespace

std::unique_ptr<TlsLab> TlsLab::Up(uint16_t first_port, const std::vector<std::string>& defines,
                                   std::string* error) {
  std::unique_ptr<TlsLab> lab(new TlsLab());
  lab->port_ = first_port;
  lab->defines_ = defines;
  // On failure Start has already run "down" and left up_ false, so destroying the lab here does
  // not run it again.
  if (!lab->Start(error)) return nullptr;
  return lab;
}

bool TlsLab::Start(std::string* error) {
  std::vector<std::string> arguments{"up", dir_.path()};
  // One define WITH_INVITE_AUTH makes the arguments: up, the directory, -A, WITH_INVITE_AUTH.
  for (const auto& name : defines_) arguments.insert(arguments.end(), {"-A", name});
  std::string output;
  if (Script(arguments, port_, &output) != 0) {
    if (error) *error = "tlslab.sh up failed:\n" + output + Log();
    // Whatever it started goes with it.
    Script({"down", dir_.path()}, port_, nullptr);
    up_ = false;
    return false;
  }
  up_ = true;
  return true;
}

bool TlsLab::Restart(std::string* error) {
  std::string output;
  if (Script({"down", dir_.path()}, port_, &output) != 0) {
    if (error) *error = "tlslab.sh down failed:\n" + output;
    return false;
  }
  up_ = false;
  return Start(error);
}

TlsLab::~TlsLab() {
  if (up_) Script({"down", dir_.path()}, port_, nullptr);
}

std::string TlsLab::Bindings() const {
  auto dump = Process::Start({.argv = {"kamcmd", "-s", "unix:" + dir_ / "ctl", "ul.dump"}, .name = "kamcmd"});
  // A timeout leaves WaitExit empty, which also compares unequal to 0.
  if (!dump || dump->WaitExit(10s) != 0) return "kamcmd failed";
  std::string text;
  for (const auto& line : dump->Lines()) text += line + "\n";
  return text;
}

std::string TlsLab::Log() const {
  std::ifstream file(dir_ / "kamailio.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace k2v::testing
