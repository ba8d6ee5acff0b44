#include "sip_server/network_monitor.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace k2v::sip_server {

NetworkMonitor::~NetworkMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

bool NetworkMonitor::Open(std::string* error) {
  if (fd_ >= 0) return true;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Read errno before the close, which may overwrite it.
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Stored only once bind has succeeded, so after a failure fd_ is still -1 and Open can be called
  // again.
  fd_ = fd;
  return true;
}

bool NetworkMonitor::Drain() {
  if (fd_ < 0) return false;
  bool changed = false;
  // Aligned for nlmsghdr because the bytes are read in place through a header pointer below.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    sockaddr_nl sender{};
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped events for want of room. Something
      // changed, and what exactly is read from the routes afterwards.
      if (errno == ENOBUFS) changed = true;
      // Normally EAGAIN: the queue is empty, which is how the loop ends.
      break;
    }
    if (received == 0) break;
    // Only the kernel speaks here; another process may not forge events.
    if (sender.nl_pid != 0) continue;
    size_t length = static_cast<size_t>(received);
    // One datagram may hold several messages; NLMSG_NEXT also lowers length, which NLMSG_OK
    // checks.
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      switch (header->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changed = true;
          break;
        default:
          break;
      }
    }
  }
  return changed;
}

bool NetworkMonitor::Interfaces(std::vector<Interface>& out) { return rtp_server::HostInterfaces(out); }

bool NetworkMonitor::AddressPresent(const std::string& address) {
  in_addr wanted{};
  // Text that is not dotted IPv4, the empty string included, counts as not present.
  if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
  std::vector<Interface> interfaces;
  if (!Interfaces(interfaces)) return true;
  const uint32_t host = ntohl(wanted.s_addr);
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [host](const Interface& entry) { return entry.address == host; });
}

}  // namespace k2v::sip_server
