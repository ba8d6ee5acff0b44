// Test harness: a phone behind a real NAT. Three network namespaces, built by
// tests/harness/natlab.sh: the phone's network, a router that masquerades it
// (its own UDP conntrack time-out, no SIP ALG) and the public side where the
// registrar and the far phones live. Each test process gets namespaces named
// after its PID, so that tests run side by side; labs left behind by a
// process that no longer exists are removed when the next one is built.
//
// Programs run inside a namespace through `ip netns exec` (Wrap). The unix
// sockets of a bus or sound server started outside stay reachable from
// inside; TCP and UDP sockets do not, so a test that talks to a program
// inside makes its socket there (SocketIn).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace k2v::testing {

// `argv` run in network namespace `netns` (unchanged when that is empty).
std::vector<std::string> Wrap(const std::string& netns, std::vector<std::string> argv);

// A socket made in network namespace `netns` (the caller's own when empty);
// it keeps that namespace whichever thread uses it. -1 on failure.
int SocketIn(const std::string& netns, int domain, int type);

class NatLab {
 public:
  struct Options {
    std::string phone_address = "10.9.1.2";        // the phone, private
    std::string gateway_address = "10.9.1.1";      // the router, inside
    std::string public_address = "198.51.100.1";   // the router, outside
    std::string outside_address = "198.51.100.2";  // the public host
    int udp_timeout_s = 30;                        // a mapping's life after its last packet
  };

  // Builds the lab; nullptr with the reason in `error` when it cannot.
  static std::unique_ptr<NatLab> Up(const Options& options, std::string* error);
  // Ends whatever still runs in the namespaces, then removes them.
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  const std::string& phone_ns() const { return inside_; }
  const std::string& router_ns() const { return router_; }
  const std::string& public_ns() const { return outside_; }
  const std::string& phone_address() const { return phone_address_; }
  const std::string& public_address() const { return public_address_; }
  const std::string& outside_address() const { return options_.outside_address; }
  const std::string& gateway_address() const { return options_.gateway_address; }

  // A network change: the phone's address is replaced (same /24), the
  // NAT's public address too when `new_public` is given, and every mapping
  // is dropped. False (reason in `error`) when the script failed.
  bool Move(const std::string& new_phone, const std::string& new_public = "", std::string* error = nullptr);
  // Another host on the phone's network at `address` (same /24): an address
  // of the router's inside link, so that programs and sockets of the
  // router's namespace bound to it are a neighbour of the phone that is not
  // the router. False (reason in `error`) when the script failed.
  bool AddLanHost(const std::string& address, std::string* error = nullptr);
  // The router's current UDP mappings, as conntrack lists them.
  std::string Mappings() const;
  // The PIDs of every process in the lab's namespaces.
  std::vector<int> Pids() const;

  // Removes labs of test processes that have ended (a crash, a SIGKILL).
  static void RemoveStale();

 private:
  NatLab() = default;
  int Script(const std::vector<std::string>& arguments, std::string* output) const;
  void Down();

  Options options_;
  std::string name_, inside_, router_, outside_;
  std::string phone_address_, public_address_;
  bool up_ = false;
};

}  // namespace k2v::testing
