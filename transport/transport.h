// The SIP transports: the UDP socket, the TCP listener, the outgoing TCP and
// TLS connections of the accounts, stream framing and keep-alives.
//
// Where a SIP message enters and leaves the phone:
//
//   network -> Transport::Run (one poll loop: UDP, listener, connections)
//           -> Handlers::message (a whole message) -> SIPServer::HandleDialog
//   SIPServer::WritePacket -> Transport::Send -> UDP socket, or the queue of
//           a connection that the loop writes out
//
// The SIP core sees whole messages, never sockets. One thread (Run) owns
// every connection; Send from any other thread only queues and wakes it, so
// no caller ever waits for a connect or a TLS handshake. Datagrams go out at
// once from the caller's thread, as they always did.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/ca_certificates.h"
#include "transport/framer.h"
#include "xlog/xlog.h"

namespace k2v::transport {

enum class Kind : uint8_t { kUdp, kTcp, kTls };

// The most of one datagram that is read: the largest a UDP datagram can
// carry. A message past a path's MTU still arrives whole (in IP fragments),
// and RFC 3261 18.1.1 has every phone take those: a PBX's INVITE with a
// long offer, or the answer to a long Request-URI.
inline constexpr size_t kDatagramReadBytes = 65535;

// "UDP", "TCP", "TLS": as Via's sent-protocol writes them.
const char* KindName(Kind kind);
// "udp", "tcp", "tls": as a URI's transport parameter writes them.
const char* UriName(Kind kind);
// "udp", "tcp" or "tls" in any case; nullopt for anything else.
std::optional<Kind> KindFromName(std::string_view name);

// A whole message as it arrived.
struct Received {
  std::string_view bytes;
  sockaddr_in source{};
  // UDP: the datagram's local and header-destination addresses (IP_PKTINFO),
  // dotted; empty when unknown. Streams: the connection's local address.
  std::string local_address;
  std::string destination_address;
  Kind kind = Kind::kUdp;
  uint64_t connection = 0;  // 0 for UDP
  // The account whose own connection (opened here to its server) it came
  // on; -1 for an accepted connection or a datagram.
  int owner = -1;
};

// Where a message goes.
struct Route {
  Kind kind = Kind::kUdp;
  sockaddr_in destination{};
  // The connection the message answers (RFC 3261 18.2.2): tried first.
  uint64_t connection = 0;
  // The account whose connection carries it, -1 for none. One connection per
  // account, opened when needed and kept.
  int owner = -1;
  // TLS: the name the server's certificate must carry (the account's domain
  // or its SRV target), and the CA certificates to check it with, read
  // from the dialer's CA file when it was given (null: the system's store).
  // `ca_file` only names them in log lines.
  std::string server_name;
  std::shared_ptr<const CaCertificates> ca;
  std::string ca_file;
};

class Transport {
 public:
  struct Settings {
    Framer::Limits framing;
    // Connections accepted on the listener at once; more are closed at once.
    size_t max_accepted = 32;
    // A message begun must be complete within this time, and an accepted
    // connection must bring its first message within it (slow senders).
    int64_t message_deadline_ms = 30000;
    // A quiet account connection gets a CRLFCRLF ping after this long (RFC
    // 5626 4.4.1 suggests 95 to 120 s for connection-oriented transports).
    int64_t keepalive_idle_ms = 100000;
    // Connect and TLS handshake together.
    int64_t connect_timeout_ms = 10000;
  };
  struct Handlers {
    // A whole message; on the loop thread, one at a time.
    std::function<void(const Received&)> message;
    // An account's established connection ended (closed, reset, framing
    // fault); the next message to the server opens a new one.
    std::function<void(int owner)> connection_lost;
    // An account's connection could not be opened (refused, time-out, TLS
    // handshake or certificate check failed); its queued messages are gone.
    std::function<void(int owner, const std::string& reason)> connection_failed;
    // Readiness of the extra descriptor given to Watch.
    std::function<void()> watched;
  };

  explicit Transport(uint16_t id = 1);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void SetSettings(const Settings& settings) { settings_ = settings; }
  void SetHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // A descriptor polled beside the sockets (the network monitor); set before Run.
  void Watch(int fd) { watched_fd_ = fd; }

  // Binds the UDP socket and the TCP listener to address:port. False with
  // the reason in `error` when either cannot be bound; nothing stays open then.
  bool Open(const std::string& address, uint16_t port, std::string* error);
  bool IsOpen() const { return udp_fd_ >= 0; }
  int UdpDescriptor() const { return udp_fd_; }
  // The loop; returns once Stop was called.
  void Run();
  // Ends Run (from any thread) and keeps the sockets from taking more.
  void Stop();
  // Sends `bytes` by `route`: a datagram at once, or queued for a stream
  // connection (opened first when needed). False when it surely did not
  // leave (no socket, datagram refused); a stream's later failure reaches
  // Handlers::connection_failed or connection_lost.
  bool Send(const Route& route, std::string bytes);
  // Closes the connection of `owner` (its transport or server changed).
  void Close(int owner);
  // Open connections (accepted and own), for tests.
  size_t ConnectionCount() const { return connection_count_; }
  uint16_t TcpPort() const;
  // The component's logger ("[Transport-<id>] "), for a test to capture.
  xlog::Xlog& Log() { return log_; }

 private:
  struct Connection;
  struct Command {
    Route route;
    std::string bytes;
    bool close = false;
  };
  void Wake();
  void TakeCommands(int64_t now);
  Connection* OpenConnection(const Route& route, int64_t now);
  void Accept(int64_t now);
  void ReadDatagram();
  void Service(Connection& connection, short revents, int64_t now);
  bool Handshake(Connection& connection, int64_t now);
  bool ReadStream(Connection& connection, int64_t now);
  // Writes what the socket takes now; false when the connection ended.
  bool Write(Connection& connection, int64_t now);
  // Write, and ends a connection whose unsent bytes pass the cap.
  bool Flush(Connection& connection, int64_t now);
  // Closes connection `id`. `failed`: it never opened (an ERROR line); else
  // an INFO line unless `logged` (the caller said why already).
  void End(uint64_t id, const std::string& reason, bool failed, bool logged = false);
  int64_t NextDeadline(int64_t now);
  void CheckDeadlines(int64_t now);

  mutable xlog::Xlog log_;
  Settings settings_;
  Handlers handlers_;
  std::atomic<int> udp_fd_{-1};
  // ReadDatagram's buffer (the receive loop only), too big for its stack.
  std::vector<char> datagram_ = std::vector<char>(kDatagramReadBytes);
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int watched_fd_ = -1;
  std::atomic<bool> running_{true};
  std::mutex commands_mutex_;
  std::vector<Command> commands_;  // guarded by commands_mutex_
  // The loop's own: nothing else touches the connections.
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<int, uint64_t> owned_;  // account -> its connection
  uint64_t next_id_ = 1;
  size_t accepted_ = 0;
  std::atomic<size_t> connection_count_{0};
};

}  // namespace k2v::transport
