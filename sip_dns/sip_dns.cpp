#include "sip_dns/sip_dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sip_dns/srv_order.h"

namespace k2v::sip_dns {
namespace {

using Clock = std::chrono::steady_clock;

// One query waits 1 s for its first answer and 2 s for its second try, so a
// silent server costs 3 s per query; a whole Resolve (SRV lookup, then one
// address lookup per target) never takes longer than kCallBudget.
constexpr int kQueryTimeoutMs = 1000;
constexpr int kQueryTries = 2;
constexpr auto kCallBudget = std::chrono::seconds(5);

bool LibraryReady() {
  // ares_library_init is not thread-safe itself; it runs once and stays.
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

// A c-ares channel used by one call on one thread, with a deadline shared by
// all the lookups of that call.
class Channel {
 public:
  Channel(const ResolverOptions& options, Clock::time_point deadline) : deadline_(deadline) {
    if (!LibraryReady()) return;
    ares_options ares{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    ares.timeout = kQueryTimeoutMs;
    ares.tries = kQueryTries;
    char files_off[] = "b";
    if (!options.hosts_file) {
      ares.lookups = files_off;
      mask |= ARES_OPT_LOOKUPS;
    }
    if (!options.servers.empty()) {
      // Only the named servers answer, for the names exactly as given.
      ares.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
      ares.domains = nullptr;
      ares.ndomains = 0;
      mask |= ARES_OPT_FLAGS | ARES_OPT_DOMAINS;
    }
    if (ares_init_options(&channel_, &ares, mask) != ARES_SUCCESS) {
      channel_ = nullptr;
      return;
    }
    if (!options.servers.empty() &&
        ares_set_servers_ports_csv(channel_, options.servers.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel_);
      channel_ = nullptr;
    }
  }
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The SRV records of `name`; nullopt when the lookup fails or finds none.
  std::optional<std::vector<SRVRecord>> LookupSRV(const std::string& name) {
    if (channel_ == nullptr || Clock::now() >= deadline_) return std::nullopt;
    auto& result = NewLookup();
    ares_search(
        channel_, name.c_str(), ns_c_in, ns_t_srv,
        [](void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
          auto* result = static_cast<Lookup*>(arg);
          result->done = true;
          if (status != ARES_SUCCESS) return;
          ares_srv_reply* replies = nullptr;
          if (ares_parse_srv_reply(answer, length, &replies) != ARES_SUCCESS) return;
          try {
            std::vector<SRVRecord> records;
            for (auto* r = replies; r != nullptr; r = r->next) {
              records.push_back({r->priority, r->weight, r->port, r->host != nullptr ? r->host : ""});
            }
            if (!records.empty()) result->records = std::move(records);
          } catch (...) {
            // Out of memory: the lookup counts as failed; nothing may unwind into c-ares.
          }
          ares_free_data(replies);
        },
        &result);
    Wait(result.done);
    return std::move(result.records);
  }

  // The first IPv4 address of `name` in the resolver's order; empty on failure.
  std::string LookupIPv4(const std::string& name) {
    if (channel_ == nullptr || Clock::now() >= deadline_) return {};
    auto& result = NewLookup();
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    // The order of the answer, not one re-sorted by local routing preferences.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(
        channel_, name.c_str(), nullptr, &hints,
        [](void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
          auto* result = static_cast<Lookup*>(arg);
          result->done = true;
          if (status == ARES_SUCCESS && info != nullptr) {
            for (auto* node = info->nodes; node != nullptr; node = node->ai_next) {
              if (node->ai_family != AF_INET || node->ai_addr == nullptr) continue;
              char text[INET_ADDRSTRLEN] = {};
              const auto* address = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
              if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr &&
                  IsDottedQuad(text)) {
                try {
                  result->address = text;
                } catch (...) {
                  // Out of memory: no address; nothing may unwind into c-ares.
                }
                break;
              }
            }
          }
          if (info != nullptr) ares_freeaddrinfo(info);
        },
        &result);
    Wait(result.done);
    return std::move(result.address);
  }

 private:
  // The outcome of one query. It lives as long as the channel: a callback
  // may still run when the channel is destroyed, and must find it there.
  struct Lookup {
    bool done = false;
    std::optional<std::vector<SRVRecord>> records;
    std::string address;
  };

  Lookup& NewLookup() { return *lookups_.emplace_back(std::make_unique<Lookup>()); }

  // Drives the channel until `done` is set by a callback. At the deadline the
  // pending queries are cancelled, which runs their callbacks with a failure.
  void Wait(const bool& done) {
    while (!done) {
      auto now = Clock::now();
      if (now >= deadline_) {
        ares_cancel(channel_);
        break;
      }
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) fds.push_back({sockets[i], events, 0});
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
      timeval limit{static_cast<time_t>(left.count() / 1000),
                    static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      timeval wait{};
      const timeval* next = ares_timeout(channel_, &limit, &wait);
      // Round up so that a timer due in under a millisecond is not polled in a busy loop.
      int wait_ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
      int ready = poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        ares_cancel(channel_);
        break;
      }
      if (ready == 0) {
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const auto& fd : fds) {
        if (fd.revents == 0) continue;
        bool readable = (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        bool writable = (fd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ares_process_fd(channel_, readable ? fd.fd : ARES_SOCKET_BAD, writable ? fd.fd : ARES_SOCKET_BAD);
      }
    }
  }

  ares_channel channel_ = nullptr;
  std::vector<std::unique_ptr<Lookup>> lookups_;
  Clock::time_point deadline_;
};

std::mutex default_mutex;
ResolverOptions default_options;

ResolverOptions DefaultOptions() {
  std::lock_guard lock(default_mutex);
  return default_options;
}

}  // namespace

bool IsDottedQuad(std::string_view text) {
  static const RE2 pattern(R"(^\d{1,3}(\.\d{1,3}){3}$)");
  return RE2::PartialMatch(text, pattern);
}

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {}

std::string_view ServiceOf(Service service) {
  switch (service) {
    case Service::kTcp:
      return "_sip._tcp.";
    case Service::kTls:
      return "_sips._tcp.";
    case Service::kUdp:
      break;
  }
  return "_sip._udp.";
}

ResolvedServer Resolver::Resolve(std::string_view name, Service service) const {
  Channel channel(options_, Clock::now() + kCallBudget);
  auto records = channel.LookupSRV(std::string(ServiceOf(service)) + std::string(name));
  if (!records) return {channel.LookupIPv4(std::string(name)), 0, {}};
  for (auto& record : OrderSRVRecords(std::move(*records))) {
    auto address = channel.LookupIPv4(record.target);
    if (!address.empty()) return {std::move(address), record.port, record.target};
  }
  return {};
}

std::string Resolver::ResolveHost(std::string_view name) const {
  Channel channel(options_, Clock::now() + kCallBudget);
  return channel.LookupIPv4(std::string(name));
}

ResolvedServer Resolve(std::string_view name, Service service) {
  return Resolver(DefaultOptions()).Resolve(name, service);
}

std::string ResolveHost(std::string_view name) { return Resolver(DefaultOptions()).ResolveHost(name); }

void SetDefaultResolverOptions(ResolverOptions options) {
  std::lock_guard lock(default_mutex);
  default_options = std::move(options);
}

}  // namespace k2v::sip_dns
