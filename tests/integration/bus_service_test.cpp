// The bus face of k2v as the dialer sees it: methods, errors, introspection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "tests/harness/bus.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

// Every test starts a daemon of its own, so settings begin at their defaults and log lines such as
// "updated mode: 0 -> 9" can be expected literally.
class BusServiceTest : public K2vFixture {
 protected:
  void SetUp() override { StartDaemon(); }

  // The error a call ends with ("" when it succeeds).
  std::pair<std::string, std::string> CallError(const std::string& interface, const std::string& method,
                                                const std::function<void(sdbus::MethodCall&)>& fill) {
    // Turns the exception into a pair of error name and message that tests can compare. Only
    // sdbus::Error is caught; anything else leaves the function and fails the test.
    try {
      Call(interface, method, fill);
    } catch (const sdbus::Error& error) {
      return {error.getName(), error.getMessage()};
    }
    return {};
  }

  // The daemon's own threads, without those an emulator or a sanitizer runs
  // beside them.
  int DaemonThreads() {
    int emulator = EmulatorThreads();
    int all = ThreadCount(k2v->pid());
    // A negative count means the number could not be read and is passed on as -1, which callers
    // must check for. Otherwise 12 threads in all, with 1 of an emulator and 1 of a sanitizer,
    // leave 10.
    return emulator < 0 || all < 0 ? -1 : all - emulator - SanitizerThreads();
  }
};

TEST_F(BusServiceTest, ErrorMethodRepliesWithTheGivenError) {
  // Both interfaces carry the Error method, so the same name and text must come back through each.
  for (const char* interface : {kSip, kRtp}) {
    auto error = CallError(interface, "Error", [](sdbus::MethodCall& call) {
      call << std::string("com.velmora.k2v.Error.AccountError") << std::string("No SIP account");
    });
    EXPECT_EQ(error, std::make_pair(std::string("com.velmora.k2v.Error.AccountError"),
                                    std::string("No SIP account")));
  }
  // A malformed error name is refused instead of being sent to the bus.
  auto error = CallError(kSip, "Error", [](sdbus::MethodCall& call) {
    // A D-Bus error name consists of elements joined by dots; this one has spaces and no dot.
    call << std::string("not an error name") << std::string("text");
  });
  EXPECT_EQ(error.first, "org.freedesktop.DBus.Error.InvalidArgs");
  // The Ping shows that the daemon is still there and answering after it refused the name.
  bool alive = false;
  Call(kSip, "Ping") >> alive;
  EXPECT_TRUE(alive);
}

TEST_F(BusServiceTest, BadCallsGetStandardErrors) {
  // The method takes a byte, so a string has the wrong signature even though its text is a number.
  EXPECT_EQ(CallError(kSip, "SetAutoAnswerMode", [](sdbus::MethodCall& c) { c << std::string("3"); }).first,
            "org.freedesktop.DBus.Error.InvalidArgs");
  // Ping takes no arguments; a superfluous one is refused as well.
  EXPECT_EQ(CallError(kSip, "Ping", [](sdbus::MethodCall& c) { c << uint32_t{1}; }).first,
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(CallError(kSip, "NoSuchMethod", {}).first, "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(CallError("com.velmora.k2v.nothing", "Ping", {}).first,
            "org.freedesktop.DBus.Error.UnknownMethod");
  // Starts at a value the check below does not accept, so the 0 can only come from the reply.
  uint8_t mode = 99;
  Call(kSip, "GetAutoAnswerMode") >> mode;
  EXPECT_EQ(mode, 0);  // nothing changed
}

TEST_F(BusServiceTest, SimpleMethods) {
  bool ok = false;
  Call(kSip, "SetCrashLog", [](sdbus::MethodCall& c) { c << std::string("/tmp/crash.log"); }) >> ok;
  EXPECT_TRUE(ok);
  EXPECT_TRUE(k2v->WaitForLine(
      "DEBUG [SipServerDbus-3] SetCrashLog - disabled for incompatibility with 64bit ARM architecture.", 5s));

  // Cleared so that the true of the previous call cannot pass for this reply.
  ok = false;
  Call(kSip, "SetAutoAnswerMode", [](sdbus::MethodCall& c) { c << uint8_t{9}; }) >> ok;
  EXPECT_TRUE(ok);
  uint8_t mode = 0;
  Call(kSip, "GetAutoAnswerMode") >> mode;
  EXPECT_EQ(mode, 9);
  EXPECT_TRUE(k2v->WaitForLine("DEBUG [SipServerDbus-3] SetAutoAnswerMode - updated mode: 0 -> 9", 5s));
  EXPECT_TRUE(k2v->WaitForLine("DEBUG [SipServerDbus-3] GetAutoAnswerMode - mode: 9", 5s));
}

// Without an established call there is nothing to hold or resume: both
// directions are refused, and the handler's line names the flag it got.
TEST_F(BusServiceTest, HoldWithoutACallRepliesFalse) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    // Only lines logged from here on count for the wait below, not those of an earlier pass.
    const size_t from = k2v->LineCount();
    // Starts true, so the expected false must have been read from the reply.
    bool ok = true;
    Call(kSip, "Hold", [on](sdbus::MethodCall& c) { c << on; }) >> ok;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(k2v->WaitForLine(std::string("INFO [SipServerDbus-3] Hold - on: ") + (on ? "true" : "false"),
                                 5s, from));
  }
}

// The members of the com.velmora.k2v interfaces in an introspection
// document, one line each: interface, kind, name and every argument's
// direction, type and name, in order. Annotations and comments are left
// out, and so is the layout of the document.
std::vector<std::string> Members(const std::string& xml) {
  // Walks through the document from match to match, remembering the interface it is in and the
  // member being assembled. In the sip_server interface, Hold ends up as
  // "com.velmora.k2v.sip_server method Hold in:b:on out:b:success".
  std::vector<std::string> members;
  // Group 1 is an interface's name, groups 2 to 4 a member's kind, name and self-closing slash,
  // group 5 an argument's attributes and group 6 a member's end tag. Elements outside these
  // patterns, such as annotations, never match and so are skipped.
  const std::regex element(
      "<interface name=\"([^\"]+)\"|<(method|signal) name=\"([^\"]+)\"\\s*(/?)>|"
      "<arg ([^>]*)/>|</(method|signal)>");
  const std::regex attribute("(\\w+)=\"([^\"]*)\"");
  std::string interface, current;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[1].matched) {
      interface = m[1];
    } else if (m[2].matched) {
      current = interface + " " + m[2].str() + " " + m[3].str();
      // A self-closed member has no arguments and no end tag to wait for, so it is complete at
      // once. The empty current then marks that no member is open.
      if (m[4] == "/") members.push_back(current), current.clear();
    } else if (m[5].matched && !current.empty()) {
      // Attributes are collected by name because documents may write them in different orders.
      std::map<std::string, std::string> fields;
      const std::string text = m[5];
      for (auto a = std::sregex_iterator(text.begin(), text.end(), attribute); a != std::sregex_iterator();
           ++a) {
        fields[(*a)[1]] = (*a)[2];
      }
      // Signal arguments are commonly written without a direction, which is read as "out": the one
      // of audio_frame_stat becomes "out:q:value". A document that spells the direction out gives
      // the same text.
      current += " " + (fields.count("direction") ? fields["direction"] : std::string("out")) + ":" +
                 fields["type"] + ":" + fields["name"];
    } else if (m[6].matched && !current.empty()) {
      members.push_back(current);
      current.clear();
    }
  }
  // Drops the members of other interfaces, such as the standard org.freedesktop.DBus ones, which a
  // served document can list in addition to the daemon's own.
  std::erase_if(members, [](const std::string& member) { return member.rfind("com.velmora.k2v.", 0) != 0; });
  // Sorting makes the comparison independent of the order in which members are declared.
  // Duplicates stay, so a member listed twice still shows up as a difference.
  std::sort(members.begin(), members.end());
  return members;
}

// The interface file is the contract: what the running daemon serves, as
// its own introspection and as gdbus sees it, is exactly what the file
// declares.
TEST_F(BusServiceTest, IntrospectionEqualsTheInterfaceFile) {
  std::ifstream file(K2V_INTERFACE_XML);
  ASSERT_TRUE(file) << K2V_INTERFACE_XML;
  const std::vector<std::string> declared = Members(std::string(std::istreambuf_iterator<char>(file), {}));
  // Two empty lists would be equal, so a file from which nothing was parsed must fail here and not
  // pass the comparisons below.
  ASSERT_GT(declared.size(), 50u);
  std::string xml;
  Call("org.freedesktop.DBus.Introspectable", "Introspect") >> xml;
  EXPECT_EQ(Members(xml), declared);

  std::string error;
  // gdbus is a separate client that parses the introspection data and prints it anew. It is
  // pointed at the test's bus through its environment, since --session would otherwise pick the
  // bus of whoever runs the test.
  auto gdbus = Process::Start({.argv = {"gdbus", "introspect", "--session", "--dest", "com.velmora.k2v",
                                        "--object-path", "/", "--xml"},
                               .env = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}},
                               .name = "gdbus"},
                              &error);
  ASSERT_TRUE(gdbus) << error;
  ASSERT_EQ(gdbus->WaitExit(10s), 0);
  std::string shown;
  for (const auto& line : gdbus->Lines()) shown += line + "\n";
  EXPECT_EQ(Members(shown), declared);
}

TEST_F(BusServiceTest, IntrospectionListsEveryMemberWithItsWireTypes) {
  std::string xml;
  Call("org.freedesktop.DBus.Introspectable", "Introspect") >> xml;
  // Searches the raw text, unlike Members: white space between elements may vary where a pattern
  // has \s*, but the order of arguments and of attributes within each is fixed.
  auto has = [&](const std::string& pattern) { return std::regex_search(xml, std::regex(pattern)); };
  for (const char* method :
       {"Ping", "Exit", "SetCrashLog", "GetAutoAnswerMode", "SetAutoAnswerMode", "Error", "Register"}) {
    EXPECT_TRUE(has(std::string("<method name=\"") + method + "\">")) << method;
  }
  EXPECT_TRUE(has("<interface name=\"com.velmora.k2v.rtp_server\">"));
  EXPECT_TRUE(has("<signal name=\"audio_frame_stat\">\\s*<arg type=\"q\" name=\"value\"/>"));
  EXPECT_TRUE(has("<arg type=\"q\" name=\"sip_code\"/>"));
  EXPECT_TRUE(
      has("<signal name=\"keepalive\">\\s*<arg type=\"y\" name=\"sip_account_index\"/>\\s*"
          "<arg type=\"b\" name=\"alive\"/>\\s*<arg type=\"s\" name=\"to_peer\"/>\\s*"
          "<arg type=\"s\" name=\"to_peer_address\"/>\\s*<arg type=\"x\" name=\"last_received\"/>\\s*"
          "<arg type=\"x\" name=\"interval_calculated\"/>"));
  EXPECT_TRUE(
      has("<method name=\"SetAutoAnswerMode\">\\s*<arg type=\"y\" name=\"mode\" direction=\"in\"/>\\s*"
          "<arg type=\"b\" name=\"success\" direction=\"out\"/>"));
  EXPECT_TRUE(
      has("<method name=\"Dial\">\\s*<arg type=\"y\" name=\"sip_account_index\" direction=\"in\"/>\\s*"
          "<arg type=\"s\" name=\"destination\" direction=\"in\"/>\\s*"
          "<arg type=\"b\" name=\"success\" direction=\"out\"/>"));
  EXPECT_TRUE(
      has("<method name=\"Hold\">\\s*<arg type=\"b\" name=\"on\" direction=\"in\"/>\\s*"
          "<arg type=\"b\" name=\"success\" direction=\"out\"/>"));
  // The closing tag belongs to the pattern, so a third argument would make it fail.
  EXPECT_TRUE(
      has("<signal name=\"dtmf_received\">\\s*<arg type=\"t\" name=\"call_index\"/>\\s*"
          "<arg type=\"s\" name=\"digit\"/>\\s*</signal>"));
  EXPECT_TRUE(
      has("<method name=\"GetActiveCall\">\\s*<arg type=\"b\" name=\"found\" direction=\"out\"/>\\s*"
          "<arg type=\"y\" name=\"sip_account_index\" direction=\"out\"/>\\s*"
          "<arg type=\"y\" name=\"status\" direction=\"out\"/>\\s*"
          "<arg type=\"s\" name=\"status_name\" direction=\"out\"/>\\s*"
          "<arg type=\"b\" name=\"outbound\" direction=\"out\"/>\\s*"
          "<arg type=\"s\" name=\"from_peer\" direction=\"out\"/>\\s*"
          "<arg type=\"s\" name=\"from_display_name\" direction=\"out\"/>\\s*"
          "<arg type=\"s\" name=\"to_peer\" direction=\"out\"/>\\s*"
          "<arg type=\"s\" name=\"to_display_name\" direction=\"out\"/>\\s*"
          "<arg type=\"t\" name=\"call_index\" direction=\"out\"/>"));
  for (const char* signal : {"ready", "network_ready", "exiting", "register_status", "call_status",
                             "sip_response", "call_event", "vm_waiting"}) {
    EXPECT_TRUE(has(std::string("<signal name=\"") + signal + "\">")) << signal;
  }
}

// A path the dialer gives is looked at when it is given, and never waited
// on: a FIFO, which an open() would wait on for a writer (holding a worker,
// or later the SIP loop), is refused at once with the FileError for each
// file argument, and the daemon goes on answering.
TEST_F(BusServiceTest, AFifoGivenForAFileIsRefusedAtOnce) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool stored = false;
  Call(kSip, "UpdateSipAccount",
       [](sdbus::MethodCall& c) {
         c << uint8_t{1} << std::string("alice") << std::string("") << std::string("pw") << std::string("")
           << std::string("127.0.0.1") << uint16_t{5060} << int64_t{0};
       }) >>
      stored;
  ASSERT_TRUE(stored);
  struct Case {
    const char* what;
    const char* interface;
    const char* method;
    std::function<void(sdbus::MethodCall&)> fill;
  };
  const std::vector<Case> cases = {
      {"CA file", kSip, "SetAccountTransport",
       [&](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("tls") << fifo; }},
      {"ringback file", kRtp, "SetRingbackFile", [&](sdbus::MethodCall& c) { c << fifo; }},
      {"recording folder", kRtp, "SetRecording",
       [&](sdbus::MethodCall& c) { c << true << fifo + "/{CALL_ID}-{LEG}" << uint8_t{2}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [name, message] = CallError(c.interface, c.method, c.fill);
    EXPECT_EQ(name, "com.velmora.k2v.Error.FileError") << message;
    EXPECT_NE(message.find("FIFO"), std::string::npos) << message;
    bool alive = false;
    Call(kSip, "Ping") >> alive;
    EXPECT_TRUE(alive);
  }
  // Nothing refused was kept.
  bool enabled = true;
  std::string file_template;
  Call(kRtp, "GetRecording") >> enabled >> file_template;
  EXPECT_FALSE(enabled);
  EXPECT_EQ(file_template, "");
}

// A CA file must hold a certificate: a folder, an empty device and a text
// file are refused when they are given rather than failing every TLS
// connection later. An empty name still means the system's store.
TEST_F(BusServiceTest, ACaFileWithoutCertificatesIsRefused) {
  bool stored = false;
  Call(kSip, "UpdateSipAccount",
       [](sdbus::MethodCall& c) {
         c << uint8_t{1} << std::string("alice") << std::string("") << std::string("pw") << std::string("")
           << std::string("127.0.0.1") << uint16_t{5061} << int64_t{0};
       }) >>
      stored;
  ASSERT_TRUE(stored);
  struct Case {
    std::string ca_file;
    std::string reason;  // in the error's message
  };
  const std::vector<Case> cases = {
      {dir.path(), "a folder"},
      {"/dev/null", "a device"},
      {"/etc/passwd", "no certificate"},
      {dir / "missing.pem", "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca_file);
    const auto [name, message] = CallError(kSip, "SetAccountTransport", [&](sdbus::MethodCall& call) {
      call << uint8_t{1} << std::string("tls") << c.ca_file;
    });
    EXPECT_EQ(name, "com.velmora.k2v.Error.FileError") << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  bool done = false;
  Call(kSip, "SetAccountTransport",
       [](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("tls") << std::string(""); }) >>
      done;
  EXPECT_TRUE(done);
  EXPECT_TRUE(
      k2v->WaitForLine("transport: TLS, address: 127.0.0.1, port: 5061, certificate name: 127.0.0.1, "
                       "CA: system store",
                       5s));
}

TEST_F(BusServiceTest, ThousandConcurrentPingsAreAllAnsweredWithBoundedThreads) {
  constexpr int kCalls = 1000;
  // A caller of its own, driven on this thread: sends all calls at once, then
  // reads replies until every one is in.
  auto caller = sdbus::createSessionBusConnectionWithAddress(bus->address());
  auto ping = sdbus::createProxy(*caller, "com.velmora.k2v", "/");
  int answered = 0;
  std::vector<std::string> errors;
  // Nothing is read between the sends, so the calls pile up at the daemon. The callbacks run
  // later, while this thread drives the connection, and therefore change answered and errors
  // without a lock.
  for (int i = 0; i < kCalls; ++i) {
    ping->callMethodAsync("Ping")
        .onInterface(kSip)
        .withTimeout(std::chrono::seconds(60))
        .uponReplyInvoke([&](const sdbus::Error* error, bool value) {
          // The error pointer is null on success. A reply of true adds 1 and one of false adds
          // nothing, so a false leaves the total short and the wait below runs to its limit.
          if (error)
            errors.push_back(error->getName() + ": " + error->getMessage());
          else
            answered += value;
        });
  }
  // Errors count towards the end of the wait too: 997 good replies and 3 errors make 1000 and stop
  // it at once, after which the check on answered fails and shows the first error.
  DriveUntil(
      *caller, [&] { return answered + static_cast<int>(errors.size()) == kCalls; }, 60s);
  EXPECT_EQ(answered, kCalls) << (errors.empty() ? "" : errors.front());
  // Main thread, bus event loop and at most eight method workers.
  int threads = DaemonThreads();
  // The lower bound also catches the -1 of a failed count, which would otherwise satisfy the upper
  // bound.
  EXPECT_GE(threads, 2) << "thread count not read";
  EXPECT_LE(threads, 10);
}

}  // namespace
}  // namespace k2v::testing
