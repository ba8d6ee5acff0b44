#include "tests/harness/sip_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "tests/harness/natlab.h"

namespace k2v::testing {

UdpPeer::UdpPeer() : UdpPeer(0) {}

int BindLoopbackUdp(uint16_t port, uint16_t& bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bound = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound = ntohs(address.sin_port);
  }
  return fd;
}

UdpPeer::UdpPeer(uint16_t port) { fd_ = BindLoopbackUdp(port, port_); }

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

namespace {

// The local ports of every socket in the kernel's table `name` (udp, tcp,
// ...), whatever its address and state.
void BoundPorts(const char* name, std::set<uint16_t>& ports, const std::string& proc = "/proc") {
  std::ifstream table(proc + "/net/" + name);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
}

// The lowest port the kernel picks for a socket that binds port 0 or sends
// unbound; ports below it are only ever taken by asking for them.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 0 ? low : 32768;
}

// Ports for the tests come from blocks below the ephemeral range, each block
// held by one test process at a time through a lock on a file of its own
// (released by the kernel when the process ends, however it ends). So no
// other test, and no socket the kernel numbers itself, can take a port
// between the moment it is handed out and the moment its program binds it.
// A port something still holds (a peer left over from an earlier run) is
// skipped.
class PortBlocks {
 public:
  // The first of `count` consecutive ports free for UDP and TCP; 0 when no
  // block is left.
  uint16_t Take(int count) {
    std::lock_guard lock(mutex_);
    std::set<uint16_t> bound;
    for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) BoundPorts(table, bound);
    for (;;) {
      while (next_ + count <= end_) {
        const int first = next_;
        bool free = true;
        for (int port = first; port < first + count && free; ++port) free = !bound.count(port);
        next_ = free ? first + count : first + 1;
        if (free) return static_cast<uint16_t>(first);
      }
      if (!Claim(count)) return 0;
    }
  }

 private:
  static constexpr int kFirst = 10000;
  static constexpr int kBlock = 500;

  bool Claim(int count) {
    const std::string dir = "/tmp/k2v-test-ports";
    ::mkdir(dir.c_str(), 01777);
    const int high = EphemeralLow();
    for (int first = claimed_ ? end_ : kFirst; first + kBlock <= high; first += kBlock) {
      const int fd = ::open((dir + "/" + std::to_string(first)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      // Kept open (and locked) until the process ends.
      claimed_ = true;
      next_ = first;
      end_ = first + kBlock;
      return count <= kBlock;
    }
    return false;
  }

  std::mutex mutex_;
  bool claimed_ = false;
  int next_ = 0;
  int end_ = 0;
};

PortBlocks& Ports() {
  static PortBlocks* ports = new PortBlocks();  // never destroyed: its locks last as long as the process
  return *ports;
}

}  // namespace

uint16_t FreeUdpPort() { return Ports().Take(1); }

uint16_t FreePorts(int count) { return Ports().Take(count); }

bool UdpBound(uint16_t port) {
  std::set<uint16_t> bound;
  BoundPorts("udp", bound);
  BoundPorts("udp6", bound);
  return bound.count(port) > 0;
}

bool UdpBoundBy(int pid, uint16_t port) {
  std::set<uint16_t> bound;
  const std::string proc = "/proc/" + std::to_string(pid);
  BoundPorts("udp", bound, proc);
  BoundPorts("udp6", bound, proc);
  return bound.count(port) > 0;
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
                                       const std::vector<std::string>& defines, std::string* error,
                                       const KamailioPlace& place) {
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
                                "KAM_CTL=\"unix:" + dir / "ctl\"",
                                "-A",
                                "KAM_ADDR=" + place.address};
  for (const auto& define : defines) {
    argv.push_back("-A");
    argv.push_back(define);
  }
  return StartService(
      {.argv = Wrap(place.netns, argv), .env = {}, .cwd = dir.path(), .name = "kamailio"},
      // Bound is ready: what arrives before its workers run waits in the
      // socket. Looked up (in its own network), not probed, so the test's
      // traffic is all it sees.
      [port](Process& p) { return UdpBoundBy(p.pid(), port); }, 20s, error);
}

}  // namespace k2v::testing
