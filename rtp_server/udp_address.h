// UDP address helpers shared by the SIP and RTP transports.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xlog/xlog.h"

namespace k2v::rtp_server {

// "address:port" as an IPv4 UDP address: a dotted quad, a host name (looked
// up), or empty for any address. False with the reason in `error`.
bool ResolveUDP(const std::string& address, uint16_t port, sockaddr_in& out, std::string& error);

// A UDP socket bound to `address` with per-datagram packet information and
// a 2 ms receive time-out (the transports wait in poll, not in the read);
// -1 when it cannot be made or bound, with "address:port: reason" in
// `error`. Failures are logged on `log` as "Open - ..." lines; an option that
// cannot be set is logged and the socket used all the same.
int OpenUDPSocket(const sockaddr_in& address, const xlog::Xlog& log, std::string& error);

// The address of the interface that routes to `destination` (packed IPv4),
// as the kernel chooses it for a datagram sent there: "" when there is no
// route or `destination` is 0. Nothing is sent.
std::string RouteAddress(uint32_t destination, uint16_t port);

// An IPv4 address of an interface that is up, and its netmask (host order).
struct HostInterface {
  uint32_t address = 0;
  uint32_t mask = 0;
};
// The host's interfaces that are up; false when they cannot be read.
bool HostInterfaces(std::vector<HostInterface>& out);
// Whether `destination` (packed IPv4) is reached without a router: a
// loopback address, or one on the subnet of any of `interfaces`. 0 is not.
// The SIP side asks it of every message (is the far side beyond the NAT?),
// the media engine of every peer's description (may its media latch?):
// both must draw the line in the same place.
bool OnOwnNetwork(uint32_t destination, const std::vector<HostInterface>& interfaces);

// The IP_PKTINFO record in a received datagram's control data, found with
// the platform's own control-message layout; false when there is none.
bool FindPacketInfo(const void* control, size_t length, in_pktinfo& info);

// Local (answering) and header-destination address of a received datagram as
// dotted quads, from its control data; empty without packet information.
std::string PacketLocalAddress(const void* control, size_t length);
std::string PacketDestinationAddress(const void* control, size_t length);

}  // namespace k2v::rtp_server
