// The bus service: the connection, the objects exported at "/" and the glue
// that serves their methods on a bounded worker pool.
//
// Threads: the bus library's event-loop thread only queues calls; handlers
// run on MethodPool workers and reply from there. Nothing here holds a lock
// of ours while replying or emitting.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sip_server/bus_text.h"
#include "sip_server/method_pool.h"
#include "sip_server/sip_server.h"
#include "xlog/xlog.h"

namespace k2v::sip_server {

class BusService;

// Standard error name for a call that cannot be queued (pool full or closing).
inline constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// An error reply "com.velmora.k2v.Error.<kind>" with `message` as its text.
sdbus::Error MethodError(const std::string& kind, const std::string& message);

// The SIP interface "com.velmora.k2v.sip_server".
class SipServerDbus {
 public:
  explicit SipServerDbus(SIPServer& server);

  bool Ping();
  bool Exit();
  bool SetCrashLog(const std::string& path);
  uint8_t GetAutoAnswerMode();
  bool SetAutoAnswerMode(uint8_t mode);
  // How long a call may ring unanswered, 1 to 3600 s (120 at start): an
  // incoming one then gets 480, an outgoing one is cancelled. False for a
  // value outside that range.
  bool SetRingTimeout(uint32_t seconds);
  // Sets how account `index` reaches its server: "udp", "tcp" or "tls",
  // with the CA file that vouches for a TLS server (empty: the system's
  // store). The server is looked up again for the transport (RFC 3263),
  // and an account registered before registers again over it. False for
  // an unknown account or transport, or a CA file that cannot be read.
  bool SetAccountTransport(uint8_t index, const std::string& transport, const std::string& ca_file);
  // The server of `account` for its transport: SRV, else the domain's
  // address; the port given, else SRV's, else the transport's default.
  void FindServer(SIPAccount& account, const char* method);
  bool StartServer(const std::string& bind_address, uint16_t bind_port, const std::string& local_address,
                   const std::string& external_address, uint16_t external_port, bool use_rport);
  bool UpdateSipAccount(uint8_t index, const std::string& name, const std::string& auth_name,
                        const std::string& password, const std::string& domain,
                        const std::string& server_address, uint16_t server_port, int64_t register_interval);
  bool Register(uint8_t index);
  // Places a call from account `index` to `destination` (a user or number at
  // the account's domain); false when refused or not sent.
  bool Dial(uint8_t index, const std::string& destination);
  // Answers the incoming call that rings; false when none does.
  bool Answer();
  // Refuses, cancels or ends whatever call is going on; false when there
  // was none.
  bool Hangup();
  // Puts the established call on hold (`on`) or takes it off hold; false
  // when there is no established call or the re-INVITE was not sent. The
  // far side's answer comes later as call_event "call_held" or
  // "call_resumed".
  bool Hold(bool on);
  // The first call found ringing, in progress or established: found,
  // account index, status, status name, outbound, from peer and display
  // name, to peer and display name, call index.
  using ActiveCallValues = std::tuple<bool, uint8_t, uint8_t, std::string, bool, std::string, std::string,
                                      std::string, std::string, uint64_t>;
  using ActiveCall = sdbus::Result<bool, uint8_t, uint8_t, std::string, bool, std::string, std::string,
                                   std::string, std::string, uint64_t>;
  ActiveCallValues GetActiveCall();
  // Whether the media of account `index`'s calls is encrypted from the next
  // call on: "off", "offered" or "required". False for an unknown account
  // or mode; a stored account keeps its mode when UpdateSipAccount
  // replaces it.
  bool SetAccountMediaEncryption(uint8_t index, const std::string& mode);
  // The call GetActiveCall reports: found, its call index, whether its
  // media is encrypted, and the SRTP suite ("" when plain).
  std::tuple<bool, uint64_t, bool, std::string> GetCallEncryption();

  xlog::Xlog log;
  SIPServer* sip_server;  // not owned
};

// Device records as they travel on the bus.
using AudioProfile =
    sdbus::Struct<std::string, std::string, uint32_t, uint32_t>;  // id, description, sinks, sources
using AudioCard = sdbus::Struct<uint32_t, std::string, std::string, std::string,
                                std::vector<AudioProfile>>;  // index, id, driver, active profile, profiles
using AudioService = sdbus::Struct<uint32_t, std::string, std::string>;  // index, id, name (description)

// The media interface "com.velmora.k2v.rtp_server".
class RtpServerDbus {
 public:
  explicit RtpServerDbus(rtp_server::RTPServer& server);

  bool Setup(const std::string& bind_address, uint16_t bind_port, const std::string& local_address,
             uint32_t playback_size, uint32_t record_size);
  bool MutePlayback();
  bool UnmutePlayback();
  bool MuteRecord();
  bool UnmuteRecord();
  // Volumes travel as percent: 100 is unity gain; reading back truncates.
  int16_t GetPlaybackVolume();
  bool SetPlaybackVolume(int16_t percent);
  int16_t GetRecordVolume();
  bool SetRecordVolume(int16_t percent);
  bool SetPlaybackLatency(double seconds);
  bool SetRecordLatency(double seconds);
  bool SendDtmf(uint8_t event, bool end, uint16_t duration);
  bool SetCodecs(const std::vector<uint8_t>& codecs);
  bool SetRingbackFile(const std::string& name);
  // Recording of the calls established from now on: on or off, the file
  // name template, 2 for WAV files (any other value: raw).
  bool SetRecording(bool enabled, const std::string& file_template, uint8_t file_format);
  // Enabled, template, format, and the files being written now (received
  // leg, sent leg; "" when none).
  std::tuple<bool, std::string, uint8_t, std::string, std::string> GetRecording();
  bool StartPlayback();
  bool StopPlayback();

  // Sound devices; failures show as empty values (the engine logs them).
  std::vector<AudioCard> GetAudioCards();
  std::vector<AudioService> GetAudioSources();
  std::vector<AudioService> GetAudioSinks();
  std::tuple<bool, std::string, std::string> SetAudioSource(const std::string& source);
  std::tuple<bool, std::string, std::string> SetAudioSink(const std::string& sink);
  std::tuple<std::string, std::string> GetSourcePort(const std::string& source);
  std::tuple<bool, std::string, std::string> SetSourcePort(const std::string& source,
                                                           const std::string& port);
  std::tuple<std::string, std::string> GetSinkPort(const std::string& sink);
  std::tuple<bool, std::string, std::string> SetSinkPort(const std::string& sink, const std::string& port);
  std::tuple<std::string, std::string> GetAudioProfile(const std::string& card);
  std::tuple<bool, std::string, std::string> SetAudioProfile(const std::string& card,
                                                             const std::string& profile);

  xlog::Xlog log;
  rtp_server::RTPServer* rtp_server;  // not owned
};

// Everything DbusOpen builds, torn down in reverse: the pool stops first, then
// the event loop, then the objects and the connection.
class BusService {
 public:
  ~BusService();
  BusService();
  // Starts the event loop thread; `log` receives the line if the bus is
  // lost, and `lost` then runs on that thread as its last act (it must not
  // wait: Close joins the thread).
  void StartLoop(const xlog::Xlog& log, std::function<void()> lost = {});
  // Makes the event loop look at the connection again. Needed after sending
  // from another thread: a reply or signal that did not fit into the socket
  // waits in the library's queue, and only the loop flushes it.
  void Wake();
  // Stops serving calls; idempotent. Later emissions are refused.
  void Close();
  // Runs `task` on the loop thread, at its next turn (never, once closed).
  void Post(std::function<void()> task);

  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> object;
  std::unique_ptr<SipServerDbus> sip_dbus;
  std::unique_ptr<RtpServerDbus> rtp_dbus;
  // The generated bus objects; they hand calls to the two above.
  std::unique_ptr<class SipAdaptor> sip_adaptor;
  std::unique_ptr<class RtpAdaptor> rtp_adaptor;
  // The dialer's object, for raising its window. Its calls are asynchronous:
  // their replies are handled by whoever processes the connection (the loop,
  // or Close's last flush), and a pending one dies with the proxy, which
  // goes before the connection. Set once by DbusOpen, before the loop runs.
  std::unique_ptr<sdbus::IProxy> ui_proxy;
  // Enough workers for concurrent slow calls (DNS, sound server), few enough
  // for a phone; the queue bounds memory under a flood of calls.
  MethodPool pool{8, 4096};
  std::atomic<bool> closed{false};
  // Runs the bus library's event loop; a lost bus ends it with one log line
  // and the `lost` of StartLoop.
  std::thread loop;
  std::atomic<bool> stop_loop{false};
  int wake_fd = -1;
  std::mutex posted_mutex;                    // held only to add or take tasks
  std::vector<std::function<void()>> posted;  // guarded by posted_mutex

 private:
  void RunLoop(const xlog::Xlog& log);
};

// Runs `body` on the pool and replies with what it returns (a value, a tuple
// of values, or nothing). A thrown sdbus::Error becomes the error reply.
template <typename... Results, typename Body>
void Serve(BusService& service, sdbus::Result<Results...>&& result, Body body) {
  auto shared = std::make_shared<sdbus::Result<Results...>>(std::move(result));
  auto task = [&service, shared, body = std::move(body)]() mutable {
    struct WakeOnExit {
      BusService& service;
      ~WakeOnExit() { service.Wake(); }
    } wake{service};
    auto reply_error = [&](const sdbus::Error& error) {
      try {
        shared->returnError(sdbus::Error(error.getName(), ValidUtf8(error.getMessage())));
      } catch (const sdbus::Error&) {
        // The error itself could not be sent (an invalid error name): say so.
        try {
          shared->returnError(sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                                           "invalid error reply: " + error.getName()));
        } catch (const sdbus::Error&) {
        }
      }
    };
    try {
      if constexpr (sizeof...(Results) == 0) {
        body();
        shared->returnResults();
      } else {
        // Whatever text the answer holds (names from the network, the
        // sound server's device names) goes out as valid UTF-8.
        auto value = body();
        MakeBusText(value);
        if constexpr (sizeof...(Results) > 1) {
          std::apply([&](const auto&... values) { shared->returnResults(values...); }, value);
        } else {
          shared->returnResults(value);
        }
      }
    } catch (const sdbus::Error& error) {
      reply_error(error);
    } catch (const std::exception& error) {
      reply_error(sdbus::Error("org.freedesktop.DBus.Error.Failed", error.what()));
    }
  };
  if (!service.pool.Submit(std::move(task))) {
    try {
      shared->returnError(service.closed
                              ? sdbus::Error("org.freedesktop.DBus.Error.Failed", "service is shutting down")
                              : sdbus::Error(kLimitsExceeded, "too many calls in progress"));
    } catch (const sdbus::Error&) {
    }
  }
}

// True when `name` is a well-formed D-Bus error name ("a.b", elements of
// letters, digits and underscores not starting with a digit, at most 255).
bool IsValidErrorName(const std::string& name);

}  // namespace k2v::sip_server
