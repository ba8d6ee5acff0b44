// Resolution of a SIP account's domain into the IPv4 address and port to
// which its requests are sent: DNS SRV records of the transport's service
// (_sip._udp, _sip._tcp or _sips._tcp .<domain>) first (RFC 3263 style, RFC
// 2782 order), the domain's own address otherwise.
//
// Failures are results, never exceptions or log lines: an empty address and
// port 0. Every call blocks its thread until its lookups end or a bounded
// time (a few seconds) has passed, whichever comes first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace k2v::sip_dns {

// True when `text` is four groups of one to three decimal digits separated by
// dots and nothing else. The groups are not range-checked ("999.1.1.1"
// matches); account configuration uses this to tell an address literal from a
// name. Thread-safe.
bool IsDottedQuad(std::string_view text);

// Where the resolver looks. The default is the system's resolver
// configuration (/etc/resolv.conf, /etc/hosts).
struct ResolverOptions {
  // DNS servers to ask instead of the system's, as "address[:port]" items
  // separated by commas ("127.0.0.1:5353"). When set, the system's search
  // domains are not applied either: names are asked as given. A list the
  // resolver cannot read makes every lookup fail.
  std::string servers;
  // Whether /etc/hosts is consulted for host names before DNS.
  bool hosts_file = true;
};

// The result of `Resolve`: an empty address when nothing was found; port 0
// when no SRV record supplied one.
struct ResolvedServer {
  std::string address;  // dotted quad
  uint16_t port = 0;
  // The SRV target the address belongs to; empty when the name's own
  // address was taken. A TLS server proves this name (RFC 5922 section 4).
  std::string target;
  bool operator==(const ResolvedServer&) const = default;
};

// The SRV service asked for, by the account's transport (RFC 3263 4.1).
enum class Service { kUdp, kTcp, kTls };

// Resolves names with one set of options. The object holds only its options:
// every call opens a resolver channel of its own, so one Resolver may be used
// from any number of threads at once.
class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});

  // The server for a SIP domain or host name. The SRV records of
  // _sip._udp.<name> (_sip._tcp, _sips._tcp for `service`) are taken in ascending priority and, within a
  // priority, in RFC 2782 weighted random order; the first target with an IPv4 address gives the result
  // together with that record's port. When no target has an address the result is empty (the name itself is
  // not tried then). When the SRV lookup fails for any reason (no such name, no SRV records, no answer,
  // time-out) the result is `ResolveHost(name)` with port 0.
  ResolvedServer Resolve(std::string_view name, Service service = Service::kUdp) const;

  // The first IPv4 address of a host name in the order the resolver returns
  // them, as a dotted quad; an IPv4 literal yields itself. Empty when the
  // lookup fails or finds IPv6 addresses only.
  std::string ResolveHost(std::string_view name) const;

 private:
  ResolverOptions options_;
};

// `Resolver::Resolve` and `Resolver::ResolveHost` with the process's default
// options (the system's configuration unless changed below). Thread-safe.
ResolvedServer Resolve(std::string_view name, Service service = Service::kUdp);
std::string ResolveHost(std::string_view name);

// Replaces the options the two functions above use, for tests that point the
// whole process at a DNS server of their own. Thread-safe; calls already
// running keep the options they started with.
void SetDefaultResolverOptions(ResolverOptions options);

}  // namespace k2v::sip_dns
