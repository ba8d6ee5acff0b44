// Test harness: real SIP peers (kamailio as registrar, raw UDP sockets).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

// A port for a test's peer or daemon to bind, UDP or TCP: handed out once in
// the whole machine's test run, from a range the kernel never numbers
// sockets from by itself, so nothing else takes it before it is bound.
uint16_t FreeUdpPort();
// The first of `count` consecutive such ports (a peer that binds several).
uint16_t FreePorts(int count);

// True when some UDP socket is bound to `port`, as the kernel lists it.
// Looking, rather than binding a probe, cannot take the port away from the
// program that is about to bind it.
bool UdpBound(uint16_t port);

// True when something on 127.0.0.1:`port` answers an OPTIONS within 300 ms.
bool SipAnswers(uint16_t port);

// Where a kamailio listens: an address, and the network namespace it runs
// in (empty: the test's own).
struct KamailioPlace {
  std::string address = "127.0.0.1";
  std::string netns;
};

// kamailio as registrar on 127.0.0.1:`port` (or `place`) with the project's
// test configuration (users alice/alicepw, bob/bobpw, realm example.test).
// `defines` are -A names such as "WITH_REGISTER_PROXY_AUTH".
std::unique_ptr<Process> StartKamailio(const TempDir& dir, uint16_t port,
                                       const std::vector<std::string>& defines, std::string* error,
                                       const KamailioPlace& place = {});

// True when process `pid` sees a UDP socket bound to `port` in its own
// network namespace.
bool UdpBoundBy(int pid, uint16_t port);

// A UDP socket on 127.0.0.1 that plays a peer by hand.
// A UDP socket bound to 127.0.0.1:`port` (0: any free port); the port it
// got in `bound`, 0 when the bind failed. The descriptor (or -1) is the
// caller's to close.
int BindLoopbackUdp(uint16_t port, uint16_t& bound);

class UdpPeer {
 public:
  UdpPeer();
  explicit UdpPeer(uint16_t port);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  void SendTo(uint16_t port, const std::string& datagram);
  // The next datagram, or "" when none arrives within `timeout_ms`.
  std::string Receive(int timeout_ms = 5000);
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace k2v::testing
