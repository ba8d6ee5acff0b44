// k2vctl: drives the k2v daemon over the session bus from a shell.
//
// Every command is one row of kCommands: its words, its arguments and a
// handler. Handlers return the exit status; the bus library reports failures
// as sdbus::Error, which main turns into a message and status 1.
#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "k2v_proxy.h"
#include "sip_server/status.h"

namespace {

constexpr const char* kBusName = "com.velmora.k2v";
constexpr const char* kObjectPath = "/";

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The index the daemon uses for "no account" in signals.
constexpr uint8_t kNoAccount = 255;
// SetRecording's file formats: 2 is WAV, anything else headerless samples.
constexpr uint8_t kWav = 2;
constexpr uint8_t kRaw = 1;
// One DTMF tone: 100 ms in RTP timestamp units (8000 Hz).
constexpr uint16_t kDtmfDuration = 800;

using Proxies =
    sdbus::ProxyInterfaces<com::velmora::k2v::sip_server_proxy, com::velmora::k2v::rtp_server_proxy>;

// ---- Names of the numbers the daemon sends ----

// The status of a call (call_status, GetActiveCall) or of a registration
// attempt (register_status), by the daemon's own names of its numbers.
const char* Named(const char* name) { return *name ? name : "unknown"; }
const char* CallStatusName(uint8_t status) {
  return Named(k2v::sip_server::CallStatusName(static_cast<k2v::sip_server::Status>(status)));
}
const char* RegisterStatusName(uint8_t status) {
  return Named(k2v::sip_server::RegisterStatusName(static_cast<k2v::sip_server::Status>(status)));
}

std::string Account(uint8_t index) {
  return index == kNoAccount ? "account none" : "account " + std::to_string(index);
}

std::string Direction(bool outbound) { return outbound ? "outbound" : "inbound"; }

// A peer with its display name when it has one: "Alice" <alice>.
std::string Peer(const std::string& peer, const std::string& display_name) {
  return display_name.empty() ? peer : "\"" + display_name + "\" <" + peer + ">";
}

// Local wall-clock time as HH:MM:SS.mmm.
std::string Stamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                now.tv_nsec / 1'000'000);
  return text;
}

// ---- The daemon ----

// The generated proxies of both interfaces; every signal becomes one line on
// standard output, once Subscribe has been called.
class K2v final : public Proxies {
 public:
  explicit K2v(sdbus::IConnection& connection) : Proxies(connection, kBusName, kObjectPath) {}
  ~K2v() { unregisterProxy(); }
  void Subscribe() { registerProxy(); }

 private:
  static void Print(const std::string& line) { std::cout << Stamp() << ' ' << line << std::endl; }

  void onCall_event(const uint8_t& account, const std::string& event_type, const std::string& from_peer,
                    const std::string& from_display_name, const std::string& to_peer,
                    const std::string& to_display_name, const bool& outbound, const uint64_t& call) override {
    Print("call_event " + event_type + " " + Account(account) + " " + Direction(outbound) + " call " +
          std::to_string(call) + " from " + Peer(from_peer, from_display_name) + " to " +
          Peer(to_peer, to_display_name));
  }
  void onCall_encryption(const uint8_t& account, const uint64_t& call, const bool& encrypted,
                         const std::string& suite) override {
    // A suite without "encrypted": SRTP whose keys crossed in the clear.
    Print("call_encryption " +
          (encrypted       ? "encrypted " + suite
           : suite.empty() ? std::string("plain")
                           : "keys-in-the-clear " + suite) +
          " " + Account(account) + " call " + std::to_string(call));
  }
  void onCall_status(const uint8_t& account, const uint8_t& status, const bool& outbound,
                     const uint64_t& call) override {
    Print("call_status " + std::to_string(status) + " " + CallStatusName(status) + " " + Account(account) +
          " " + Direction(outbound) + " call " + std::to_string(call));
  }
  void onDtmf_received(const uint64_t& call, const std::string& digit) override {
    Print("dtmf_received " + digit + " call " + std::to_string(call));
  }
  void onExiting() override { Print("exiting"); }
  void onKeepalive(const uint8_t& account, const bool& alive, const std::string& to_peer,
                   const std::string& to_peer_address, const int64_t& last_received,
                   const int64_t& interval) override {
    Print("keepalive " + Account(account) + (alive ? " alive" : " lost") + " to " + to_peer + " " +
          to_peer_address + " last_received " + std::to_string(last_received) + " interval " +
          std::to_string(interval));
  }
  void onNetwork_ready() override { Print("network_ready"); }
  void onReady() override { Print("ready"); }
  void onRegister_status(const uint8_t& account, const uint8_t& status) override {
    Print("register_status " + std::to_string(status) + " " + RegisterStatusName(status) + " " +
          Account(account));
  }
  void onSip_response(const uint8_t& account, const uint64_t& call, const std::string& call_id,
                      const uint8_t& q850_code, const uint16_t& sip_code,
                      const std::string& sip_message) override {
    Print("sip_response " + std::to_string(sip_code) + " " + sip_message + " " + Account(account) + " call " +
          std::to_string(call) + " q850 " + std::to_string(q850_code) + " call-id " + call_id);
  }
  void onVm_waiting(const uint8_t& account, const std::string& name, const std::string& address,
                    const bool& waiting, const uint32_t& vm_new, const uint32_t& vm_old,
                    const uint32_t& vm_urgent_new, const uint32_t& vm_urgent_old) override {
    Print("vm_waiting " + Account(account) + (waiting ? " waiting" : " none") + " new " +
          std::to_string(vm_new) + " old " + std::to_string(vm_old) + " urgent_new " +
          std::to_string(vm_urgent_new) + " urgent_old " + std::to_string(vm_urgent_old) + " for " + name +
          " " + address);
  }
  void onAudio_frame_stat(const uint16_t& value, const bool& flag) override {
    Print("audio_frame_stat " + std::to_string(value) + (flag ? " true" : " false"));
  }
  void onRecording_saved(const std::string& call_id, const std::string& file_name,
                         const uint64_t& bytes) override {
    Print("recording_saved " + file_name + " " + std::to_string(bytes) + " bytes call-id " + call_id);
  }
};

// The bus connection and the proxy, opened by the first command that needs them.
class Context {
 public:
  K2v& Daemon() {
    if (!daemon_) {
      try {
        connection_ = sdbus::createSessionBusConnection();
      } catch (const sdbus::Error& error) {
        throw sdbus::Error(error.getName(), "cannot connect to the session bus: " + error.getMessage());
      }
      daemon_ = std::make_unique<K2v>(*connection_);
    }
    return *daemon_;
  }
  sdbus::IConnection& Connection() {
    Daemon();
    return *connection_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<K2v> daemon_;
};

// ---- Arguments ----

struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;

  std::optional<std::string> Option(const std::string& name) const {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
  bool Flag(const std::string& name) const { return flags.count(name) != 0; }
};

void Complain(const std::string& message) { std::cerr << "k2vctl: " << message << '\n'; }

// `text` as a whole number in [min, max]; nullopt, with a message, otherwise.
template <typename T>
std::optional<T> Number(const std::string& text, long long min, long long max, const std::string& what) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    Complain(what + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) + ": \"" +
             text + "\"");
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// One of `choices`; nullopt, with a message, otherwise.
std::optional<std::string> Choice(const std::string& text, const std::vector<std::string>& choices,
                                  const std::string& what) {
  for (const auto& choice : choices) {
    if (text == choice) return text;
  }
  std::string list;
  for (const auto& choice : choices) list += (list.empty() ? "" : "|") + choice;
  Complain(what + " must be " + list + ": \"" + text + "\"");
  return std::nullopt;
}

// Account indexes: 255 stands for "no account" on the bus and is never stored.
std::optional<uint8_t> AccountIndex(const std::string& text) {
  return Number<uint8_t>(text, 0, 254, "the account index");
}

// The exit status for a method that answers whether it did what was asked.
int Done(bool success, const std::string& method) {
  if (success) return kOk;
  Complain("the daemon refused " + method);
  return kFailed;
}

// ---- Commands ----

int Status(Context& context, const Args&) {
  K2v& k2v = context.Daemon();
  if (!k2v.Ping()) return Done(false, "Ping");
  std::cout << "daemon: running\n";
  std::cout << "auto-answer mode: " << unsigned{k2v.GetAutoAnswerMode()} << '\n';
  auto [found, account, status, status_name, outbound, from_peer, from_display_name, to_peer, to_display_name,
        call] = k2v.GetActiveCall();
  if (found) {
    std::cout << "active call: " << call << ", status " << unsigned{status} << ' '
              << (status_name.empty() ? CallStatusName(status) : status_name) << ", " << Account(account)
              << ", " << Direction(outbound) << ", from " << Peer(from_peer, from_display_name) << " to "
              << Peer(to_peer, to_display_name) << '\n';
    // The lock icon of a phone: whether the call's media is encrypted.
    auto [encryption_found, encryption_call, encrypted, suite] = k2v.GetCallEncryption();
    if (encryption_found && encryption_call == call) {
      std::cout << "call encryption: "
                << (encrypted       ? suite
                    : suite.empty() ? std::string("none")
                                    : suite + ", keys sent in the clear (not secure)")
                << '\n';
    }
  } else {
    std::cout << "active call: none\n";
  }
  auto [enabled, file_template, format, file_rx, file_tx] = k2v.GetRecording();
  std::cout << "recording: " << (enabled ? "on" : "off") << ", template \"" << file_template << "\", "
            << (format == kWav ? "wav" : "raw") << '\n';
  if (!file_rx.empty() || !file_tx.empty()) {
    std::cout << "recording to: " << file_rx << ' ' << file_tx << '\n';
  }
  return kOk;
}

int Start(Context& context, const Args& args) {
  const std::string bind = args.Option("--bind").value_or("0.0.0.0");
  const std::string local = args.Option("--local").value_or("");
  auto port = Number<uint16_t>(args.Option("--port").value_or("5060"), 1, 65535, "--port");
  auto rtp_port = Number<uint16_t>(args.Option("--rtp-port").value_or("10000"), 1, 65535, "--rtp-port");
  if (!port || !rtp_port) return kUsage;
  K2v& k2v = context.Daemon();
  // Buffer sizes 0 keep the daemon's own.
  if (!k2v.Setup(bind, *rtp_port, local, 0, 0)) return Done(false, "Setup");
  return Done(k2v.StartServer(bind, *port, local, "", 0, false), "StartServer");
}

// The password from a file or standard input: never from the command line,
// where every user of the machine can read it.
std::optional<std::string> Password(const Args& args) {
  auto file = args.Option("--password-file");
  if (file && args.Flag("--password-stdin")) {
    Complain("--password-file and --password-stdin exclude each other");
    return std::nullopt;
  }
  std::string password;
  if (file) {
    std::ifstream in(*file);
    if (!in) {
      Complain("cannot read the password file " + *file);
      return std::nullopt;
    }
    std::getline(in, password);
  } else if (args.Flag("--password-stdin")) {
    std::getline(std::cin, password);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

int AccountAdd(Context& context, const Args& args) {
  auto index = AccountIndex(args.words[0]);
  auto port = Number<uint16_t>(args.Option("--port").value_or("0"), 0, 65535, "--port");
  auto interval = Number<int64_t>(args.Option("--interval").value_or("0"), 0, INT32_MAX, "--interval");
  if (!index || !port || !interval) return kUsage;
  std::optional<std::string> transport;
  if (auto chosen = args.Option("--transport")) {
    transport = Choice(*chosen, {"udp", "tcp", "tls"}, "the transport");
    if (!transport) return kUsage;
  }
  const std::string ca_file = args.Option("--ca-file").value_or("");
  if (!ca_file.empty() && transport != "tls") {
    Complain("--ca-file belongs to --transport tls only");
    return kUsage;
  }
  auto password = Password(args);
  if (!password) return kUsage;
  const std::string& name = args.words[1];
  const std::string& domain = args.words[2];
  const std::string& server = args.words[3];
  const std::string auth_name = args.Option("--auth-name").value_or("");
  K2v& k2v = context.Daemon();
  if (!transport) {
    // The account keeps the transport its index had.
    return Done(k2v.UpdateSipAccount(*index, name, auth_name, *password, domain, server, *port, *interval),
                "UpdateSipAccount");
  }
  // Stored without an interval first, so that the daemon registers nothing
  // by the index's previous transport (a UDP REGISTER to a TLS port would
  // wait 32 s for an answer that never comes); the interval follows once
  // the transport is the one wanted.
  if (!k2v.UpdateSipAccount(*index, name, auth_name, *password, domain, server, *port, 0))
    return Done(false, "UpdateSipAccount");
  if (!k2v.SetAccountTransport(*index, *transport, ca_file)) return Done(false, "SetAccountTransport");
  if (*interval == 0) return kOk;
  return Done(k2v.UpdateSipAccount(*index, name, auth_name, *password, domain, server, *port, *interval),
              "UpdateSipAccount");
}

int AccountEncryption(Context& context, const Args& args) {
  auto index = AccountIndex(args.words[0]);
  auto mode = Choice(args.words[1], {"off", "offered", "required", "offered-insecure", "required-insecure"},
                     "the media encryption");
  if (!index || !mode) return kUsage;
  return Done(context.Daemon().SetAccountMediaEncryption(*index, *mode), "SetAccountMediaEncryption");
}

int AccountList(Context&, const Args&) {
  Complain(
      "accounts cannot be listed: the daemon stores them (UpdateSipAccount) but has no method that reads "
      "them "
      "back; 'k2vctl watch' shows the register_status of each account index");
  return kFailed;
}

int Register(Context& context, const Args& args) {
  auto index = AccountIndex(args.words[0]);
  if (!index) return kUsage;
  return Done(context.Daemon().Register(*index), "Register");
}

int Transport(Context& context, const Args& args) {
  auto index = AccountIndex(args.words[0]);
  if (!index) return kUsage;
  auto transport = Choice(args.words[1], {"udp", "tcp", "tls"}, "the transport");
  if (!transport) return kUsage;
  if (args.words.size() > 2 && *transport != "tls") {
    Complain("a CA file belongs to tls only");
    return kUsage;
  }
  const std::string ca_file = args.words.size() > 2 ? args.words[2] : std::string();
  return Done(context.Daemon().SetAccountTransport(*index, *transport, ca_file), "SetAccountTransport");
}

int Dial(Context& context, const Args& args) {
  auto index = AccountIndex(args.words[0]);
  if (!index) return kUsage;
  return Done(context.Daemon().Dial(*index, args.words[1]), "Dial");
}

int Answer(Context& context, const Args&) { return Done(context.Daemon().Answer(), "Answer"); }

int Hangup(Context& context, const Args&) { return Done(context.Daemon().Hangup(), "Hangup"); }

int Hold(Context& context, const Args&) { return Done(context.Daemon().Hold(true), "Hold"); }

int Resume(Context& context, const Args&) { return Done(context.Daemon().Hold(false), "Hold"); }

// The telephone event of a key (RFC 4733): 0-9, * 10, # 11, A-D 12-15.
std::optional<uint8_t> DtmfEvent(char key) {
  if (key >= '0' && key <= '9') return static_cast<uint8_t>(key - '0');
  if (key == '*') return 10;
  if (key == '#') return 11;
  if (key >= 'A' && key <= 'D') return static_cast<uint8_t>(12 + key - 'A');
  if (key >= 'a' && key <= 'd') return static_cast<uint8_t>(12 + key - 'a');
  return std::nullopt;
}

int Dtmf(Context& context, const Args& args) {
  std::vector<uint8_t> events;
  for (char key : args.words[0]) {
    auto event = DtmfEvent(key);
    if (!event) {
      Complain(std::string("not a DTMF key: '") + key + "' (keys: 0-9 * # A-D)");
      return kUsage;
    }
    events.push_back(*event);
  }
  K2v& k2v = context.Daemon();
  // Each key a whole key press (its key-up alone) of one tone's length; the
  // daemon plays them in turn, a pause between them, after we have gone.
  for (uint8_t event : events) {
    if (!k2v.SendDtmf(event, true, kDtmfDuration)) return Done(false, "SendDtmf");
  }
  return kOk;
}

int Devices(Context& context, const Args&) {
  K2v& k2v = context.Daemon();
  const std::pair<const char*, std::vector<sdbus::Struct<uint32_t, std::string, std::string>>> lists[] = {
      {"sinks", k2v.GetAudioSinks()}, {"sources", k2v.GetAudioSources()}};
  // sdbus::Struct is a std::tuple underneath, but not for structured bindings.
  for (const auto& [title, devices] : lists) {
    std::cout << title << ":\n";
    for (const auto& device : devices) {
      std::cout << "  " << std::get<0>(device) << ' ' << std::get<1>(device) << " (" << std::get<2>(device)
                << ")\n";
    }
  }
  std::cout << "cards:\n";
  for (const auto& card : k2v.GetAudioCards()) {
    std::cout << "  " << std::get<0>(card) << ' ' << std::get<1>(card) << " (" << std::get<2>(card)
              << "), profile " << std::get<3>(card) << '\n';
    for (const auto& profile : std::get<4>(card)) {
      std::cout << "    " << std::get<0>(profile) << " (" << std::get<1>(profile) << "), "
                << std::get<2>(profile) << " sinks, " << std::get<3>(profile) << " sources\n";
    }
  }
  return kOk;
}

int Sink(Context& context, const Args& args) {
  auto [success, name, port] = context.Daemon().SetAudioSink(args.words[0]);
  if (success) std::cout << "sink " << name << (port.empty() ? "" : ", port " + port) << '\n';
  return Done(success, "SetAudioSink");
}

int Source(Context& context, const Args& args) {
  auto [success, name, port] = context.Daemon().SetAudioSource(args.words[0]);
  if (success) std::cout << "source " << name << (port.empty() ? "" : ", port " + port) << '\n';
  return Done(success, "SetAudioSource");
}

// volume [playback|record] [PERCENT]: without a direction both are read or set.
int Volume(Context& context, const Args& args) {
  std::vector<std::string> words = args.words;
  std::vector<std::string> directions = {"playback", "record"};
  if (!words.empty() && (words[0] == "playback" || words[0] == "record")) {
    directions = {words[0]};
    words.erase(words.begin());
  }
  if (words.size() > 1) {
    Complain("too many arguments");
    return kUsage;
  }
  std::optional<int16_t> percent;
  if (!words.empty()) {
    percent = Number<int16_t>(words[0], 0, INT16_MAX, "the volume in percent");
    if (!percent) return kUsage;
  }
  K2v& k2v = context.Daemon();
  for (const auto& direction : directions) {
    const bool playback = direction == "playback";
    if (percent) {
      const bool set = playback ? k2v.SetPlaybackVolume(*percent) : k2v.SetRecordVolume(*percent);
      if (!set) return Done(false, playback ? "SetPlaybackVolume" : "SetRecordVolume");
    } else {
      std::cout << direction << ' ' << (playback ? k2v.GetPlaybackVolume() : k2v.GetRecordVolume()) << "%\n";
    }
  }
  return kOk;
}

int Mute(Context& context, const Args& args) {
  auto direction = Choice(args.words[0], {"playback", "record"}, "the direction");
  auto state = Choice(args.words[1], {"on", "off"}, "the state");
  if (!direction || !state) return kUsage;
  K2v& k2v = context.Daemon();
  const bool on = *state == "on";
  if (*direction == "playback") {
    return Done(on ? k2v.MutePlayback() : k2v.UnmutePlayback(), on ? "MutePlayback" : "UnmutePlayback");
  }
  return Done(on ? k2v.MuteRecord() : k2v.UnmuteRecord(), on ? "MuteRecord" : "UnmuteRecord");
}

int Record(Context& context, const Args& args) {
  auto state = Choice(args.words[0], {"on", "off"}, "the state");
  if (!state) return kUsage;
  const bool on = *state == "on";
  if (!on && (args.words.size() > 1 || args.Flag("--raw"))) {
    Complain("record off takes no template and no --raw");
    return kUsage;
  }
  K2v& k2v = context.Daemon();
  // What is not given is kept: the template when none is named, and on
  // `off` the format as well.
  auto [enabled, file_template, format, file_rx, file_tx] = k2v.GetRecording();
  if (on) {
    if (args.words.size() > 1) file_template = args.words[1];
    format = args.Flag("--raw") ? kRaw : kWav;
  }
  return Done(k2v.SetRecording(on, file_template, format), "SetRecording");
}

int RingTimeout(Context& context, const Args& args) {
  auto seconds = Number<uint32_t>(args.words[0], 1, 3600, "the ring time-out in seconds");
  if (!seconds) return kUsage;
  return Done(context.Daemon().SetRingTimeout(*seconds), "SetRingTimeout");
}

int AutoAnswer(Context& context, const Args& args) {
  K2v& k2v = context.Daemon();
  if (args.words.empty()) {
    std::cout << unsigned{k2v.GetAutoAnswerMode()} << '\n';
    return kOk;
  }
  auto mode = Number<uint8_t>(args.words[0], 0, 255, "the auto-answer mode");
  if (!mode) return kUsage;
  return Done(k2v.SetAutoAnswerMode(*mode), "SetAutoAnswerMode");
}

// Prints every signal until SIGINT or SIGTERM. The daemon need not be
// running: its signals are shown from whenever it comes.
int Watch(Context& context, const Args&) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) {
    Complain("cannot wait for signals");
    return kFailed;
  }
  context.Daemon().Subscribe();
  sdbus::IConnection& connection = context.Connection();
  // Told once the subscription stands: from here on nothing is missed.
  std::cerr << "k2vctl: watching " << kBusName << ", Ctrl-C stops" << std::endl;
  for (;;) {
    while (connection.processPendingRequest()) {
    }
    auto poll_data = connection.getEventLoopPollData();
    int timeout_ms = -1;
    if (poll_data.timeout_usec != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1'000'000u + now.tv_nsec / 1000u;
      const uint64_t wait_usec = poll_data.timeout_usec > now_usec ? poll_data.timeout_usec - now_usec : 0;
      timeout_ms = static_cast<int>(std::min<uint64_t>((wait_usec + 999) / 1000, INT32_MAX));
    }
    pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      Complain("waiting for the bus failed");
      close(stop_fd);
      return kFailed;
    }
    if (fds[1].revents & POLLIN) {
      close(stop_fd);
      return kOk;
    }
  }
}

struct Command {
  std::string name;       // one or two words
  std::string arguments;  // for the usage line
  std::string summary;
  size_t min_words;
  size_t max_words;
  std::set<std::string> value_options;
  std::set<std::string> flag_options;
  int (*run)(Context&, const Args&);
};

const std::vector<Command> kCommands = {
    {"status",
     "",
     "whether the daemon answers, auto-answer mode, active call and its encryption, recording",
     0,
     0,
     {},
     {},
     Status},
    {"start",
     "[--bind ADDR] [--port N] [--local ADDR] [--rtp-port N]",
     "set up RTP and start the SIP server (defaults: 0.0.0.0, 5060, learned, 10000)",
     0,
     0,
     {"--bind", "--port", "--local", "--rtp-port"},
     {},
     Start},
    {"account add",
     "<index> <name> <domain> <server> [--port N] [--auth-name X] [--password-file F | --password-stdin] "
     "[--interval S] [--transport udp|tcp|tls [--ca-file F]]",
     "store SIP account <index> (0-254); the password is read from a file or standard input",
     4,
     4,
     {"--port", "--auth-name", "--password-file", "--interval", "--transport", "--ca-file"},
     {"--password-stdin"},
     AccountAdd},
    {"account encryption",
     "<index> off|offered|required[-insecure]",
     "encrypt the media of account <index>'s calls (SRTP): never, when the far side agrees, or always; "
     "keys go only over TLS unless -insecure",
     2,
     2,
     {},
     {},
     AccountEncryption},
    {"account list", "", "explain why accounts cannot be listed", 0, 0, {}, {}, AccountList},
    {"register", "<index>", "register account <index> now", 1, 1, {}, {}, Register},
    {"transport",
     "<index> udp|tcp|tls [CAFILE]",
     "reach the server of account <index> over UDP, TCP or TLS (CAFILE: the CA that vouches for it)",
     2,
     3,
     {},
     {},
     Transport},
    {"dial", "<index> <destination>", "call <destination> from account <index>", 2, 2, {}, {}, Dial},
    {"answer", "", "answer the ringing call", 0, 0, {}, {}, Answer},
    {"hangup", "", "end or refuse the call", 0, 0, {}, {}, Hangup},
    {"hold", "", "put the established call on hold", 0, 0, {}, {}, Hold},
    {"resume", "", "take the call off hold", 0, 0, {}, {}, Resume},
    {"dtmf", "<digits>", "send DTMF keys 0-9 * # A-D in the call", 1, 1, {}, {}, Dtmf},
    {"devices", "", "list sound sinks, sources and cards", 0, 0, {}, {}, Devices},
    {"sink", "<name>", "play call audio on sink <name>", 1, 1, {}, {}, Sink},
    {"source", "<name>", "capture call audio from source <name>", 1, 1, {}, {}, Source},
    {"volume", "[playback|record] [PERCENT]", "show or set the call volumes", 0, 2, {}, {}, Volume},
    {"mute", "playback|record on|off", "mute or unmute call audio", 2, 2, {}, {}, Mute},
    {"record",
     "on|off [template] [--raw]",
     "record calls to files named from the template (WAV unless --raw)",
     1,
     2,
     {},
     {"--raw"},
     Record},
    {"auto-answer", "[MODE]", "show or set the auto-answer mode (0-255)", 0, 1, {}, {}, AutoAnswer},
    {"ring-timeout",
     "<seconds>",
     "how long a call may ring unanswered, either way (1-3600 s, 120 at start)",
     1,
     1,
     {},
     {},
     RingTimeout},
    {"watch", "", "print every signal of the daemon until interrupted", 0, 0, {}, {}, Watch},
};

void PrintUsage(std::ostream& out, const Command& command) {
  out << "usage: k2vctl " << command.name << (command.arguments.empty() ? "" : " " + command.arguments)
      << '\n';
}

void PrintHelp() {
  std::cout << "usage: k2vctl <command> [arguments]\n"
               "Controls the k2v SIP phone daemon on the session bus.\n\ncommands:\n";
  for (const auto& command : kCommands) {
    std::cout << "  " << command.name << (command.arguments.empty() ? "" : " " + command.arguments)
              << "\n      " << command.summary << '\n';
  }
  std::cout
      << "\n'k2vctl <command> --help' describes one command. Exit status: 0 done, 1 refused or failed,\n"
         "2 wrong arguments.\n";
}

// The command named by the first one or two words of `argv`.
const Command* FindCommand(const std::vector<std::string>& argv, size_t* used) {
  for (const auto& command : kCommands) {
    const bool two_words = command.name.find(' ') != std::string::npos;
    if (two_words && argv.size() >= 2 && argv[0] + " " + argv[1] == command.name) {
      *used = 2;
      return &command;
    }
    if (!two_words && !argv.empty() && argv[0] == command.name) {
      *used = 1;
      return &command;
    }
  }
  return nullptr;
}

// Splits the words after the command into arguments and options; false
// (with a message) on an unknown or incomplete option.
bool Parse(const Command& command, const std::vector<std::string>& argv, size_t from, Args* args) {
  bool options_end = false;
  for (size_t i = from; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (options_end || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      args->words.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    if (command.flag_options.count(name) && equals == std::string::npos) {
      args->flags.insert(name);
    } else if (command.value_options.count(name)) {
      if (equals != std::string::npos) {
        args->options[name] = word.substr(equals + 1);
      } else if (i + 1 < argv.size()) {
        args->options[name] = argv[++i];
      } else {
        Complain(name + " needs a value");
        return false;
      }
    } else {
      Complain("unknown option " + word);
      return false;
    }
  }
  if (args->words.size() < command.min_words) {
    Complain("missing arguments");
    return false;
  }
  if (args->words.size() > command.max_words) {
    Complain("too many arguments");
    return false;
  }
  return true;
}

bool IsHelp(const std::string& word) { return word == "--help" || word == "-h"; }

int Run(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    std::cerr << "usage: k2vctl <command> [arguments] ('k2vctl --help' lists the commands)\n";
    return kUsage;
  }
  if (IsHelp(argv[0]) || argv[0] == "help") {
    PrintHelp();
    return kOk;
  }
  size_t used = 0;
  const Command* command = FindCommand(argv, &used);
  if (!command) {
    Complain(argv[0] == "account" ? "account takes add or list" : "unknown command: " + argv[0]);
    std::cerr << "usage: k2vctl <command> [arguments] ('k2vctl --help' lists the commands)\n";
    return kUsage;
  }
  for (size_t i = used; i < argv.size() && argv[i] != "--"; ++i) {
    if (IsHelp(argv[i])) {
      PrintUsage(std::cout, *command);
      std::cout << command->summary << '\n';
      return kOk;
    }
  }
  Args args;
  if (!Parse(*command, argv, used, &args)) {
    PrintUsage(std::cerr, *command);
    return kUsage;
  }
  Context context;
  const int status = command->run(context, args);
  if (status == kUsage) PrintUsage(std::cerr, *command);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const sdbus::Error& error) {
    const std::string& name = error.getName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      Complain(std::string("the k2v daemon is not running: nothing owns ") + kBusName +
               " on the session bus");
    } else {
      Complain(name + ": " + error.getMessage());
    }
  } catch (const std::exception& error) {
    Complain(error.what());
  }
  return kFailed;
}
