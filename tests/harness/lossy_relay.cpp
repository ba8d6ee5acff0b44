/*
 * Relays UDP datagrams between two parties and, on the way, drops, duplicates, delays or reorders
 * them at set rates. Each party talks to a socket of its own, and what arrives on one leaves from
 * the other. A single thread does all the work: it receives, decides each datagram's fate, queues
 * the survivors by due time and sends those whose time has come. Sockets and options are set
 * before that thread starts and are not changed while it runs; only the counters are shared, under
 * a mutex. Decisions come from seeded generators, one for each direction.
 */
#include "tests/harness/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

namespace k2v::testing {

namespace {

using Clock = std::chrono::steady_clock;

// How long a reordered datagram is held back beyond its delay: a frame of
// audio comes every 20 ms, so the next one or two overtake it.
constexpr auto kReorderHold = std::chrono::milliseconds(30);

// Takes numeric IPv4 only; inet_pton returns 0 for a host name, so nothing is looked up.
bool ParseAddress(const std::string& text, uint16_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

// Returns a non-blocking socket, or -1 with `error` set. Run depends on the non-blocking mode to
// know when a socket is drained.
int BindSocket(const std::string& address, uint16_t port, uint16_t& bound, std::string& error) {
  sockaddr_in local;
  if (!ParseAddress(address, port, local)) {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t length = sizeof local;
  // With port 0 the kernel picks a free port, so the real one is read back for `bound`.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  bound = ntohs(local.sin_port);
  return fd;
}

// One datagram waiting for its time to go out.
struct Pending {
  Clock::time_point due;
  uint64_t order;  // keeps datagrams with the same due time in arrival order
  int direction;
  std::vector<uint8_t> bytes;
  // Used through std::greater, which turns the priority queue into one with the earliest due time
  // on top.
  bool operator>(const Pending& other) const {
    return due != other.due ? due > other.due : order > other.order;
  }
};

}  // namespace

// The steps are chained, so the first failure skips the rest, and destroying the half-built relay
// closes what was opened. The thread starts last because Run reads the options and descriptors
// without a lock.
std::unique_ptr<LossyRelay> LossyRelay::Start(const Options& options, std::string* error) {
  std::unique_ptr<LossyRelay> relay(new LossyRelay());
  relay->options_ = options;
  std::string reason;
  sockaddr_in check;
  if (!ParseAddress(options.a_address, 0, check) || !ParseAddress(options.b_address, 0, check)) {
    reason = "not an IPv4 address: " + options.a_address + " or " + options.b_address;
  } else if ((relay->socket_for_a_ =
                  BindSocket(options.listen_address, options.port_for_a, relay->port_for_a_, reason)) >= 0 &&
             (relay->socket_for_b_ =
                  BindSocket(options.listen_address, options.port_for_b, relay->port_for_b_, reason)) >= 0 &&
             (relay->stop_fd_ = eventfd(0, EFD_CLOEXEC)) >= 0) {
    relay->thread_ = std::thread([raw = relay.get()] { raw->Run(); });
    return relay;
  }
  // An empty reason means both sockets were bound and eventfd failed, so errno supplies the text.
  if (error) *error = reason.empty() ? std::string("eventfd: ") + std::strerror(errno) : reason;
  return nullptr;
}

// The eventfd wakes a poll that may have no timeout. The descriptors are closed only after the
// join, as the thread uses them until then.
LossyRelay::~LossyRelay() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {socket_for_a_, socket_for_b_, stop_fd_}) {
    if (fd >= 0) close(fd);
  }
}

LossyRelay::Counts LossyRelay::a_to_b() const {
  std::lock_guard lock(counts_mutex_);
  return counts_[0];
}

LossyRelay::Counts LossyRelay::b_to_a() const {
  std::lock_guard lock(counts_mutex_);
  return counts_[1];
}

void LossyRelay::Run() {
  // Direction 0 goes from A to B: received on A's port, sent from B's port
  // to B. Direction 1 the other way.
  const int inbound[2] = {socket_for_a_, socket_for_b_};
  const int outbound[2] = {socket_for_b_, socket_for_a_};
  const Impairment* impairments[2] = {&options_.a_to_b, &options_.b_to_a};
  sockaddr_in parties[2];  // [0] A, [1] B
  // A configured port of 0 means the party's address is learned from its own traffic; until then
  // nothing can be sent to it.
  bool known[2] = {options_.a_port != 0, options_.b_port != 0};
  ParseAddress(options_.a_address, options_.a_port, parties[0]);
  ParseAddress(options_.b_address, options_.b_port, parties[1]);
  // Each direction draws from its own generator, so that its decisions do
  // not depend on how the two directions interleave.
  std::mt19937_64 random[2] = {std::mt19937_64(options_.seed * 2 + 1),
                               std::mt19937_64(options_.seed * 2 + 2)};
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  uint64_t order = 0;
  std::array<uint8_t, 65536> buffer;

  while (true) {
    int timeout = -1;
    if (!pending.empty()) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a zero timeout. An overdue
      // datagram gives a negative value, raised to 0 below because -1 would make poll wait for
      // ever.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.top().due - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(wait, 0));
    }
    pollfd fds[3] = {{socket_for_a_, POLLIN, 0}, {socket_for_b_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) return;
    // Datagrams still queued at this point are discarded.
    if (fds[2].revents != 0) return;

    for (int direction = 0; direction < 2; ++direction) {
      if (fds[direction].revents == 0) continue;
      while (true) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        ssize_t n = recvfrom(inbound[direction], buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&source), &length);
        // The socket is empty, or reported an error; either way the next poll decides. A length of
        // 0 is a valid empty datagram and is relayed.
        if (n < 0) break;
        // The sender of a direction is the party at its start.
        const int sender = direction;
        // A learned party is updated with every datagram, so traffic to it follows a change of its
        // source port.
        if (sender == 0 ? options_.a_port == 0 : options_.b_port == 0) {
          parties[sender] = source;
          known[sender] = true;
        }
        const Impairment& impairment = *impairments[direction];
        auto& generator = random[direction];
        // Every datagram draws the same numbers in the same order, whatever
        // the rates, so changing one rate does not reshuffle the others.
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // The draws lie in [0, 1) and are compared with "<", so a rate of 0 never applies and a
        // rate of 1 always does.
        const double lose = unit(generator), copy = unit(generator), hold = unit(generator);
        // The distribution needs its upper bound to be no less than its lower: a minimum of 40
        // with a maximum of 0 gives a fixed 40 ms.
        std::uniform_int_distribution<int> delay(impairment.delay_min_ms,
                                                 std::max(impairment.delay_min_ms, impairment.delay_max_ms));
        const int wait = delay(generator);
        Counts step;
        step.received = 1;
        if (lose < impairment.loss) {
          step.dropped = 1;
        } else {
          auto due = Clock::now() + std::chrono::milliseconds(wait);
          if (hold < impairment.reorder) {
            due += kReorderHold;
            step.reordered = 1;
          }
          std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + n);
          if (copy < impairment.duplicate) {
            // The copy is due 1 ms after the original. It is queued first because the push below
            // moves the bytes away.
            pending.push({due + std::chrono::milliseconds(1), order++, direction, bytes});
            step.duplicated = 1;
          }
          pending.push({due, order++, direction, std::move(bytes)});
        }
        // One datagram's counts are added under a single lock, so a reader never sees it received
        // without its outcome.
        std::lock_guard lock(counts_mutex_);
        counts_[direction].received += step.received;
        counts_[direction].dropped += step.dropped;
        counts_[direction].duplicated += step.duplicated;
        counts_[direction].reordered += step.reordered;
      }
    }

    const auto now = Clock::now();
    while (!pending.empty() && pending.top().due <= now) {
      const Pending& next = pending.top();
      const int receiver = 1 - next.direction;
      // If the receiver's address is not known yet, the datagram is removed without being counted
      // as sent.
      if (known[receiver]) {
        sendto(outbound[next.direction], next.bytes.data(), next.bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&parties[receiver]), sizeof parties[receiver]);
        std::lock_guard lock(counts_mutex_);
        ++counts_[next.direction].sent;
      }
      // `next` refers into the queue, so the pop has to come after its last use.
      pending.pop();
    }
  }
}

}  // namespace k2v::testing
