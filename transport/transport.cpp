#include "transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "rtp_server/udp_address.h"

namespace k2v::transport {

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The reason OpenSSL gives for the last failure, and empties its queue.
std::string SslReason() {
  const std::string reason = OpenSslReasons();
  return reason.empty() ? "connection closed during the handshake" : reason;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

constexpr char kPing[] = "\r\n\r\n";
// What may wait unsent on one connection.
constexpr size_t kMaxUnsentBytes = 256 * 1024;
constexpr char kPong[] = "\r\n";

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kTcp:
      return "TCP";
    case Kind::kTls:
      return "TLS";
    case Kind::kUdp:
      break;
  }
  return "UDP";
}

const char* UriName(Kind kind) {
  switch (kind) {
    case Kind::kTcp:
      return "tcp";
    case Kind::kTls:
      return "tls";
    case Kind::kUdp:
      break;
  }
  return "udp";
}

std::optional<Kind> KindFromName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "udp") return Kind::kUdp;
  if (lower == "tcp") return Kind::kTcp;
  if (lower == "tls") return Kind::kTls;
  return std::nullopt;
}

struct Transport::Connection {
  enum class State { kConnecting, kHandshake, kOpen };
  uint64_t id = 0;
  int fd = -1;
  Kind kind = Kind::kTcp;
  State state = State::kConnecting;
  int owner = -1;  // -1: accepted from the listener
  sockaddr_in peer{};
  std::string local_address;
  std::string server_name;
  Framer framer;
  std::string out;               // bytes waiting for the socket
  int64_t opened = 0;            // connect started or accepted
  int64_t partial_since = 0;     // a message begun, 0: none
  int64_t last_activity = 0;     // the last byte either way
  bool delivered = false;        // a whole message came
  bool ssl_wants_write = false;  // a TLS read or write waits for the socket to take bytes
  bool accepted = false;         // came in on the listener
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;

  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
  bool Streaming() const { return state == State::kOpen; }
};

Transport::Transport(uint16_t id) {
  log_.SetPrefix("[Transport-%d] ", id);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Transport::~Transport() {
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (int fd = udp_fd_.exchange(-1); fd >= 0) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Transport::Open(const std::string& address, uint16_t port, std::string* error) {
  sockaddr_in bind_address{};
  std::string reason;
  if (!rtp_server::ResolveUDP(address, port, bind_address, reason)) {
    log_.Error("Open - address resolution error: ", reason);
    if (error) *error = reason;
    return false;
  }
  log_.Debug("Open - address: ", bind_address);
  const int udp = rtp_server::OpenUDPSocket(bind_address, log_, reason);
  if (udp < 0) {
    if (error) *error = reason;
    return false;
  }
  // RFC 3261 section 18: a UA that sends over UDP must take TCP as well.
  // Requests from a registrar that keeps our connection come on that one;
  // this listener is for peers that open their own.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&bind_address), sizeof bind_address) != 0 ||
      ::listen(listener, 16) != 0) {
    reason = Text(bind_address) + ": TCP " + LastError().message();
    log_.Error("Open - bind error: ", reason);
    if (listener >= 0) ::close(listener);
    ::close(udp);
    if (error) *error = reason;
    return false;
  }
  listen_fd_ = listener;
  udp_fd_ = udp;
  return true;
}

uint16_t Transport::TcpPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

void Transport::Wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto written = ::write(wake_fd_, &one, sizeof one);
}

void Transport::Stop() {
  running_ = false;
  Wake();
}

bool Transport::Send(const Route& route, std::string bytes) {
  if (route.kind == Kind::kUdp) {
    const int fd = udp_fd_;
    if (fd < 0) {
      log_.Error("Send - connection not open");
      return false;
    }
    const ssize_t sent =
        ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&route.destination), sizeof route.destination);
    if (sent < 0 || static_cast<size_t>(sent) != bytes.size()) {
      log_.Error("Send - write error - bytes: ", sent < 0 ? 0 : sent, ", error: ", LastError());
      return false;
    }
    return true;
  }
  if (udp_fd_ < 0 || !running_) {
    log_.Error("Send - transport not running");
    return false;
  }
  {
    std::lock_guard lock(commands_mutex_);
    commands_.push_back({route, std::move(bytes), false});
  }
  Wake();
  return true;
}

void Transport::Close(int owner) {
  {
    std::lock_guard lock(commands_mutex_);
    Route route;
    route.owner = owner;
    commands_.push_back({route, {}, true});
  }
  Wake();
}

Transport::Connection* Transport::OpenConnection(const Route& route, int64_t now) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_.Error("Connect - socket: ", LastError());
    return nullptr;
  }
  auto connection = std::make_unique<Connection>();
  connection->id = next_id_++;
  connection->fd = fd;
  connection->kind = route.kind;
  connection->owner = route.owner;
  connection->peer = route.destination;
  connection->server_name = route.server_name;
  connection->framer = Framer(settings_.framing);
  connection->opened = now;
  connection->last_activity = now;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (route.kind == Kind::kTls) {
    // The server proves the name we asked DNS for: the domain, or the SRV
    // target (RFC 5922 section 4), against the dialer's CA file or the
    // system's store; no TLS below 1.2.
    connection->context = SSL_CTX_new(TLS_client_method());
    if (!connection->context) {
      log_.Error("Connect - TLS context: ", SslReason());
      return nullptr;
    }
    SSL_CTX_set_min_proto_version(connection->context, TLS1_2_VERSION);
    SSL_CTX_set_verify(connection->context, SSL_VERIFY_PEER, nullptr);
    // The dialer's certificates come from memory: its file is read off this
    // loop (when it is given, and before each registration attempt), as
    // this loop must never wait on whatever the path names by now.
    std::string reason;
    const bool loaded = route.ca ? route.ca->AddTo(connection->context, &reason)
                                 : SSL_CTX_set_default_verify_paths(connection->context) == 1;
    if (!loaded) {
      if (!route.ca) reason = SslReason();
      log_.Error("Connect - CA certificates not loaded from ",
                 route.ca ? route.ca_file : std::string("the system store"), ": ", reason);
      return nullptr;
    }
    connection->ssl = SSL_new(connection->context);
    if (!connection->ssl || SSL_set_fd(connection->ssl, fd) != 1) {
      log_.Error("Connect - TLS session: ", SslReason());
      return nullptr;
    }
    SSL_set_mode(connection->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    in_addr literal{};
    if (::inet_pton(AF_INET, route.server_name.c_str(), &literal) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection->ssl), route.server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(connection->ssl, route.server_name.c_str());
      SSL_set1_host(connection->ssl, route.server_name.c_str());
    }
    SSL_set_connect_state(connection->ssl);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&route.destination), sizeof route.destination) != 0 &&
      errno != EINPROGRESS) {
    const std::string reason = Text(route.destination) + ": " + LastError().message();
    log_.Error("Connect - ", KindName(route.kind), " connection to ", reason);
    if (route.owner >= 0 && handlers_.connection_failed) handlers_.connection_failed(route.owner, reason);
    return nullptr;
  }
  log_.Debug("Connect - ", KindName(route.kind), " to ", route.destination, " for account ", route.owner);
  Connection* raw = connection.get();
  connections_[raw->id] = std::move(connection);
  if (route.owner >= 0) owned_[route.owner] = raw->id;
  connection_count_ = connections_.size();
  return raw;
}

void Transport::TakeCommands(int64_t now) {
  std::vector<Command> commands;
  {
    std::lock_guard lock(commands_mutex_);
    commands.swap(commands_);
  }
  for (Command& command : commands) {
    const Route& route = command.route;
    if (command.close) {
      if (auto owned = owned_.find(route.owner); owned != owned_.end()) {
        const uint64_t id = owned->second;
        owned_.erase(owned);
        // Asked for: no loss to report.
        if (auto found = connections_.find(id); found != connections_.end()) found->second->owner = -1;
        End(id, "closed for a new transport", false);
      }
      continue;
    }
    Connection* connection = nullptr;
    if (route.connection != 0) {
      if (auto found = connections_.find(route.connection); found != connections_.end()) {
        connection = found->second.get();
      }
    }
    if (!connection && route.owner >= 0) {
      if (auto owned = owned_.find(route.owner); owned != owned_.end()) {
        Connection* existing = connections_.at(owned->second).get();
        // A connection to another server or by another transport is not the
        // account's any more.
        if (existing->kind == route.kind &&
            existing->peer.sin_addr.s_addr == route.destination.sin_addr.s_addr &&
            existing->peer.sin_port == route.destination.sin_port) {
          connection = existing;
        } else {
          owned_.erase(owned);
          existing->owner = -1;
          End(existing->id, "replaced", false);
        }
      }
      if (!connection) connection = OpenConnection(route, now);
    }
    if (!connection) {
      log_.Error("Send - no connection for a message to ", route.destination, " (connection ",
                 route.connection, ")");
      continue;
    }
    connection->out += command.bytes;
    log_.Trace("Send - ", KindName(connection->kind), " to ", connection->peer, xlog::Dump(command.bytes));
  }
}

void Transport::Accept(int64_t now) {
  while (true) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        log_.Error("Accept - ", LastError());
      }
      return;
    }
    if (accepted_ >= settings_.max_accepted) {
      // A flood of connections must not take every descriptor of the phone.
      log_.Warn("Accept - ", accepted_, " connections open already, refused: ", peer);
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->id = next_id_++;
    connection->fd = fd;
    connection->kind = Kind::kTcp;
    connection->state = Connection::State::kOpen;
    connection->accepted = true;
    connection->peer = peer;
    connection->framer = Framer(settings_.framing);
    connection->opened = now;
    connection->last_activity = now;
    sockaddr_in local{};
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      connection->local_address = AddressText(local);
    }
    log_.Debug("Accept - TCP connection ", connection->id, " from ", peer);
    connections_[connection->id] = std::move(connection);
    ++accepted_;
    connection_count_ = connections_.size();
  }
}

void Transport::ReadDatagram() {
  const int fd = udp_fd_;
  // One datagram at a time, whole.
  char* const data = datagram_.data();
  char control[1500];
  sockaddr_in sender{};
  iovec vector{data, datagram_.size()};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (received < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      log_.Error("Run - read error: ", LastError(), ", type: ", "recvmsg");
    }
    return;
  }
  const std::string_view bytes(data, static_cast<size_t>(received));
  log_.Trace("Run - received from: ", sender, xlog::Dump(bytes));
  if (received < 10 || message.msg_controllen < 4) return;
  Received in;
  in.bytes = bytes;
  in.source = sender;
  in.local_address = rtp_server::PacketLocalAddress(control, message.msg_controllen);
  in.destination_address = rtp_server::PacketDestinationAddress(control, message.msg_controllen);
  if (handlers_.message) handlers_.message(in);
}

bool Transport::Handshake(Connection& connection, int64_t now) {
  if (connection.state == Connection::State::kConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      End(connection.id,
          Text(connection.peer) + ": " + std::error_code(error, std::generic_category()).message(), true);
      return false;
    }
    sockaddr_in local{};
    length = sizeof local;
    if (::getsockname(connection.fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      connection.local_address = AddressText(local);
    }
    connection.last_activity = now;
    connection.state = connection.ssl ? Connection::State::kHandshake : Connection::State::kOpen;
    if (!connection.ssl) log_.Info("Connect - TCP connection to ", connection.peer, " open");
  }
  if (connection.state != Connection::State::kHandshake) return true;
  ERR_clear_error();
  const int result = SSL_do_handshake(connection.ssl);
  if (result == 1) {
    connection.state = Connection::State::kOpen;
    connection.last_activity = now;
    log_.Info("Connect - TLS connection to ", connection.peer, " open, ", SSL_get_version(connection.ssl),
              ", certificate of ", connection.server_name, " verified");
    return true;
  }
  const int code = SSL_get_error(connection.ssl, result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    connection.ssl_wants_write = code == SSL_ERROR_WANT_WRITE;
    return true;
  }
  const long verified = SSL_get_verify_result(connection.ssl);
  std::string reason = verified != X509_V_OK ? std::string("certificate verification failed: ") +
                                                   X509_verify_cert_error_string(verified)
                                             : SslReason();
  ERR_clear_error();
  End(connection.id,
      "TLS handshake with " + Text(connection.peer) + " (" + connection.server_name + ") failed: " + reason,
      true);
  return false;
}

bool Transport::ReadStream(Connection& connection, int64_t now) {
  char data[16384];
  while (true) {
    ssize_t received;
    if (connection.ssl) {
      ERR_clear_error();
      const int result = SSL_read(connection.ssl, data, sizeof data);
      if (result <= 0) {
        const int code = SSL_get_error(connection.ssl, result);
        if (code == SSL_ERROR_WANT_READ) break;
        if (code == SSL_ERROR_WANT_WRITE) {
          connection.ssl_wants_write = true;
          break;
        }
        End(connection.id, code == SSL_ERROR_ZERO_RETURN ? "closed by the peer" : "TLS read: " + SslReason(),
            false);
        return false;
      }
      received = result;
    } else {
      received = ::recv(connection.fd, data, sizeof data, MSG_DONTWAIT);
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (received <= 0) {
        End(connection.id, received == 0 ? "closed by the peer" : "read: " + LastError().message(), false);
        return false;
      }
    }
    connection.last_activity = now;
    const std::string_view bytes(data, static_cast<size_t>(received));
    connection.framer.Append(bytes);
    std::string message;
    std::string error;
    // Units are handed up one by one; a handler may queue answers meanwhile.
    while (true) {
      const Framer::Unit unit = connection.framer.Next(&message, &error);
      if (unit == Framer::Unit::kNone) break;
      if (unit == Framer::Unit::kError) {
        // One line, and the connection is gone: nothing after a framing
        // fault can be trusted to start a message.
        log_.Warn("Run - ", KindName(connection.kind), " connection from ", connection.peer,
                  " closed: ", error);
        End(connection.id, error, false, true);
        return false;
      }
      if (unit == Framer::Unit::kPing) {
        connection.out += kPong;
        continue;
      }
      if (unit == Framer::Unit::kPong) continue;
      connection.delivered = true;
      log_.Trace("Run - received from: ", connection.peer, " (", KindName(connection.kind), ")",
                 xlog::Dump(message));
      Received in;
      in.bytes = message;
      in.source = connection.peer;
      in.local_address = connection.local_address;
      in.destination_address = connection.local_address;
      in.kind = connection.kind;
      in.connection = connection.id;
      in.owner = connection.owner;
      const uint64_t id = connection.id;
      if (handlers_.message) handlers_.message(in);
      // The handler may have had it closed (Close runs on this thread only
      // through commands, so the object is still here).
      if (!connections_.contains(id)) return false;
    }
    connection.partial_since =
        connection.framer.Partial() ? (connection.partial_since ? connection.partial_since : now) : 0;
    if (connection.ssl && SSL_pending(connection.ssl) > 0) continue;
    if (static_cast<size_t>(received) < sizeof data && !connection.ssl) break;
  }
  return true;
}

bool Transport::Write(Connection& connection, int64_t now) {
  while (!connection.out.empty()) {
    ssize_t sent;
    if (connection.ssl) {
      ERR_clear_error();
      const int result =
          SSL_write(connection.ssl, connection.out.data(), static_cast<int>(connection.out.size()));
      if (result <= 0) {
        const int code = SSL_get_error(connection.ssl, result);
        if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
          connection.ssl_wants_write = code == SSL_ERROR_WANT_WRITE;
          return true;
        }
        End(connection.id, "TLS write: " + SslReason(), false);
        return false;
      }
      sent = result;
    } else {
      sent = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      if (sent < 0) {
        End(connection.id, "write: " + LastError().message(), false);
        return false;
      }
    }
    connection.out.erase(0, static_cast<size_t>(sent));
    connection.last_activity = now;
  }
  return true;
}

bool Transport::Flush(Connection& connection, int64_t now) {
  if (!Write(connection, now)) return false;
  // A peer that sends requests but never reads our answers would otherwise
  // have them pile up in memory for as long as it likes.
  if (connection.out.size() > kMaxUnsentBytes) {
    End(connection.id, std::to_string(connection.out.size()) + " bytes the peer does not take", false);
    return false;
  }
  return true;
}

void Transport::Service(Connection& connection, short revents, int64_t now) {
  if (!connection.Streaming()) {
    if (!(revents & (POLLOUT | POLLIN | POLLERR | POLLHUP))) return;
    if (!Handshake(connection, now)) return;
    if (!connection.Streaming()) return;
  }
  connection.ssl_wants_write = false;
  if (revents & (POLLIN | POLLERR | POLLHUP)) {
    if (!ReadStream(connection, now)) return;
  }
  Flush(connection, now);
}

void Transport::End(uint64_t id, const std::string& reason, bool failed, bool logged) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  std::unique_ptr<Connection> connection = std::move(found->second);
  connections_.erase(found);
  connection_count_ = connections_.size();
  if (connection->accepted) --accepted_;
  const int owner = connection->owner;
  if (owner >= 0) {
    if (auto owned = owned_.find(owner); owned != owned_.end() && owned->second == id) owned_.erase(owned);
  }
  connection.reset();
  if (failed) {
    log_.Error("Connect - ", reason);
    if (owner >= 0 && handlers_.connection_failed) handlers_.connection_failed(owner, reason);
    return;
  }
  if (!logged) log_.Info("Run - connection ", id, " ended: ", reason);
  if (owner >= 0 && handlers_.connection_lost) handlers_.connection_lost(owner);
}

int64_t Transport::NextDeadline(int64_t now) {
  // Only what must happen wakes the loop: an unfinished connect, an
  // unfinished message, an account connection's keep-alive. An idle
  // connection that has shown it speaks SIP costs nothing.
  int64_t next = -1;
  auto consider = [&next](int64_t at) {
    if (next < 0 || at < next) next = at;
  };
  for (const auto& [id, connection] : connections_) {
    if (!connection->Streaming()) {
      consider(connection->opened + settings_.connect_timeout_ms);
      continue;
    }
    if (connection->partial_since != 0) consider(connection->partial_since + settings_.message_deadline_ms);
    if (connection->accepted && !connection->delivered)
      consider(connection->opened + settings_.message_deadline_ms);
    if (connection->owner >= 0) consider(connection->last_activity + settings_.keepalive_idle_ms);
  }
  return next < 0 ? -1 : std::max<int64_t>(next - now, 0);
}

void Transport::CheckDeadlines(int64_t now) {
  std::vector<std::pair<uint64_t, std::string>> ended;
  std::vector<uint64_t> pinged;
  for (auto& [id, connection] : connections_) {
    if (!connection->Streaming()) {
      if (now >= connection->opened + settings_.connect_timeout_ms) {
        ended.emplace_back(id, "no connection to " + Text(connection->peer) + " within " +
                                   std::to_string(settings_.connect_timeout_ms / 1000) + " s");
      }
      continue;
    }
    if ((connection->partial_since != 0 &&
         now >= connection->partial_since + settings_.message_deadline_ms) ||
        (connection->accepted && !connection->delivered &&
         now >= connection->opened + settings_.message_deadline_ms)) {
      log_.Warn("Run - ", KindName(connection->kind), " connection from ", connection->peer,
                " closed: no whole message within ", settings_.message_deadline_ms, " ms");
      ended.emplace_back(id, std::string());
      continue;
    }
    if (connection->owner >= 0 && connection->out.empty() &&
        now >= connection->last_activity + settings_.keepalive_idle_ms) {
      // RFC 5626 4.4.1: the double CRLF keeps the NAT and the server's
      // idea of the connection alive; the far side answers a single CRLF.
      connection->out = kPing;
      log_.Trace("Run - keep-alive ping to ", connection->peer);
      connection->last_activity = now;
      pinged.push_back(id);
    }
  }
  // Written after the walk: a failed write ends its connection.
  for (uint64_t id : pinged) {
    if (auto found = connections_.find(id); found != connections_.end()) Flush(*found->second, now);
  }
  for (const auto& [id, reason] : ended) {
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    const bool connecting = !found->second->Streaming();
    End(id, reason, connecting, reason.empty());
  }
}

void Transport::Run() {
  // TLS writes go through write(2): a peer gone away must give EPIPE here,
  // not a signal that ends the process. Blocked for this thread only.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::vector<pollfd> waiting;
  std::vector<uint64_t> ids;
  while (running_) {
    int64_t now = SteadyMs();
    TakeCommands(now);
    // A failed write ends its connection, which leaves the map: walk a copy
    // of the ids, not the map itself.
    ids.clear();
    for (const auto& [id, connection] : connections_) {
      if (connection->Streaming() && !connection->out.empty()) ids.push_back(id);
    }
    for (uint64_t id : ids) {
      if (auto found = connections_.find(id); found != connections_.end()) Flush(*found->second, now);
    }
    waiting.clear();
    ids.clear();
    waiting.push_back({udp_fd_, POLLIN, 0});
    waiting.push_back({listen_fd_, POLLIN, 0});
    waiting.push_back({wake_fd_, POLLIN, 0});
    waiting.push_back({watched_fd_, POLLIN, 0});
    for (const auto& [id, connection] : connections_) {
      short events = POLLIN;
      if (!connection->Streaming()) {
        events = connection->state == Connection::State::kConnecting || connection->ssl_wants_write ? POLLOUT
                                                                                                    : POLLIN;
      } else if (!connection->out.empty() || connection->ssl_wants_write) {
        events |= POLLOUT;
      }
      waiting.push_back({connection->fd, events, 0});
      ids.push_back(id);
    }
    const int64_t timeout = NextDeadline(now);
    const int ready =
        ::poll(waiting.data(), waiting.size(),
               timeout < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout, 24 * 3600 * 1000)));
    if (ready < 0) {
      if (errno != EINTR) log_.Error("Run - read error: ", LastError(), ", type: ", "poll");
      continue;
    }
    now = SteadyMs();
    if (waiting[2].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto read = ::read(wake_fd_, &count, sizeof count);
    }
    if (!running_) break;
    if ((waiting[3].revents & POLLIN) && handlers_.watched) handlers_.watched();
    if (waiting[0].revents & (POLLIN | POLLERR | POLLHUP)) ReadDatagram();
    if (waiting[1].revents & POLLIN) Accept(now);
    for (size_t i = 0; i < ids.size(); ++i) {
      const short revents = waiting[4 + i].revents;
      if (revents == 0) continue;
      auto found = connections_.find(ids[i]);
      if (found == connections_.end()) continue;
      Service(*found->second, revents, now);
    }
    CheckDeadlines(now);
  }
  connections_.clear();
  owned_.clear();
  accepted_ = 0;
  connection_count_ = 0;
}

}  // namespace k2v::transport
