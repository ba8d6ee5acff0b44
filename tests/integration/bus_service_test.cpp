// The bus face of k2v as the dialer sees it: methods, errors, introspection.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "tests/harness/bus.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

class BusServiceTest : public K2vFixture {
 protected:
  void SetUp() override { StartDaemon(); }

  // The error a call ends with ("" when it succeeds).
  std::pair<std::string, std::string> CallError(const std::string& interface, const std::string& method,
                                                const std::function<void(sdbus::MethodCall&)>& fill) {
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
    return emulator < 0 || all < 0 ? -1 : all - emulator - SanitizerThreads();
  }
};

TEST_F(BusServiceTest, ErrorMethodRepliesWithTheGivenError) {
  for (const char* interface : {kSip, kRtp}) {
    auto error = CallError(interface, "Error", [](sdbus::MethodCall& call) {
      call << std::string("com.velmora.k2v.Error.AccountError") << std::string("No SIP account");
    });
    EXPECT_EQ(error, std::make_pair(std::string("com.velmora.k2v.Error.AccountError"),
                                    std::string("No SIP account")));
  }
  // A malformed error name is refused instead of being sent to the bus.
  auto error = CallError(kSip, "Error", [](sdbus::MethodCall& call) {
    call << std::string("not an error name") << std::string("text");
  });
  EXPECT_EQ(error.first, "org.freedesktop.DBus.Error.InvalidArgs");
  bool alive = false;
  Call(kSip, "Ping") >> alive;
  EXPECT_TRUE(alive);
}

TEST_F(BusServiceTest, BadCallsGetStandardErrors) {
  EXPECT_EQ(CallError(kSip, "SetAutoAnswerMode", [](sdbus::MethodCall& c) { c << std::string("3"); }).first,
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(CallError(kSip, "Ping", [](sdbus::MethodCall& c) { c << uint32_t{1}; }).first,
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(CallError(kSip, "NoSuchMethod", {}).first, "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(CallError("com.velmora.k2v.nothing", "Ping", {}).first,
            "org.freedesktop.DBus.Error.UnknownMethod");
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

  ok = false;
  Call(kSip, "SetAutoAnswerMode", [](sdbus::MethodCall& c) { c << uint8_t{9}; }) >> ok;
  EXPECT_TRUE(ok);
  uint8_t mode = 0;
  Call(kSip, "GetAutoAnswerMode") >> mode;
  EXPECT_EQ(mode, 9);
  EXPECT_TRUE(k2v->WaitForLine("DEBUG [SipServerDbus-3] SetAutoAnswerMode - updated mode: 0 -> 9", 5s));
  EXPECT_TRUE(k2v->WaitForLine("DEBUG [SipServerDbus-3] GetAutoAnswerMode - mode: 9", 5s));
}

TEST_F(BusServiceTest, IntrospectionListsEveryMemberWithItsWireTypes) {
  std::string xml;
  Call("org.freedesktop.DBus.Introspectable", "Introspect") >> xml;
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

TEST_F(BusServiceTest, ThousandConcurrentPingsAreAllAnsweredWithBoundedThreads) {
  constexpr int kCalls = 1000;
  // A caller of its own, driven on this thread: sends all calls at once, then
  // reads replies until every one is in.
  auto caller = sdbus::createSessionBusConnectionWithAddress(bus->address());
  auto ping = sdbus::createProxy(*caller, "com.velmora.k2v", "/");
  int answered = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < kCalls; ++i) {
    ping->callMethodAsync("Ping")
        .onInterface(kSip)
        .withTimeout(std::chrono::seconds(60))
        .uponReplyInvoke([&](const sdbus::Error* error, bool value) {
          if (error)
            errors.push_back(error->getName() + ": " + error->getMessage());
          else
            answered += value;
        });
  }
  DriveUntil(
      *caller, [&] { return answered + static_cast<int>(errors.size()) == kCalls; }, 60s);
  EXPECT_EQ(answered, kCalls) << (errors.empty() ? "" : errors.front());
  // Main thread, bus event loop and at most eight method workers.
  int threads = DaemonThreads();
  EXPECT_GE(threads, 2) << "thread count not read";
  EXPECT_LE(threads, 10);
}

}  // namespace
}  // namespace k2v::testing
