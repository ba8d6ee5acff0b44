#include "rtp_server/udp_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "network_packet/rtp/rtp_packet.h"

namespace k2v::rtp_server {

bool HostInterfaces(std::vector<HostInterface>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) {
      continue;
    }
    out.push_back({ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr),
                   ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return true;
}

bool OnOwnNetwork(uint32_t destination, const std::vector<HostInterface>& interfaces) {
  if (destination == 0) return false;
  if ((destination >> 24) == 127) return true;
  return std::any_of(interfaces.begin(), interfaces.end(), [destination](const HostInterface& subnet) {
    return (destination & subnet.mask) == (subnet.address & subnet.mask);
  });
}

int OpenUDPSocket(const sockaddr_in& address, const xlog::Xlog& log, std::string& error) {
  auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  auto fail = [&](std::error_code cause) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    error = std::string(text) + ":" + std::to_string(ntohs(address.sin_port)) + ": " + cause.message();
    log.Error("Open - bind error: ", error);
    return -1;
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::error_code cause = last_error();
    ::close(fd);
    return fail(cause);
  }
  int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    log.Error("Open - error setting pktinfo: ", last_error());
  }
  timeval receive_timeout{0, 2000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
    log.Error("Open - error setting timeout: ", last_error());
  }
  return fd;
}

std::string RouteAddress(uint32_t destination, uint16_t port) {
  if (destination == 0) return "";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Connecting a UDP socket only asks the routing table; no packet leaves.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port != 0 ? port : 9);
  remote.sin_addr.s_addr = htonl(destination);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  std::string result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_addr.s_addr != 0) {
    result = network_packet::rtp::AddressToString(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return result;
}

bool ResolveUDP(const std::string& address, uint16_t port, sockaddr_in& out, std::string& error) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (address.empty()) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    error = "lookup " + address + ": " + ::gai_strerror(status);
    return false;
  }
  out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

bool FindPacketInfo(const void* control, size_t length, in_pktinfo& info) {
  if (control == nullptr || length < sizeof(cmsghdr)) return false;
  msghdr message{};
  message.msg_control = const_cast<void*>(control);
  message.msg_controllen = length;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
        header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      return true;
    }
  }
  return false;
}

std::string PacketLocalAddress(const void* control, size_t length) {
  in_pktinfo info{};
  if (!FindPacketInfo(control, length, info)) return "";
  return network_packet::rtp::AddressToString(ntohl(info.ipi_spec_dst.s_addr));
}

std::string PacketDestinationAddress(const void* control, size_t length) {
  in_pktinfo info{};
  if (!FindPacketInfo(control, length, info)) return "";
  return network_packet::rtp::AddressToString(ntohl(info.ipi_addr.s_addr));
}

}  // namespace k2v::rtp_server
