// k2vctl run as a person runs it, against the daemon on a private bus: what
// each command changes is read back over the bus, refusals and wrong
// arguments give their exit status and message, and watch prints signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>

#include "tests/harness/bus.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

// The tool's command line; in a cross build it runs through the daemon's emulator.
std::vector<std::string> K2vctlCommand() {
  std::vector<std::string> command = K2vCommand();
  command.back() = K2VCTL_BINARY;
  return command;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

struct Result {
  int status = -1;
  std::vector<std::string> lines;
  std::string text() const { return Joined(lines); }
};

// The daemon's name and object served by the test itself, for what the
// daemon does only in an established call: it answers Hold with `reply`,
// noting each flag, and emits the signals the test asks for.
class DaemonStandIn {
 public:
  DaemonStandIn(const std::string& address, bool reply)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    connection_->requestName("com.velmora.k2v");
    object_ = sdbus::createObject(*connection_, "/");
    object_->registerMethod("Hold").onInterface(kSip).implementedAs([this, reply](bool on) {
      std::lock_guard lock(mutex_);
      holds_.push_back(on);
      return reply;
    });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~DaemonStandIn() {
    connection_->leaveEventLoop();
    object_.reset();
  }
  DaemonStandIn(const DaemonStandIn&) = delete;
  DaemonStandIn& operator=(const DaemonStandIn&) = delete;

  std::vector<bool> Holds() const {
    std::lock_guard lock(mutex_);
    return holds_;
  }
  template <typename... Args>
  void Emit(const std::string& member, const Args&... args) {
    object_->emitSignal(member).onInterface(kSip).withArguments(args...);
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  mutable std::mutex mutex_;
  std::vector<bool> holds_;  // guarded by mutex_
};

class K2vctlTest : public K2vFixture {
 protected:
  // Which of the tool's streams the test reads (a Process merges both).
  enum class Keep { kStdout, kStderr, kBoth };

  // Starts k2vctl on the test's bus. `input`, when given, is its standard
  // input as one line.
  std::unique_ptr<Process> Launch(const std::vector<std::string>& arguments, Keep keep,
                                  const std::optional<std::string>& input = std::nullopt) {
    StartBus();
    const char* redirect = keep == Keep::kStdout   ? " 2>/dev/null"
                           : keep == Keep::kStderr ? " >/dev/null"
                                                   : "";
    const std::string script = input ? std::string("printf '%s\\n' \"$K2VCTL_INPUT\" | \"$@\"") + redirect
                                     : std::string("exec \"$@\"") + redirect;
    std::vector<std::string> argv = {"sh", "-c", script, "sh"};
    for (const auto& word : K2vctlCommand()) argv.push_back(word);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}};
    if (input) env["K2VCTL_INPUT"] = *input;
    std::string error;
    auto process = Process::Start({.argv = argv, .env = env, .cwd = dir.path(), .name = "k2vctl"}, &error);
    EXPECT_TRUE(process) << error;
    return process;
  }

  Result Run(const std::vector<std::string>& arguments, Keep keep = Keep::kStdout,
             const std::optional<std::string>& input = std::nullopt) {
    Result result;
    auto process = Launch(arguments, keep, input);
    if (!process) return result;
    auto status = process->WaitExit(60s);
    EXPECT_TRUE(status) << "k2vctl did not end";
    if (!status) process->Stop();
    result.status = status.value_or(-1);
    result.lines = process->Lines();
    return result;
  }

  template <typename T>
  T Get(const char* interface, const char* method) {
    T value{};
    Call(interface, method) >> value;
    return value;
  }

  std::tuple<bool, std::string, uint8_t> Recording() {
    bool enabled = false;
    std::string file_template, rx, tx;
    uint8_t format = 0;
    Call(kRtp, "GetRecording") >> enabled >> file_template >> format >> rx >> tx;
    return {enabled, file_template, format};
  }

  size_t Count(const std::string& member) {
    auto all = signals->All();
    return std::count_if(all.begin(), all.end(), [&](const ReceivedSignal& s) { return s.member == member; });
  }

  std::vector<std::string> StartArguments() {
    sip_port = FreeUdpPort();
    return {"start",
            "--bind",
            "127.0.0.1",
            "--port",
            std::to_string(sip_port),
            "--rtp-port",
            std::to_string(FreeUdpPort())};
  }

  uint16_t sip_port = 0;
};

// Each row runs one command against the same daemon, in order; `check`
// reads back over the bus what the command should have changed.
TEST_F(K2vctlTest, CommandsChangeWhatTheDaemonReports) {
  StartDaemon();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> output;  // lines expected on standard output
    std::function<void()> check;
  };
  const std::string wav_template = dir / "{CALL_ID}-{DATE}.wav";
  const size_t mark = signals->Count();
  const Case cases[] = {
      {{"status"},
       {"daemon: running", "auto-answer mode: 0", "active call: none", "recording: off, template"},
       {}},
      {{"auto-answer", "2"}, {}, [&] { EXPECT_EQ(Get<uint8_t>(kSip, "GetAutoAnswerMode"), 2); }},
      {{"auto-answer"}, {"2"}, {}},
      {{"record", "on", wav_template},
       {},
       [&] { EXPECT_EQ(Recording(), std::make_tuple(true, wav_template, uint8_t{2})); }},
      // Off keeps the template and the format; on without one keeps it too.
      {{"record", "off"},
       {},
       [&] { EXPECT_EQ(Recording(), std::make_tuple(false, wav_template, uint8_t{2})); }},
      {{"record", "on", "--raw"},
       {},
       [&] {
         auto [enabled, file_template, format] = Recording();
         EXPECT_TRUE(enabled);
         EXPECT_EQ(file_template, wav_template);
         EXPECT_NE(format, 2) << "not raw";
       }},
      {{"status"}, {"recording: on, template \"" + wav_template + "\", raw"}, {}},
      {{"volume", "playback", "80"}, {}, [&] { EXPECT_EQ(Get<int16_t>(kRtp, "GetPlaybackVolume"), 80); }},
      {{"volume", "record", "120"}, {}, [&] { EXPECT_EQ(Get<int16_t>(kRtp, "GetRecordVolume"), 120); }},
      {{"volume"}, {"playback 80%", "record 120%"}, {}},
      {{"volume", "record"}, {"record 120%"}, {}},
      {{"volume", "35"},
       {},
       [&] {
         EXPECT_EQ(Get<int16_t>(kRtp, "GetPlaybackVolume"), 35);
         EXPECT_EQ(Get<int16_t>(kRtp, "GetRecordVolume"), 35);
       }},
      // The bus offers no read-back of the mute switches.
      {{"mute", "playback", "on"}, {}, {}},
      {{"mute", "record", "off"}, {}, {}},
      {StartArguments(), {}, [&] { EXPECT_TRUE(signals->WaitFor("network_ready", 10s, mark)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.arguments));
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 0) << result.text();
    for (const auto& line : c.output) {
      EXPECT_TRUE(std::any_of(result.lines.begin(), result.lines.end(),
                              [&](const std::string& l) { return l.rfind(line, 0) == 0; }))
          << "no line starting with: " << line << "\n"
          << result.text();
    }
    if (c.check) c.check();
  }
}

// Accounts are stored with the password from standard input or a file and
// register with it at a real registrar; the password is never printed.
TEST_F(K2vctlTest, AccountsRegisterWithThePasswordFromStdinOrAFile) {
  StartDaemon();
  const uint16_t registrar_port = FreeUdpPort();
  TempDir kamailio_dir("k2v-kamailio");
  std::string error;
  auto kamailio = StartKamailio(kamailio_dir, registrar_port, {}, &error);
  ASSERT_TRUE(kamailio) << error;
  ASSERT_EQ(Run(StartArguments()).status, 0);

  const std::string password_file = dir / "bob.password";
  std::ofstream(password_file) << "bobpw\n";
  const std::string port = std::to_string(registrar_port);
  const Result stdin_account =
      Run({"account", "add", "1", "alice", "example.test", "127.0.0.1", "--port", port, "--password-stdin"},
          Keep::kBoth, "alicepw");
  EXPECT_EQ(stdin_account.status, 0) << stdin_account.text();
  const Result file_account = Run({"account", "add", "2", "bob", "example.test", "127.0.0.1",
                                   "--port=" + port, "--password-file", password_file},
                                  Keep::kBoth);
  EXPECT_EQ(file_account.status, 0) << file_account.text();
  EXPECT_EQ(stdin_account.text().find("alicepw"), std::string::npos);
  for (const char* mode : {"required", "offered", "off"}) {
    const Result encryption = Run({"account", "encryption", "1", mode}, Keep::kBoth);
    EXPECT_EQ(encryption.status, 0) << mode << ": " << encryption.text();
  }

  // Both digests are right: each account goes through the challenge to 5.
  auto statuses = [&](const std::string& index) {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == "register_status" && s.args[0] == index) out.push_back(s.args[1]);
    }
    return out;
  };
  for (const std::string index : {"1", "2"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Run({"register", index}).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return statuses(index).size() >= 4; }, 10s));
    EXPECT_EQ(statuses(index), (std::vector<std::string>{"2", "3", "4", "5"}));
  }

  const Result listed = Run({"account", "list"}, Keep::kStderr);
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.text().find("accounts cannot be listed"), std::string::npos) << listed.text();
}

// What the daemon refuses comes back as status 1 with the error's name or
// the refused method on standard error.
TEST_F(K2vctlTest, RefusalsExitWithOneAndSayWhy) {
  StartDaemon();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"register", "9"}, "k2vctl: com.velmora.k2v.Error.AccountError: No SIP account"},
      {{"transport", "9", "tcp"}, "k2vctl: the daemon refused SetAccountTransport"},
      {{"transport", "9", "tls", "/nonexistent/ca.pem"}, "k2vctl: the daemon refused SetAccountTransport"},
      {{"account", "add", "3", "", "example.test", "127.0.0.1"},
       "k2vctl: com.velmora.k2v.Error.NameError: No account name specified"},
      {{"dial", "1", ""}, "k2vctl: com.velmora.k2v.Error.AddressError: Destination refused: no destination"},
      {{"account", "encryption", "9", "required"}, "k2vctl: the daemon refused SetAccountMediaEncryption"},
      {{"dial", "1", "bob smith"},
       "k2vctl: com.velmora.k2v.Error.AddressError: Destination refused: control characters, white space, "
       "quotes or angle brackets"},
      {{"dial", "1", "tel:+4930123"},
       "k2vctl: com.velmora.k2v.Error.AddressError: Destination refused: only sip: and sips: URIs are taken, "
       "not tel:"},
      // No call: nowhere to send the tone to, nothing to hold or resume.
      {{"dtmf", "5"}, "k2vctl: the daemon refused SendDtmf"},
      {{"hold"}, "k2vctl: the daemon refused Hold"},
      {{"resume"}, "k2vctl: the daemon refused Hold"},
      {{"start", "--bind", "", "--port", "5060"},
       "k2vctl: com.velmora.k2v.Error.AddressError: Address error"},
      {{"record", "on", "/nonexistent/rec/{LEG}"},
       "k2vctl: com.velmora.k2v.Error.FileError: Recording folder not usable: No such file or directory"},
      // No template set yet: recording on would have nowhere to write.
      {{"record", "on"}, "k2vctl: com.velmora.k2v.Error.TemplateError: No recording template specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.arguments));
    const Result result = Run(c.arguments, Keep::kStderr);
    EXPECT_EQ(result.status, 1) << result.text();
    EXPECT_NE(result.text().find(c.message), std::string::npos) << result.text();
  }
}

TEST_F(K2vctlTest, WithoutTheDaemonEveryCallExitsWithOne) {
  const Result result = Run({"status"}, Keep::kStderr);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.text().find("the k2v daemon is not running"), std::string::npos) << result.text();
}

// Wrong arguments never reach the daemon: status 2 and the usage line.
TEST_F(K2vctlTest, WrongArgumentsExitWithTwoAndTheUsage) {
  StartDaemon();
  struct Case {
    std::vector<std::string> arguments;
    std::string usage;
  };
  const Case cases[] = {
      {{}, "usage: k2vctl <command>"},
      {{"bogus"}, "usage: k2vctl <command>"},
      {{"account"}, "usage: k2vctl <command>"},
      {{"status", "now"}, "usage: k2vctl status"},
      {{"dial", "1"}, "usage: k2vctl dial <index> <destination>"},
      {{"hold", "now"}, "usage: k2vctl hold"},
      {{"resume", "1"}, "usage: k2vctl resume"},
      {{"register", "x"}, "usage: k2vctl register"},
      {{"register", "255"}, "usage: k2vctl register"},
      {{"register", "1", "--force"}, "usage: k2vctl register"},
      {{"transport", "1"}, "usage: k2vctl transport"},
      {{"transport", "1", "sctp"}, "usage: k2vctl transport"},
      {{"transport", "1", "tcp", "ca.pem"}, "usage: k2vctl transport"},
      {{"auto-answer", "256"}, "usage: k2vctl auto-answer"},
      {{"mute", "playback", "maybe"}, "usage: k2vctl mute"},
      {{"mute", "speaker", "on"}, "usage: k2vctl mute"},
      {{"record", "off", "name.wav"}, "usage: k2vctl record"},
      {{"record", "paused"}, "usage: k2vctl record"},
      {{"volume", "playback", "-5"}, "usage: k2vctl volume"},
      {{"volume", "playback", "50", "60"}, "usage: k2vctl volume"},
      {{"start", "--port"}, "usage: k2vctl start"},
      {{"start", "--port", "0"}, "usage: k2vctl start"},
      {{"start", "--rtp-port", "70000"}, "usage: k2vctl start"},
      {{"dtmf", "12x"}, "usage: k2vctl dtmf"},
      {{"account", "add", "1", "alice", "example.test"}, "usage: k2vctl account add"},
      {{"account", "encryption", "1", "sometimes"}, "usage: k2vctl account encryption"},
      {{"account", "encryption", "1"}, "usage: k2vctl account encryption"},
      {{"account", "add", "1", "alice", "example.test", "127.0.0.1", "--password", "alicepw"},
       "usage: k2vctl account add"},
      {{"account", "add", "1", "alice", "example.test", "127.0.0.1", "--password-stdin", "--password-file",
        "f"},
       "usage: k2vctl account add"},
      {{"account", "add", "1", "alice", "example.test", "127.0.0.1", "--password-file", dir / "missing"},
       "usage: k2vctl account add"},
      {{"account", "add", "1", "alice", "example.test", "127.0.0.1", "--transport", "sctp"},
       "usage: k2vctl account add"},
      {{"account", "add", "1", "alice", "example.test", "127.0.0.1", "--transport", "tcp", "--ca-file",
        "ca.pem"},
       "usage: k2vctl account add"},
      {{"account", "add", "1", "alice", "example.test", "127.0.0.1", "--ca-file", "ca.pem"},
       "usage: k2vctl account add"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.arguments));
    const Result result = Run(c.arguments, Keep::kStderr);
    EXPECT_EQ(result.status, 2) << result.text();
    EXPECT_NE(result.text().find(c.usage), std::string::npos) << result.text();
  }
  // Nothing was changed on the way.
  EXPECT_EQ(Get<uint8_t>(kSip, "GetAutoAnswerMode"), 0);
  EXPECT_EQ(Count("network_ready"), 0u);

  const Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"status",       "start",    "account add", "account encryption",
                              "account list", "register", "transport",   "dial",
                              "answer",       "hangup",   "hold",        "resume",
                              "dtmf",         "devices",  "sink",        "source",
                              "volume",       "mute",     "record",      "auto-answer",
                              "ring-timeout", "watch"}) {
    EXPECT_NE(help.text().find(std::string("  ") + command), std::string::npos) << command;
  }
  const Result dial_help = Run({"dial", "--help"});
  EXPECT_EQ(dial_help.status, 0);
  EXPECT_NE(dial_help.text().find("usage: k2vctl dial <index> <destination>"), std::string::npos);
}

// watch prints each signal as one stamped line with the status named, and
// ends with status 0 on SIGINT.
TEST_F(K2vctlTest, WatchPrintsSignalsUntilInterrupted) {
  StartDaemon();
  const uint16_t registrar_port = FreeUdpPort();
  TempDir kamailio_dir("k2v-kamailio");
  std::string error;
  auto kamailio = StartKamailio(kamailio_dir, registrar_port, {}, &error);
  ASSERT_TRUE(kamailio) << error;

  auto watch = Launch({"watch"}, Keep::kBoth);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->WaitForLine("k2vctl: watching com.velmora.k2v", 20s)) << Joined(watch->Lines());

  ASSERT_EQ(Run(StartArguments()).status, 0);
  const std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} ");
  auto ready = watch->WaitForLine("network_ready", 10s);
  ASSERT_TRUE(ready) << Joined(watch->Lines());
  EXPECT_TRUE(std::regex_search(*ready, stamp)) << *ready;
  EXPECT_EQ(ready->substr(13), "network_ready");

  ASSERT_EQ(Run({"account", "add", "1", "alice", "example.test", "127.0.0.1", "--port",
                 std::to_string(registrar_port), "--password-stdin"},
                Keep::kStdout, "alicepw")
                .status,
            0);
  ASSERT_EQ(Run({"register", "1"}).status, 0);
  auto registered = watch->WaitForLine("register_status 5", 10s);
  ASSERT_TRUE(registered) << Joined(watch->Lines());
  EXPECT_EQ(registered->substr(13), "register_status 5 registered account 1");
  EXPECT_TRUE(watch->WaitForLine("register_status 3 register_challenged account 1", 0s));
  // sip_response follows the handling of the answer, so it may come after
  // the status it brought.
  EXPECT_TRUE(watch->WaitForLine("sip_response 200 OK account 1", 10s)) << Joined(watch->Lines());

  ASSERT_TRUE(watch->Signal(SIGINT));
  EXPECT_EQ(watch->WaitExit(20s), 0) << Joined(watch->Lines());
}

// hold and resume are Hold(true) and Hold(false); a daemon that holds the
// call makes them succeed silently.
TEST_F(K2vctlTest, HoldAndResumeAskHoldWithTheirFlag) {
  StartBus();
  DaemonStandIn daemon(bus->address(), /*reply=*/true);
  for (const char* command : {"hold", "resume"}) {
    SCOPED_TRACE(command);
    const Result result = Run({command}, Keep::kBoth);
    EXPECT_EQ(result.status, 0) << result.text();
    EXPECT_TRUE(result.lines.empty()) << result.text();
  }
  EXPECT_EQ(daemon.Holds(), (std::vector<bool>{true, false}));
}

// What only a call brings (digits the far side sent, its answer to hold and
// resume) is printed like every other signal.
TEST_F(K2vctlTest, WatchPrintsReceivedDigitsAndHoldEvents) {
  StartBus();
  DaemonStandIn daemon(bus->address(), /*reply=*/true);
  auto watch = Launch({"watch"}, Keep::kBoth);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->WaitForLine("k2vctl: watching com.velmora.k2v", 20s)) << Joined(watch->Lines());

  struct Case {
    std::function<void()> emit;
    std::string line;  // after the time stamp
  };
  const Case cases[] = {
      {[&] { daemon.Emit("dtmf_received", uint64_t{7}, std::string("5")); }, "dtmf_received 5 call 7"},
      {[&] { daemon.Emit("dtmf_received", uint64_t{7}, std::string("#")); }, "dtmf_received # call 7"},
      {[&] {
         daemon.Emit("call_event", uint8_t{1}, std::string("call_held"), std::string("alice"),
                     std::string("Alice A"), std::string("bob"), std::string(""), true, uint64_t{7});
       },
       "call_event call_held account 1 outbound call 7 from \"Alice A\" <alice> to bob"},
      {[&] {
         daemon.Emit("call_event", uint8_t{1}, std::string("call_resumed"), std::string("alice"),
                     std::string("Alice A"), std::string("bob"), std::string(""), true, uint64_t{7});
       },
       "call_event call_resumed account 1 outbound call 7 from \"Alice A\" <alice> to bob"},
      {[&] {
         daemon.Emit("call_encryption", uint8_t{1}, uint64_t{7}, true,
                     std::string("AES_CM_128_HMAC_SHA1_80"));
       },
       "call_encryption encrypted AES_CM_128_HMAC_SHA1_80 account 1 call 7"},
      {[&] { daemon.Emit("call_encryption", uint8_t{1}, uint64_t{8}, false, std::string()); },
       "call_encryption plain account 1 call 8"},
      {[&] {
         daemon.Emit("call_encryption", uint8_t{1}, uint64_t{9}, false,
                     std::string("AES_CM_128_HMAC_SHA1_80"));
       },
       "call_encryption keys-in-the-clear AES_CM_128_HMAC_SHA1_80 account 1 call 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t from = watch->LineCount();
    c.emit();
    auto printed = watch->WaitForLine(c.line, 10s, from);
    ASSERT_TRUE(printed) << Joined(watch->Lines());
    EXPECT_EQ(printed->substr(13), c.line);
  }

  ASSERT_TRUE(watch->Signal(SIGINT));
  EXPECT_EQ(watch->WaitExit(20s), 0) << Joined(watch->Lines());
}

// Scripts read the status names watch prints: each number a call or a
// registration attempt can reach has its name, and 20 is named after the
// signal it came in. A number that is no status of its kind says so.
TEST_F(K2vctlTest, WatchNamesEveryStatusNumber) {
  StartBus();
  DaemonStandIn daemon(bus->address(), /*reply=*/true);
  auto watch = Launch({"watch"}, Keep::kBoth);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->WaitForLine("k2vctl: watching com.velmora.k2v", 20s)) << Joined(watch->Lines());

  struct Case {
    bool call;  // call_status, else register_status
    uint8_t status;
    std::string name;
  };
  const Case cases[] = {
      {true, 10, "call_inviting"},      {true, 11, "call_challenged"},
      {true, 12, "call_inviting_auth"}, {true, 13, "unknown"},
      {true, 14, "call_trying"},        {true, 15, "call_progress"},
      {true, 16, "call_ringing"},       {true, 17, "call_answered"},
      {true, 18, "call_hanging_up"},    {true, 19, "call_hanging_up_auth"},
      {true, 20, "call_ended"},         {true, 5, "unknown"},
      {false, 2, "registering"},        {false, 3, "register_challenged"},
      {false, 4, "registering_auth"},   {false, 5, "registered"},
      {false, 20, "register_failed"},   {false, 17, "unknown"},
  };
  for (const auto& c : cases) {
    const std::string number = std::to_string(c.status);
    const std::string line = c.call ? "call_status " + number + " " + c.name + " account 1 outbound call 7"
                                    : "register_status " + number + " " + c.name + " account 1";
    SCOPED_TRACE(line);
    const size_t from = watch->LineCount();
    if (c.call) {
      daemon.Emit("call_status", uint8_t{1}, c.status, true, uint64_t{7});
    } else {
      daemon.Emit("register_status", uint8_t{1}, c.status);
    }
    auto printed = watch->WaitForLine(c.call ? "call_status " : "register_status ", 10s, from);
    ASSERT_TRUE(printed) << Joined(watch->Lines());
    EXPECT_EQ(printed->substr(13), line);
  }

  ASSERT_TRUE(watch->Signal(SIGINT));
  EXPECT_EQ(watch->WaitExit(20s), 0) << Joined(watch->Lines());
}

}  // namespace
}  // namespace k2v::testing
