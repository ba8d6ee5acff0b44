// Test harness: kamailio as registrar and proxy on UDP, TCP and TLS, with a
// throw-away CA made for each lab (tests/harness/tlslab.sh). Users alice,
// bob and 1001 of realm example.test register on any of the transports and
// reach each other through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

class TlsLab {
 public:
  // Makes the certificates and starts kamailio on four consecutive ports
  // from `first_port` (UDP, TCP, TLS, TLS with a certificate for another
  // name). `defines` go to kamailio as -A names (WITH_INVITE_AUTH, ...).
  // nullptr with the reason in `error` when the lab cannot be built.
  static std::unique_ptr<TlsLab> Up(uint16_t first_port, const std::vector<std::string>& defines,
                                    std::string* error);
  ~TlsLab();
  TlsLab(const TlsLab&) = delete;
  TlsLab& operator=(const TlsLab&) = delete;

  uint16_t udp_port() const { return port_; }
  uint16_t tcp_port() const { return port_ + 1; }
  // Its certificate names example.test and 127.0.0.1.
  uint16_t tls_port() const { return port_ + 2; }
  // Signed by the same CA, for other.test only.
  uint16_t tls_other_name_port() const { return port_ + 3; }
  // The CA that signed the lab's certificates, and one that signed nothing.
  std::string ca_file() const { return dir_ / "ca.pem"; }
  std::string rogue_ca_file() const { return dir_ / "rogue-ca.pem"; }
  const std::string& dir() const { return dir_.path(); }

  // kamailio stopped and started again on the same ports, with new
  // certificates from a new CA in the same files: every connection to it
  // drops and every binding is gone. False (reason in `error`) on failure.
  bool Restart(std::string* error);

  // The registrar's bindings as kamailio's control tool lists them.
  std::string Bindings() const;
  // kamailio's log so far.
  std::string Log() const;

 private:
  TlsLab() = default;
  bool Start(std::string* error);
  TempDir dir_{"k2v-tlslab"};
  uint16_t port_ = 0;
  std::vector<std::string> defines_;
  bool up_ = false;
};

}  // namespace k2v::testing
