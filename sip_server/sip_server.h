// The SIP user agent: the one `SIPServer` of the process.
//
// Owns the media engine, the bus service and (once started) the SIP transport.
// Threads: created and destroyed by the main thread; its operations are
// called from the bus method workers, the SIP receive loop and the scheduler.
// Flags read across threads are atomics; the bus service pointer is guarded by
// `bus_mutex` only while it is copied, never while a signal is emitted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rtp_server/rtp_server.h"
#include "xlog/xlog.h"

namespace sdbus {
class Signal;
}

namespace k2v::sip_server {

class BusService;

// Well-known names of the bus service.
inline constexpr const char* kBusName = "com.velmora.k2v";
inline constexpr const char* kObjectPath = "/";
inline constexpr const char* kSipInterface = "com.velmora.k2v.sip_server";
inline constexpr const char* kRtpInterface = "com.velmora.k2v.rtp_server";
inline constexpr const char* kErrorPrefix = "com.velmora.k2v.Error.";
inline constexpr const char* kUiBusName = "com.velmora.rozezov_k2v";

class SIPServer {
 public:
  // The server with identifier `id`, its logger and its media engine
  // (identifier 2). Nothing touches the network yet.
  static std::unique_ptr<SIPServer> New(uint16_t id);
  ~SIPServer();
  SIPServer(const SIPServer&) = delete;
  SIPServer& operator=(const SIPServer&) = delete;

  // Clears the run flags of this server and its media engine; the workers
  // notice at their next check.
  void Exit();

  // --- Bus service (dbus_handler.cpp) ---

  // Connects privately to the session bus, exports both objects at "/" and
  // then requests the well-known name (do not queue). False when any step fails.
  bool DbusOpen();
  // Stops serving method calls and closes the service; later emissions fail.
  void DbusClose();
  // Broadcasts signal `name` ("<interface>.<member>") with `arguments` in
  // order; their C++ types decide the wire types. False when not sent.
  template <typename... Args>
  bool DbusEmit(std::string_view name, const Args&... arguments);
  // Sends SIGTERM to `MainPid`.
  void SendTerm();
  // Asks the controlling application to raise its window; waits for its reply.
  void ActivateUI();

  void SendSignalReady();
  void SendSignalNetworkReady();
  void SendSignalExit();
  void SendSignalRegisterStatus(uint8_t account_index, uint8_t status);
  void SendSignalCallStatus(uint8_t account_index, uint8_t status, bool outbound, uint64_t call_index);
  void SendSignalSipResponse(uint8_t account_index, uint64_t call_index, const std::string& call_id,
                             uint8_t q850_code, uint16_t sip_code, const std::string& sip_message);
  void SendSignalCallEvent(uint8_t account_index, const std::string& event_type, const std::string& from_peer,
                           const std::string& from_display_name, const std::string& to_peer,
                           const std::string& to_display_name, bool outbound, uint64_t call_index);
  void SendSignalVMWaiting(uint8_t account_index, const std::string& account, const std::string& address,
                           bool waiting, uint32_t vm_new, uint32_t vm_old, uint32_t vm_urgent_new,
                           uint32_t vm_urgent_old);
  void SendSignalRemoteKeepalive(uint8_t account_index, const std::string& to_peer,
                                 const std::string& to_peer_address, int64_t last_received,
                                 int64_t interval_calculated);
  void SendSignalAudioFrame(uint16_t value, bool flag);

  xlog::Xlog log;
  uint16_t ServerId = 0;
  std::atomic<bool> RunServer{true};
  std::unique_ptr<rtp_server::RTPServer> RTPServer;
  std::atomic<pid_t> MainPid{0};
  bool feature_call_waiting = false;
  std::atomic<uint8_t> auto_answer_mode{0};

 private:
  SIPServer() = default;
  bool EmitSignal(std::string_view name, const std::function<void(sdbus::Signal&)>& fill);

  mutable std::mutex bus_mutex;
  std::shared_ptr<BusService> session_bus;  // guarded by bus_mutex; empty until DbusOpen connected
};

}  // namespace k2v::sip_server

#include "sip_server/sip_server_emit.inl"
