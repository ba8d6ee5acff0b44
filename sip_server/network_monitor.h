// Changes of the phone's network, as the kernel reports them: an address
// added or removed, a route changed (Wi-Fi to mobile data and back, a new
// lease). Nothing is polled: the netlink socket sits in the SIP receive
// loop's poll beside the SIP socket and is read only when the kernel wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtp_server/udp_address.h"

namespace k2v::sip_server {

class NetworkMonitor {
 public:
  NetworkMonitor() = default;
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Subscribes to IPv4 address and route events; false (with the reason)
  // when the kernel refuses, and the phone then only notices a change when
  // its registrar stops answering.
  bool Open(std::string* error);
  // The descriptor to poll for input; -1 before Open.
  int Descriptor() const { return fd_; }
  // Reads whatever the kernel has written. True when any of it added or
  // removed an IPv4 address or route.
  bool Drain();

  // An IPv4 address of an interface that is up, and its netmask (host
  // order).
  using Interface = rtp_server::HostInterface;
  // The host's interfaces that are up; false when they cannot be read.
  static bool Interfaces(std::vector<Interface>& out);
  // Whether an interface that is up holds `address` (dotted IPv4); true
  // when the interfaces cannot be read (nothing is known to have changed).
  static bool AddressPresent(const std::string& address);

 private:
  int fd_ = -1;
};

}  // namespace k2v::sip_server
