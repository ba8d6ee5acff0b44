// k2v_lossy_relay: the harness's lossy UDP relay as a program, for the
// bench scripts that compare phones through the same bad network.
//
//   k2v_lossy_relay --a HOST:PORT --b HOST:PORT [--listen HOST]
//                   [--port-a N] [--port-b N] [--loss P] [--delay MIN-MAX]
//                   [--duplicate P] [--reorder P] [--seed N]
//
// The rates apply to both directions. A party's port 0 is learned from its
// datagrams. Prints "ports <for A> <for B>" once both are bound, runs until
// SIGINT or SIGTERM, then prints each direction's counts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/harness/lossy_relay.h"

namespace {

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  char* end = nullptr;
  long value = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

int Usage(const char* why) {
  std::cerr << "k2v_lossy_relay: " << why << "\n";
  return 2;
}

void Print(const char* name, const k2v::testing::LossyRelay::Counts& counts) {
  std::cout << name << " received " << counts.received << " dropped " << counts.dropped << " duplicated "
            << counts.duplicated << " reordered " << counts.reordered << " sent " << counts.sent << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  k2v::testing::LossyRelay::Options options;
  k2v::testing::LossyRelay::Impairment impairment;
  bool have_a = false, have_b = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + flag).c_str());
    std::string value = argv[++i];
    if (flag == "--a") {
      have_a = SplitHostPort(value, options.a_address, options.a_port);
      if (!have_a) return Usage("--a wants HOST:PORT");
    } else if (flag == "--b") {
      have_b = SplitHostPort(value, options.b_address, options.b_port);
      if (!have_b) return Usage("--b wants HOST:PORT");
    } else if (flag == "--listen") {
      options.listen_address = value;
    } else if (flag == "--port-a") {
      options.port_for_a = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (flag == "--port-b") {
      options.port_for_b = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (flag == "--loss") {
      impairment.loss = std::atof(value.c_str());
    } else if (flag == "--duplicate") {
      impairment.duplicate = std::atof(value.c_str());
    } else if (flag == "--reorder") {
      impairment.reorder = std::atof(value.c_str());
    } else if (flag == "--delay") {
      if (std::sscanf(value.c_str(), "%d-%d", &impairment.delay_min_ms, &impairment.delay_max_ms) != 2) {
        return Usage("--delay wants MIN-MAX (milliseconds)");
      }
    } else if (flag == "--seed") {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return Usage(("unknown option " + flag).c_str());
    }
  }
  if (!have_a || !have_b) return Usage("--a and --b are required");
  options.a_to_b = options.b_to_a = impairment;

  // The signals are taken by sigwait below, not by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string error;
  auto relay = k2v::testing::LossyRelay::Start(options, &error);
  if (!relay) {
    std::cerr << "k2v_lossy_relay: " << error << "\n";
    return 1;
  }
  std::cout << "ports " << relay->port_for_a() << " " << relay->port_for_b() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  Print("a-to-b", relay->a_to_b());
  Print("b-to-a", relay->b_to_a());
  return 0;
}
