#include "tests/harness/sip_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace k2v::testing {

UdpPeer::UdpPeer() : UdpPeer(0) {}

UdpPeer::UdpPeer(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

void UdpPeer::SendTo(uint16_t port, const std::string& datagram) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

std::string UdpPeer::Receive(int timeout_ms) {
  pollfd waiting{fd_, POLLIN, 0};
  if (poll(&waiting, 1, timeout_ms) <= 0) return "";
  char buffer[8192];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

uint16_t FreeUdpPort() {
  UdpPeer probe;
  return probe.port();
}

bool SipAnswers(uint16_t port) {
  UdpPeer probe;
  std::string p = std::to_string(probe.port());
  probe.SendTo(port, "OPTIONS sip:127.0.0.1:" + std::to_string(port) +
                         " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                         ";branch=z9hG4bK-probe\r\nMax-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=p\r\n"
                         "To: <sip:127.0.0.1>\r\nCall-ID: probe-" +
                         p + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  return !probe.Receive(300).empty();
}

std::unique_ptr<Process> StartKamailio(const TempDir& dir, uint16_t port,
                                       const std::vector<std::string>& defines, std::string* error) {
  std::vector<std::string> argv{"kamailio",
                                "-f",
                                K2V_TEST_DATA "/kamailio/kamailio.cfg",
                                "-DD",
                                "-E",
                                "-Y",
                                dir.path(),
                                "-P",
                                dir / "kamailio.pid",
                                "-A",
                                "KAM_PORT=" + std::to_string(port),
                                "-A",
                                "KAM_CTL=\"unix:" + dir / "ctl\""};
  for (const auto& define : defines) {
    argv.push_back("-A");
    argv.push_back(define);
  }
  return StartService(
      {.argv = argv, .env = {}, .cwd = dir.path(), .name = "kamailio"},
      [port](Process&) { return SipAnswers(port); }, 20s, error);
}

}  // namespace k2v::testing
