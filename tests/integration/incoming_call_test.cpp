// Calls with SIPp as the far phone: SIPp calling the daemon (ringing, the
// auto-answer modes, busy, CANCEL and BYE from the caller, a call for no
// account), the daemon calling a SIPp callee that answers across the
// daemon's CANCEL, rings late or challenges the BYE, and a soak and an
// INVITE flood that must leave the daemon as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/harness/bus.h"
#include "tests/harness/lossy_relay.h"
#include "tests/harness/pulse.h"
#include "tests/harness/sip_peers.h"
#include "tests/harness/sipp_calls.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

std::string Header(const std::string& message, const std::string& name) {
  const size_t start = message.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "";
  const size_t value = start + name.size() + 4;
  return message.substr(value, message.find("\r\n", value) - value);
}

std::string FirstLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

std::vector<std::string> FirstLines(const std::vector<std::string>& messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages) lines.push_back(FirstLine(message));
  return lines;
}

// What a caller that cancels a ringing call hears from the phone.
const std::vector<std::string> kRangThenCancelled = {"SIP/2.0 100 Trying", "SIP/2.0 183 Session Progress",
                                                     "SIP/2.0 180 Ringing", "SIP/2.0 200 OK",
                                                     "SIP/2.0 487 Request Terminated"};

// The count SIPp's final screen gives for message `name` (a code or a
// method), from the first row that shows it.
long ScreenCount(const std::string& screen, const std::string& name) {
  const std::regex row("^\\s*" + name + " (<|-)-+(>)?\\s+([0-9]+)");
  std::istringstream lines(screen.substr(
      screen.rfind("Scenario Screen") == std::string::npos ? 0 : screen.rfind("Scenario Screen")));
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, row)) return std::stol(match[3]);
  }
  return -1;
}

// The cumulative value of counter `name` ("Successful call") on SIPp's
// last statistics screen; -1 when absent.
long StatisticsCount(const std::string& screen, const std::string& name) {
  const std::regex row("^\\s*" + name + "\\s*\\|[^|]*\\|\\s*([0-9]+)");
  std::istringstream lines(screen.substr(
      screen.rfind("Statistics Screen") == std::string::npos ? 0 : screen.rfind("Statistics Screen")));
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, row)) return std::stol(match[1]);
  }
  return -1;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class IncomingCallTest : public K2vFixture {
 protected:
  // The daemon as a phone on 127.0.0.1:sip_port with account 1 "alice"
  // (no registration) and the given auto-answer mode.
  void StartPhone(uint8_t mode) {
    StartDaemon();
    sip_port = FreeUdpPort();
    bool ok = false;
    Call(kRtp, "Setup",
         [&](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << FreeUdpPort() << std::string("127.0.0.1") << uint32_t{0}
             << uint32_t{0};
         }) >>
        ok;
    ASSERT_TRUE(ok);
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << sip_port << std::string("") << std::string("") << uint16_t{0}
             << false;
         }) >>
        ok;
    ASSERT_TRUE(ok);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s));
    SetAccount(1, 9);
    SetMode(mode);
  }

  void SetAccount(uint8_t index, uint16_t server_port) {
    bool ok = false;
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << index << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << server_port << int64_t{0};
         }) >>
        ok;
    ASSERT_TRUE(ok);
  }

  void SetMode(uint8_t mode) {
    bool ok = false;
    Call(kSip, "SetAutoAnswerMode", [&](sdbus::MethodCall& c) { c << mode; }) >> ok;
    ASSERT_TRUE(ok);
  }

  bool CallBool(const std::string& method) {
    bool result = false;
    Call(kSip, method) >> result;
    return result;
  }

  std::unique_ptr<SippCalls> Sipp(const std::string& scenario, std::vector<std::string> args,
                                  const std::string& service = "alice", bool uas = false) {
    args.insert(args.end(), {"-timeout", "60s", "-timeout_error"});
    if (std::find(args.begin(), args.end(), "-m") == args.end()) args.insert(args.end(), {"-m", "1"});
    std::string error;
    auto run = SippCalls::Start(
        {.scenario = scenario, .remote_port = uas ? uint16_t{0} : sip_port, .service = service, .args = args},
        &error);
    EXPECT_TRUE(run) << error;
    return run;
  }

  // The call signals from index `mark` on, one entry per signal: the
  // status number for call_status, the event type for call_event; only
  // those of call `index` when one is given. Every one must carry
  // `account`, and `outbound` when given.
  std::vector<std::string> History(size_t mark, const std::string& account = "1",
                                   std::optional<bool> outbound = false, const std::string& index = "") {
    std::vector<std::string> history;
    const auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      const auto& s = all[i];
      if (s.member != "call_status" && s.member != "call_event") continue;
      const bool status = s.member == "call_status";
      if (!index.empty() && s.args[status ? 3 : 7] != index) continue;
      history.push_back(s.args[1]);
      EXPECT_EQ(s.args[0], account) << s.member << " " << s.args[1];
      if (outbound) {
        EXPECT_EQ(s.args[status ? 2 : 6], *outbound ? "true" : "false") << s.member << " " << s.args[1];
      }
    }
    return history;
  }

  // The call index of the first call status from `mark` on (waited for).
  std::string CallIndexAt(size_t mark) {
    std::string index;
    WaitUntil(
        [&] {
          auto all = signals->All();
          for (size_t i = mark; i < all.size(); ++i) {
            if (all[i].member == "call_status") {
              index = all[i].args[3];
              return true;
            }
          }
          return false;
        },
        10s);
    EXPECT_NE(index, "") << "no call status";
    return index;
  }

  // Waits until the history from `mark` (of call `index` when given) holds
  // status 20 and `event`, and returns it.
  std::vector<std::string> WaitEnd(size_t mark, const std::string& event, const std::string& account = "1",
                                   std::optional<bool> outbound = false, const std::string& index = "") {
    auto ended = [&] {
      auto all = signals->All();
      bool twenty = false, seen = false;
      for (size_t i = mark; i < all.size(); ++i) {
        const bool status = all[i].member == "call_status";
        if (!status && all[i].member != "call_event") continue;
        if (!index.empty() && all[i].args[status ? 3 : 7] != index) continue;
        twenty |= status && all[i].args[1] == "20";
        seen |= !status && all[i].args[1] == event;
      }
      return twenty && seen;
    };
    EXPECT_TRUE(WaitUntil(ended, 10s)) << "no status 20 and " << event;
    return History(mark, account, outbound, index);
  }

  bool WaitStatus(size_t mark, const std::string& status) {
    return WaitUntil(
        [&] {
          auto all = signals->All();
          for (size_t i = mark; i < all.size(); ++i) {
            if (all[i].member == "call_status" && all[i].args[1] == status) return true;
          }
          return false;
        },
        10s);
  }

  size_t CountLines(const std::string& text, size_t from = 0) {
    size_t n = 0;
    auto lines = k2v->Lines();
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
    return n;
  }

  uint16_t sip_port = 0;
};

const std::vector<std::string> kRang = {"14", "call_trying", "15", "call_progress", "16", "call_ringing"};

std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// The same signals, with the statuses in the same order. The event of a
// request the user's thread sent can come after the status the receive
// thread set on its answer, so events are compared as a set.
void ExpectSameCourse(std::vector<std::string> history, std::vector<std::string> expected) {
  auto statuses = [](const std::vector<std::string>& h) {
    std::vector<std::string> numbers;
    for (const auto& entry : h) {
      if (!entry.empty() && std::isdigit(static_cast<unsigned char>(entry[0]))) numbers.push_back(entry);
    }
    return numbers;
  };
  EXPECT_EQ(statuses(history), statuses(expected)) << ::testing::PrintToString(history);
  std::sort(history.begin(), history.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(history, expected);
}

TEST_F(IncomingCallTest, AutoAnswerModesAgainstTheInviteHeaders) {
  StartPhone(0);
  // SIPp calls from the account's server address over UDP: the headers
  // count only with bit 16, the user's word that the network is trusted
  // (mode 2 without it rings whatever the INVITE asks).
  const std::vector<uint8_t> modes = {0, 1, 2, 18, 19, 20, 22, 24, 30};
  // Index 1 is the Answer-Mode Auto request (bit 2), 3 the Call-Info one
  // (bit 4), 4 the Alert-Info one (bit 8).
  const std::vector<std::string> headers = {"", "Answer-Mode: Auto", "Answer-Mode: Manual",
                                            "Call-Info: <http://x>;answer-after=0",
                                            "Alert-Info: <http://x>;info=alert-autoanswer"};
  for (uint8_t mode : modes) {
    SetMode(mode);
    for (size_t h = 0; h < headers.size(); ++h) {
      const bool answered =
          mode == 1 ||
          ((mode & 16) && (((mode & 2) && h == 1) || ((mode & 4) && h == 3) || ((mode & 8) && h == 4)));
      SCOPED_TRACE("mode " + std::to_string(mode) + ", header \"" + headers[h] + "\"");
      const size_t mark = signals->Count();
      std::vector<std::string> args = {"-d", "0"};
      if (!headers[h].empty()) args.insert(args.end(), {"-set", "hdr1", headers[h]});
      // SIPp checks the order on the wire (100, 183 without body, 180, then
      // the 200 with its SDP answer or, for a ringing call, our CANCEL).
      auto sipp = Sipp(answered ? "uac_answered.xml" : "uac_ringing.xml", args);
      ASSERT_TRUE(sipp);
      const SippResult result = sipp->Finish(60s);
      EXPECT_EQ(result.exit_code, 0) << result.Describe();
      if (answered) {
        EXPECT_EQ(WaitEnd(mark, "call_bye"), Then(kRang, {"call_answered", "17", "call_bye", "20"}));
      } else {
        EXPECT_EQ(WaitEnd(mark, "call_cancel"), Then(kRang, {"20", "call_cancel"}));
      }
      // All answers to the INVITE carry one To tag and the account's Contact.
      std::string tag;
      for (const auto& message : result.Received()) {
        if (Header(message, "CSeq").find("INVITE") == std::string::npos) continue;
        const std::string to = Header(message, "To");
        const std::string this_tag =
            to.substr(to.find(";tag=") == std::string::npos ? to.size() : to.find(";tag="));
        EXPECT_NE(this_tag, "") << message;
        if (tag.empty()) tag = this_tag;
        EXPECT_EQ(this_tag, tag) << FirstLine(message);
        if (FirstLine(message) == "SIP/2.0 487 Request Terminated") continue;
        EXPECT_EQ(Header(message, "Contact"), "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">")
            << FirstLine(message);
      }
    }
  }
}

TEST_F(IncomingCallTest, BusyRetransmissionCancelByeAndCallsForNoAccount) {
  StartPhone(0);
  // Nothing to answer or hang up: false, and nothing goes out.
  size_t from = k2v->LineCount();
  EXPECT_FALSE(CallBool("Answer"));
  EXPECT_FALSE(CallBool("Hangup"));
  EXPECT_TRUE(CallBool("Ping"));
  EXPECT_EQ(CountLines("WritePacket", from), 0u);

  {
    SCOPED_TRACE("a second call while the first rings is busy; the user refuses the first");
    const size_t mark = signals->Count();
    auto first = Sipp("uac_refused.xml", {});
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitStatus(mark, "16"));
    const size_t second_mark = signals->Count();
    auto second = Sipp("uac_refused.xml", {});
    ASSERT_TRUE(second);
    const SippResult busy = second->Finish(30s);
    EXPECT_EQ(busy.exit_code, 0) << busy.Describe();
    for (const auto& message : busy.Received()) EXPECT_NE(FirstLine(message), "SIP/2.0 180 Ringing");
    EXPECT_EQ(WaitEnd(second_mark, "busy", "1", false, CallIndexAt(second_mark)),
              std::vector<std::string>({"14", "call_trying", "15", "call_progress", "20", "busy"}));
    EXPECT_TRUE(CallBool("Hangup"));
    const SippResult refused = first->Finish(30s);
    EXPECT_EQ(refused.exit_code, 0) << refused.Describe();
    // The second call's signals came in between.
    auto history = WaitEnd(mark, "busy", "1", false, CallIndexAt(mark));
    EXPECT_EQ(history, Then(kRang, {"20", "busy"}));
  }
  {
    // (A repeated INVITE and its answer repeated are the retransmission
    // tests' and the lossy network's; SIPp would answer a repeated 180 with
    // its INVITE again, for ever.)
    SCOPED_TRACE("the caller cancels");
    const size_t mark = signals->Count();
    auto sipp = Sipp("uac_ringing.xml", {"-d", "200"});
    ASSERT_TRUE(sipp);
    const SippResult result = sipp->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(FirstLines(result.Received()), kRangThenCancelled);
    EXPECT_EQ(WaitEnd(mark, "call_cancel"), Then(kRang, {"20", "call_cancel"}));
  }
  {
    SCOPED_TRACE("answered by the user, hung up by the caller");
    const size_t mark = signals->Count();
    auto sipp = Sipp("uac_answered.xml", {"-d", "100"});
    ASSERT_TRUE(sipp);
    ASSERT_TRUE(WaitStatus(mark, "16"));
    EXPECT_TRUE(CallBool("Answer"));
    const SippResult result = sipp->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(WaitEnd(mark, "call_bye"), Then(kRang, {"call_answered", "17", "call_bye", "20"}));
    // Answer answers calls ringing here only.
    EXPECT_FALSE(CallBool("Answer"));
  }
  {
    SCOPED_TRACE("a second call while the first talks is busy; the user hangs up the first");
    const size_t mark = signals->Count();
    auto first = Sipp("uac_answered.xml", {"-set", "hangup", "phone"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitStatus(mark, "16"));
    EXPECT_TRUE(CallBool("Answer"));
    ASSERT_TRUE(WaitStatus(mark, "17"));
    auto second = Sipp("uac_refused.xml", {});
    ASSERT_TRUE(second);
    const SippResult busy = second->Finish(30s);
    EXPECT_EQ(busy.exit_code, 0) << busy.Describe();
    for (const auto& message : busy.Received()) EXPECT_NE(FirstLine(message), "SIP/2.0 180 Ringing");
    EXPECT_TRUE(CallBool("Hangup"));
    const SippResult result = first->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    // The BYE goes to the caller, in the caller's dialog.
    for (const auto& message : result.Received()) {
      if (FirstLine(message).rfind("BYE ", 0) != 0) continue;
      EXPECT_EQ(FirstLine(message), "BYE sip:caller@127.0.0.1:" + std::to_string(first->port()) + " SIP/2.0");
      EXPECT_EQ(Header(message, "CSeq"), "2 BYE");
      EXPECT_EQ(Header(message, "To").rfind("\"Alice\" <sip:caller@example.test>;tag=", 0), 0u) << message;
    }
    // Our BYE's 200 completes it: that call_bye is the outbound one.
    ExpectSameCourse(WaitEnd(mark, "call_bye", "1", std::nullopt, CallIndexAt(mark)),
                     Then(kRang, {"call_answered", "17", "18", "call_bye_requested", "20", "call_bye"}));
  }
  {
    SCOPED_TRACE(
        "the caller challenges our BYE: re-sent to the caller with credentials, given up at the third");
    const size_t mark = signals->Count();
    from = k2v->LineCount();
    auto sipp = Sipp("uac_bye_challenged.xml", {});
    ASSERT_TRUE(sipp);
    ASSERT_TRUE(WaitStatus(mark, "16"));
    EXPECT_TRUE(CallBool("Answer"));
    ASSERT_TRUE(WaitStatus(mark, "17"));
    EXPECT_TRUE(CallBool("Hangup"));
    const SippResult result = sipp->Finish(30s);
    // SIPp received all three BYEs at its own address and verified the
    // credentials of the second and third.
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_TRUE(k2v->WaitForLine("check the credentials of account: alice", 10s, from));
    ASSERT_TRUE(WaitStatus(mark, "20"));
    ExpectSameCourse(History(mark), Then(kRang, {"call_answered", "17", "18", "call_bye_requested", "19",
                                                 "call_bye_requested", "call_bye_requested", "20"}));
    EXPECT_TRUE(CallBool("Ping"));
    size_t byes = 0;
    for (const auto& message : result.Received()) byes += FirstLine(message).rfind("BYE ", 0) == 0;
    EXPECT_EQ(byes, 3u);
    EXPECT_EQ(CountLines("(BYE", from), 3u);
  }
  {
    SCOPED_TRACE("a call for no account rings with index 255, its answers naming the called user");
    const size_t mark = signals->Count();
    auto sipp = Sipp("uac_ringing.xml", {"-d", "0"}, "nobody");
    ASSERT_TRUE(sipp);
    const SippResult result = sipp->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(WaitEnd(mark, "call_cancel", "255"), Then(kRang, {"20", "call_cancel"}));
    // Whatever the called user's name, an answer that can set up a dialog
    // says where to reach us.
    for (const auto& message : result.Received()) {
      const std::string contact = Header(message, "Contact");
      EXPECT_TRUE(contact.empty() || contact == "<sip:nobody@127.0.0.1:" + std::to_string(sip_port) + ">")
          << FirstLine(message);
      if (FirstLine(message).find(" 180 ") != std::string::npos) EXPECT_FALSE(contact.empty());
    }
  }
  // Every call has ended: again nothing to answer or hang up.
  from = k2v->LineCount();
  EXPECT_FALSE(CallBool("Answer"));
  EXPECT_FALSE(CallBool("Hangup"));
  EXPECT_TRUE(CallBool("Ping"));
  EXPECT_EQ(CountLines("WritePacket", from), 0u);
}

class OutgoingCallEndTest : public IncomingCallTest {
 protected:
  // Account 2 has its server at the SIPp callee; Dial(2, "bob") calls it.
  bool DialAt(const SippCalls& callee) {
    SetAccount(2, callee.port());
    bool sent = false;
    Call(kSip, "Dial", [](sdbus::MethodCall& c) { c << uint8_t{2} << std::string("bob"); }) >> sent;
    return sent;
  }
};

// No call rings for ever. A caller that never cancels (its CANCEL lost, or
// crashed) gets 480 at the ring time-out, and a callee that rings and
// never answers is cancelled; each call ends with call_ring_timeout. The
// time-out takes 1 to 3600 s.
TEST_F(OutgoingCallEndTest, CallsRingingUnansweredEndAtTheRingTimeout) {
  StartPhone(0);
  bool ok = true;
  for (uint32_t refused : {0u, 3601u}) {
    Call(kSip, "SetRingTimeout", [&](sdbus::MethodCall& c) { c << refused; }) >> ok;
    EXPECT_FALSE(ok) << refused;
  }
  Call(kSip, "SetRingTimeout", [](sdbus::MethodCall& c) { c << uint32_t{2}; }) >> ok;
  ASSERT_TRUE(ok);
  {
    SCOPED_TRACE("a caller that never cancels gets 480");
    const size_t mark = signals->Count();
    auto caller = Sipp("uac_ring_unanswered.xml", {});
    ASSERT_TRUE(caller);
    const SippResult result = caller->Finish(60s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(WaitEnd(mark, "call_ring_timeout"), Then(kRang, {"call_ring_timeout", "20"}));
  }
  {
    SCOPED_TRACE("a callee that rings and never answers is cancelled");
    const size_t mark = signals->Count();
    auto callee = Sipp("uas_late_ringing.xml", {}, "alice", true);
    ASSERT_TRUE(callee);
    ASSERT_TRUE(DialAt(*callee));
    const SippResult result = callee->Finish(60s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    const auto history = WaitEnd(mark, "call_ring_timeout", "2", std::nullopt);
    EXPECT_NE(std::find(history.begin(), history.end(), "call_cancel"), history.end())
        << ::testing::PrintToString(history);
    EXPECT_EQ(std::count(history.begin(), history.end(), "17"), 0) << ::testing::PrintToString(history);
  }
}

// A hang-up while the callee's proxy has said only 100 Trying reaches the
// callee at once: the CANCEL goes (RFC 3261 9.1) and the INVITE ends with
// 487. Hung up before even the 100, the dialer hears 18 at once and the
// CANCEL waits for the 100. SIPp fails the call on a CANCEL before its 100
// or none after it.
TEST_F(OutgoingCallEndTest, AHangupBeforeTheCalleeRingsIsCancelled) {
  StartPhone(0);
  for (bool after_trying : {true, false}) {
    SCOPED_TRACE(after_trying ? "after the 100" : "before any answer");
    const size_t mark = signals->Count();
    // Before any answer: the 100 comes 8 s after the INVITE, long after
    // the hang-up.
    auto callee = Sipp("uas_trying_only.xml", {"-d", after_trying ? "0" : "8000"}, "alice", true);
    ASSERT_TRUE(callee);
    ASSERT_TRUE(DialAt(*callee));
    if (after_trying) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            const auto history = History(mark, "2", true);
            return std::find(history.begin(), history.end(), "call_trying") != history.end();
          },
          10s));
    } else {
      ASSERT_TRUE(WaitStatus(mark, "10"));
    }
    EXPECT_TRUE(CallBool("Hangup"));
    ASSERT_TRUE(WaitStatus(mark, "18"));
    const SippResult result = callee->Finish(40s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    const auto history = WaitEnd(mark, "call_cancel", "2", true);
    ExpectSameCourse(
        history, after_trying ? std::vector<std::string>{"10", "call_trying", "18", "call_cancel_requested",
                                                         "20", "call_cancel", "call_cancel"}
                              : std::vector<std::string>{"10", "18", "call_cancel_requested", "20",
                                                         "call_cancel", "call_cancel"});
    // The order on the bus: the dialer heard 18 before the 100 came when
    // it hung up first.
    std::vector<std::string> order;
    const auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].member == "call_status") order.push_back(all[i].args[1]);
      if (all[i].member == "sip_response") order.push_back("sip " + all[i].args[4]);
    }
    const auto at = [&](const std::string& entry) { return std::find(order.begin(), order.end(), entry); };
    ASSERT_NE(at("sip 100"), order.end()) << ::testing::PrintToString(order);
    EXPECT_EQ(at("18") < at("sip 100"), !after_trying) << ::testing::PrintToString(order);
    EXPECT_NE(at("sip 487"), order.end()) << ::testing::PrintToString(order);
  }
}

TEST_F(OutgoingCallEndTest, CrossingAnswerEarlyHangupAndChallengedBye) {
  StartPhone(0);
  {
    SCOPED_TRACE("the callee's 200 crosses our CANCEL: ACK, then BYE");
    const size_t mark = signals->Count();
    const size_t from = k2v->LineCount();
    auto callee = Sipp("uas_cancel_crossing.xml", {}, "alice", true);
    ASSERT_TRUE(callee);
    ASSERT_TRUE(DialAt(*callee));
    ASSERT_TRUE(WaitStatus(mark, "16"));
    EXPECT_TRUE(CallBool("Hangup"));
    const SippResult result = callee->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    ASSERT_TRUE(WaitStatus(mark, "20"));
    auto history = History(mark, "2", std::nullopt);
    EXPECT_EQ(std::count(history.begin(), history.end(), "17"), 0) << ::testing::PrintToString(history);
    // The user hung up: no sound starts for the answer that came too late.
    EXPECT_EQ(CountLines("StartPlaybackStream", from), 0u);
  }
  {
    SCOPED_TRACE("hung up while only 100 Trying came: cancelled, the callee never rings");
    const size_t mark = signals->Count();
    auto callee = Sipp("uas_late_ringing.xml", {}, "alice", true);
    ASSERT_TRUE(callee);
    ASSERT_TRUE(DialAt(*callee));
    ASSERT_TRUE(signals->WaitFor("call_event", 10s, mark));
    EXPECT_TRUE(CallBool("Hangup"));
    // The hang-up must have come before the callee rang, or this case
    // tests nothing.
    for (const auto& entry : History(mark, "2", std::nullopt)) EXPECT_NE(entry, "call_ringing");
    const SippResult result = callee->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    ASSERT_TRUE(WaitStatus(mark, "20"));
    auto history = History(mark, "2", std::nullopt);
    EXPECT_EQ(std::count(history.begin(), history.end(), "17"), 0) << ::testing::PrintToString(history);
  }
  {
    SCOPED_TRACE("the callee challenges our BYE three times");
    const size_t mark = signals->Count();
    const size_t from = k2v->LineCount();
    auto callee = Sipp("uas_bye_challenged.xml", {}, "alice", true);
    ASSERT_TRUE(callee);
    ASSERT_TRUE(DialAt(*callee));
    ASSERT_TRUE(WaitStatus(mark, "17"));
    EXPECT_TRUE(CallBool("Hangup"));
    const SippResult result = callee->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_TRUE(k2v->WaitForLine("check the credentials of account: alice", 10s, from));
    ASSERT_TRUE(WaitStatus(mark, "20"));
    auto history = History(mark, "2", std::nullopt);
    EXPECT_EQ(std::count(history.begin(), history.end(), "call_bye_requested"), 3)
        << ::testing::PrintToString(history);
    EXPECT_EQ(history.back(), "20");
  }
  EXPECT_FALSE(CallBool("Hangup"));
}

// Whoever challenges the phone's BYE gets the account's credentials (a
// digest of its password, to be guessed at offline) only when the BYE goes
// to the account's server and the challenge is for the account's realm. A
// caller that reached the phone directly from another host gets none, in
// the account's realm or another, and nor does the server's address in a
// realm not the account's. The BYE is refused, the call ends, and one WARN
// line says why.
TEST_F(IncomingCallTest, ChallengedByeGivesNoCredentialsToStrangers) {
  StartPhone(0);
  struct Case {
    const char* caller;  // the account's server is 127.0.0.1
    const char* realm;   // the account's domain is example.test
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.2", "example.test", "not to the server of account alice"},
      {"127.0.0.2", "evil.realm", "not to the server of account alice"},
      {"127.0.0.1", "evil.realm", "realm \"evil.realm\" is not that of account alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("caller ") + c.caller + ", realm " + c.realm);
    const size_t mark = signals->Count();
    const size_t from = k2v->LineCount();
    std::string error;
    auto sipp = SippCalls::Start({.scenario = "uac_bye_challenged_stranger.xml",
                                  .remote_port = sip_port,
                                  .args = {"-set", "realm", c.realm, "-m", "1", "-timeout", "60s"},
                                  .media_address = c.caller,
                                  .address = c.caller},
                                 &error);
    ASSERT_TRUE(sipp) << error;
    ASSERT_TRUE(WaitStatus(mark, "16"));
    EXPECT_TRUE(CallBool("Answer"));
    ASSERT_TRUE(WaitStatus(mark, "17"));
    EXPECT_TRUE(CallBool("Hangup"));
    EXPECT_TRUE(WaitStatus(mark, "20")) << "the refused BYE did not end the call";
    EXPECT_TRUE(k2v->WaitForLine(c.why, 10s, from));
    const SippResult result = sipp->Finish(1s);
    size_t byes = 0;
    for (const auto& message : result.Received()) {
      if (FirstLine(message).rfind("BYE ", 0) != 0) continue;
      ++byes;
      EXPECT_EQ(Header(message, "Authorization"), "") << "credentials for the challenger";
    }
    EXPECT_EQ(byes, 1u) << result.Describe();
    EXPECT_EQ(CountLines("not answered", from), 1u);
  }
}

// Many calls one after another, each answered and hung up by the caller:
// none may fail and none may stay behind. (The full soak, its memory and
// CPU figures are bench/incoming_soak.sh.)
TEST_F(IncomingCallTest, CallsOneAfterAnotherAllAnsweredAndEnded) {
  StartPhone(1);
  const int threads = ThreadCount(k2v->pid());
  constexpr int kCalls = 100;
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_answered.xml", {"-m", std::to_string(kCalls), "-r", "10", "-l", "1", "-d", "50"});
  ASSERT_TRUE(sipp);
  const SippResult result = sipp->Finish(120s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_EQ(ScreenCount(result.screen, "BYE"), kCalls);
  auto count = [&](const std::string& member, const std::string& value) {
    auto all = signals->All();
    return std::count_if(all.begin() + static_cast<long>(mark), all.end(),
                         [&](const ReceivedSignal& s) { return s.member == member && s.args[1] == value; });
  };
  EXPECT_TRUE(WaitUntil([&] { return count("call_status", "20") == kCalls; }, 10s));
  EXPECT_EQ(count("call_status", "17"), kCalls);
  EXPECT_EQ(count("call_event", "call_bye"), kCalls);
  bool found = true;
  Call(kSip, "GetActiveCall") >> found;
  EXPECT_FALSE(found);
  EXPECT_LE(ThreadCount(k2v->pid()), threads + 1);
}

// Calls through a relay that loses a fifth of the datagrams in each
// direction (seeded, so a failing run can be replayed): the daemon's
// retransmissions and SIPp's must carry every call to 17 and back to 20 on
// both sides, whichever side calls.
class LossyNetworkTest : public IncomingCallTest {
 protected:
  static constexpr double kLoss = 0.2;
  // Calls per direction; fewer under the emulator, where a call takes
  // several times as long.
  static int Calls() { return UnderEmulator() ? 25 : 100; }

  // A relay between the daemon (A) and SIPp (B; learned from its first
  // datagram when `sipp_port` is 0).
  std::unique_ptr<LossyRelay> Relay(uint16_t sipp_port, uint64_t seed) {
    std::string error;
    auto relay = LossyRelay::Start({.a_port = sip_port,
                                    .b_port = sipp_port,
                                    .a_to_b = {.loss = kLoss},
                                    .b_to_a = {.loss = kLoss},
                                    .seed = seed},
                                   &error);
    EXPECT_TRUE(relay) << error;
    return relay;
  }

  // SIPp's own retransmissions are given room too: the test is about the
  // daemon's, and one call of SIPp giving up would fail the run.
  std::vector<std::string> SippArgs(const LossyRelay& relay) {
    return {"-m",
            std::to_string(Calls()),
            "-set",
            "relay_port",
            std::to_string(relay.port_for_a()),
            "-max_invite_retrans",
            "10",
            "-max_non_invite_retrans",
            "12",
            "-timeout",
            "600s"};
  }

  // How many calls signalled status `status` from `mark` on.
  long Reached(size_t mark, const std::string& status) {
    auto all = signals->All();
    return std::count_if(all.begin() + static_cast<long>(mark), all.end(), [&](const ReceivedSignal& s) {
      return s.member == "call_status" && s.args[1] == status;
    });
  }
};

TEST_F(LossyNetworkTest, CallsFromSippAllAnsweredAndEnded) {
  StartPhone(1);
  auto relay = Relay(0, 1);
  ASSERT_TRUE(relay);
  const size_t mark = signals->Count();
  std::string error;
  auto args = SippArgs(*relay);
  // One call at a time: the daemon refuses a second one as busy.
  args.insert(args.end(), {"-l", "1", "-d", "50", "-recv_timeout", "40000"});
  auto sipp = SippCalls::Start({.scenario = "lossy/uac_call.xml",
                                .remote_port = relay->port_for_b(),
                                .args = args,
                                .trace_messages = true},
                               &error);
  ASSERT_TRUE(sipp) << error;
  const SippResult result = sipp->Finish(900s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_TRUE(WaitUntil([&] { return Reached(mark, "20") == Calls(); }, 60s));
  EXPECT_EQ(Reached(mark, "17"), Calls());
  EXPECT_EQ(Reached(mark, "20"), Calls());
  const auto a_to_b = relay->a_to_b();
  EXPECT_GT(a_to_b.dropped, 0u);
  std::cout << "relay: " << a_to_b.dropped << " of " << a_to_b.received << " from the daemon lost, "
            << relay->b_to_a().dropped << " of " << relay->b_to_a().received << " from SIPp\n";
}

TEST_F(LossyNetworkTest, CallsToSippAllAnsweredAndEnded) {
  StartPhone(0);
  const uint16_t sipp_port = FreeUdpPort();
  auto relay = Relay(sipp_port, 2);
  ASSERT_TRUE(relay);
  std::string error;
  auto callee = SippCalls::Start(
      {.scenario = "lossy/uas_call.xml",
       // No -m: a late copy of a BYE whose call SIPp has ended would count
       // as a call of its own. The count comes from its successful calls.
       // An unexpected message is logged, not fatal: a copy of the INVITE
       // can come after the call has ended (see the scenario).
       .args = {"-set", "relay_port", std::to_string(relay->port_for_a()), "-max_non_invite_retrans", "12",
                "-timeout", "900s", "-default_behaviors", "all,-abortunexp"},
       .trace_messages = false,
       .port = sipp_port},
      &error);
  ASSERT_TRUE(callee) << error;
  SetAccount(2, relay->port_for_a());
  int established = 0, ended = 0;
  for (int call = 0; call < Calls(); ++call) {
    const size_t mark = signals->Count();
    bool sent = false;
    Call(kSip, "Dial", [](sdbus::MethodCall& c) { c << uint8_t{2} << std::string("bob"); }) >> sent;
    if (!sent) break;
    if (!WaitUntil([&] { return Reached(mark, "17") == 1 || Reached(mark, "20") == 1; }, 60s)) break;
    if (Reached(mark, "17") != 1) break;
    ++established;
    EXPECT_TRUE(CallBool("Hangup"));
    if (!WaitUntil([&] { return Reached(mark, "20") == 1; }, 60s)) break;
    ++ended;
  }
  callee->Quit();
  const SippResult result = callee->Finish(60s);
  EXPECT_EQ(established, Calls()) << result.Describe();
  EXPECT_EQ(ended, Calls()) << result.Describe();
  EXPECT_EQ(StatisticsCount(result.screen, "Successful call"), Calls()) << result.Describe();
  // What SIPp let pass as unexpected may only be late copies: of an
  // INVITE, or the ACK the phone owes every copy of a 200 (RFC 3261
  // 13.2.2.4), one of which can reach it after its BYE has ended the call
  // on SIPp's side.
  std::istringstream errors(result.errors);
  for (std::string line; std::getline(errors, line);) {
    if (line.find("on unexpected message") == std::string::npos) continue;
    EXPECT_TRUE(line.find("received 'INVITE ") != std::string::npos ||
                line.find("received 'ACK ") != std::string::npos)
        << line;
  }
  std::cout << "relay: " << relay->a_to_b().dropped << " of " << relay->a_to_b().received
            << " from the daemon lost, " << relay->b_to_a().dropped << " of " << relay->b_to_a().received
            << " from SIPp\n";
}

// Distinct INVITEs as fast as the daemon answers them: the daemon rings for
// the first and refuses all the rest as busy (a refused call holds no place
// in the table of calls, so the cap is never reached), and stays itself: it
// answers OPTIONS and the bus, its threads and its memory bounded. SIPp keeps a few INVITEs unanswered at a
// time
// (-l), never more than the daemon's socket queue holds: every INVITE
// reaches the daemon however slowly it runs, so the cap is reached on any
// machine. (Sent without a bound, the INVITEs a slow daemon had not read
// yet were dropped by the kernel, and it might never see 1024 of them.)
TEST_F(IncomingCallTest, InviteFloodLeavesTheDaemonAnswering) {
  // A small quarantine, so that the daemon's resident memory shows what it
  // keeps rather than what the address sanitizer holds back.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
  StartPhone(0);
  if (asan) {
    setenv("ASAN_OPTIONS", asan, 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  const int threads = ThreadCount(k2v->pid());
  const long resident = ResidentKb(k2v->pid());
  const size_t from = k2v->LineCount();
  const auto start = std::chrono::steady_clock::now();
  // Twice the cap: were refused calls kept, the second half would get 503.
  constexpr int kInvites = 2048;
  std::string error;
  auto sipp = SippCalls::Start({.scenario = "uac_flood.xml",
                                .remote_port = sip_port,
                                .args = {"-m", std::to_string(kInvites), "-r", "5000", "-l", "16", "-timeout",
                                         "300s", "-timeout_error"},
                                .trace_messages = false},
                               &error);
  ASSERT_TRUE(sipp) << error;
  // The threads are sampled while the flood lasts.
  int most_threads = threads;
  while (!sipp->Ended(50ms)) most_threads = std::max(most_threads, ThreadCount(k2v->pid()));
  const SippResult result = sipp->Finish(1s);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  const long rang = ScreenCount(result.screen, "180");
  const long busy = ScreenCount(result.screen, "486");
  const long full = ScreenCount(result.screen, "503");
  EXPECT_EQ(rang, 1) << result.screen;
  EXPECT_EQ(busy, kInvites - 1) << result.screen;
  EXPECT_EQ(std::max(full, 0L), 0) << result.screen;
  EXPECT_TRUE(WaitUntil([&] { return SipAnswers(sip_port); }, 30s));
  EXPECT_TRUE(CallBool("Ping"));
  EXPECT_LE(most_threads, threads + 1);
  const long grown = ResidentKb(k2v->pid()) - resident;
  // Under an emulator the figure is mostly the emulator's own code cache.
  // Under the address sanitizer each of the responses kept for copies costs
  // several times its size (red zones, the quarantine).
  const long bound = UnderAddressSanitizer() ? 128 * 1024 : 64 * 1024;
  if (!UnderEmulator()) EXPECT_LT(grown, bound) << "resident memory grew by " << grown << " kB";
  // The refusals are logged once a second at most, counted up to now: the
  // daemon may still have been answering a backlog when SIPp ended.
  const auto answering = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - start + std::chrono::milliseconds(999));
  EXPECT_LE(CountLines("INVITE refused with 503", from), static_cast<size_t>(answering.count()) + 1);
  // The first call still rings and can be refused.
  EXPECT_TRUE(CallBool("Hangup"));
  std::cerr << "flood: " << full << " refused with 503, " << busy << " busy, resident memory +" << grown
            << " kB, threads " << threads << " -> at most " << most_threads << ", " << seconds.count()
            << " s\n";
}

// A caller whose From is not UTF-8 (a display name and a user of stray,
// overlong and truncated sequences) still rings: the bus carries its name
// with U+FFFD in place of what is not text, in the signal and in
// GetActiveCall, and every valid character stays as it came.
TEST_F(IncomingCallTest, CallerNameThatIsNotUtf8ReachesTheDialerReplaced) {
  StartPhone(0);
  const size_t mark = signals->Count();
  UdpPeer peer;
  const std::string p = std::to_string(peer.port());
  const std::string s = std::to_string(sip_port);
  peer.SendTo(sip_port, "INVITE sip:alice@127.0.0.1:" + s + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                            ";branch=z9hG4bK-utf8\r\nMax-Forwards: 70\r\n"
                            "From: \"\xFF\xFE J\xC3\xBCrgen \xE2\x82\" <sip:\xC0\xAF"
                            "eve\xED\xA0\x80@127.0.0.1:" +
                            p + ">;tag=u\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: utf8-" + p +
                            "\r\nCSeq: 1 INVITE\r\nContact: <sip:eve@127.0.0.1:" + p +
                            ">\r\nContent-Length: 0\r\n\r\n");
  const std::string r = "\xEF\xBF\xBD";
  const std::string name = r + r + " J\xC3\xBCrgen " + r;
  auto event = signals->WaitFor("call_event", 10s, mark);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->args[3], name);
  EXPECT_NE(event->args[2].find(r + r + "eve" + r + r + r), std::string::npos) << event->args[2];
  bool found = false;
  uint8_t account = 0, status = 0;
  std::string status_name, from, from_name, to, to_name;
  bool outbound = true;
  uint64_t index = 0;
  Call(kSip, "GetActiveCall") >> found >> account >> status >> status_name >> outbound >> from >> from_name >>
      to >> to_name >> index;
  EXPECT_TRUE(found);
  EXPECT_EQ(from, event->args[2]);
  EXPECT_EQ(from_name, name);
  EXPECT_FALSE(outbound);
  EXPECT_TRUE(CallBool("Hangup"));
}

// A flood of calls from one host, each cancelled once it rang (so that each
// stays its minute in the table of calls), holds that host's share of the
// table and no more: the rest get 503, and a call from another host then
// rings on its first INVITE. The same flood from the account's server,
// through which every call of a PBX comes, is bound by the table alone.
TEST_F(IncomingCallTest, FloodFromOneHostLocksNobodyOut) {
  StartPhone(0);
  const size_t from = k2v->LineCount();
  const auto start = std::chrono::steady_clock::now();
  // One call at a time (-l 1): each rings, as none is left ringing when the
  // next comes, and ends.
  constexpr int kInvites = 1100;
  // Refused calls hold no place, and the calls of the flood stay a minute
  // after they end: the counts are exact when the whole test takes less.
  auto within_the_minute = [&] { return std::chrono::steady_clock::now() - start < 60s; };
  auto flood = [&](const std::string& address) {
    std::string error;
    auto sipp = SippCalls::Start({.scenario = "uac_flood_cancel.xml",
                                  .remote_port = sip_port,
                                  .args = {"-m", std::to_string(kInvites), "-r", "5000", "-l", "1",
                                           "-timeout", "300s", "-timeout_error"},
                                  .trace_messages = false,
                                  .address = address},
                                 &error);
    EXPECT_TRUE(sipp) << error;
    if (!sipp) return SippResult{};
    return sipp->Finish(300s);
  };
  {
    SCOPED_TRACE("a flood from 127.0.0.2, not the account's server");
    const SippResult result = flood("127.0.0.2");
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    const long rang = ScreenCount(result.screen, "180");
    const long full = ScreenCount(result.screen, "503");
    if (within_the_minute()) {
      EXPECT_EQ(rang, 32) << result.screen;
      EXPECT_EQ(full, kInvites - 32) << result.screen;
    } else {
      EXPECT_GE(rang, 32) << result.screen;
      EXPECT_GT(full, 0) << result.screen;
    }
  }
  {
    SCOPED_TRACE("then a call from 127.0.0.3 rings on its first INVITE");
    const size_t mark = signals->Count();
    std::string error;
    auto sipp = SippCalls::Start({.scenario = "uac_ringing.xml",
                                  .remote_port = sip_port,
                                  .args = {"-m", "1", "-d", "0", "-timeout", "60s", "-timeout_error"},
                                  .address = "127.0.0.3"},
                                 &error);
    ASSERT_TRUE(sipp) << error;
    const SippResult result = sipp->Finish(60s);
    // Any 503 before the 180 fails the scenario.
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(FirstLines(result.Received()), kRangThenCancelled);
    // Its own signals, told apart from any late one of the flood by its
    // caller.
    std::string index;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& s : signals->All()) {
            if (s.member == "call_event" && s.args[1] == "call_cancel" && s.args[2] == "caller") {
              index = s.args[7];
              return true;
            }
          }
          return false;
        },
        10s));
    EXPECT_EQ(History(mark, "1", false, index), Then(kRang, {"20", "call_cancel"}));
  }
  {
    SCOPED_TRACE("a flood from 127.0.0.1, the account's server");
    const SippResult result = flood("127.0.0.1");
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    const long rang = ScreenCount(result.screen, "180");
    const long full = ScreenCount(result.screen, "503");
    // The table holds the first flood's 32 calls and the call that rang.
    constexpr long kRoom = 1024 - 32 - 1;
    if (within_the_minute()) {
      EXPECT_EQ(rang, kRoom) << result.screen;
      EXPECT_EQ(full, kInvites - kRoom) << result.screen;
    } else {
      EXPECT_GE(rang, kRoom) << result.screen;
    }
  }
  // The refusals are logged once a second at most.
  const auto answering = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - start + std::chrono::milliseconds(999));
  EXPECT_LE(CountLines("INVITE refused with 503", from), static_cast<size_t>(answering.count()) + 1);
  EXPECT_GE(CountLines("too many calls from 127.0.0.2 (32), INVITE refused with 503", from), 1u);
  EXPECT_TRUE(CallBool("Ping"));
}

// The time an OPTIONS from a peer of its own takes to get its 200 from the
// daemon at `port`; nullopt when none comes within `timeout`.
std::optional<std::chrono::milliseconds> OptionsAnswered(uint16_t port, std::chrono::milliseconds timeout) {
  UdpPeer peer;
  const std::string p = std::to_string(peer.port());
  const auto sent = std::chrono::steady_clock::now();
  peer.SendTo(port, "OPTIONS sip:alice@127.0.0.1:" + std::to_string(port) +
                        " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                        ";branch=z9hG4bK-options\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=o\r\n"
                        "To: <sip:alice@127.0.0.1>\r\nCall-ID: options-" +
                        p + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  for (;;) {
    const auto left = timeout - (std::chrono::steady_clock::now() - sent);
    if (left <= 0ms) return std::nullopt;
    const std::string answer = peer.Receive(
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
    if (answer.rfind("SIP/2.0 200 ", 0) == 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    }
    if (answer.empty()) return std::nullopt;
  }
}

// A dialer that is slow to raise its window (it answers activateWindow 5 s
// late, or never) must hold up nothing else: the daemon answers the bus and
// SIP while a raise waits, answers every INVITE of a flood, and keeps one
// raise in flight at a time.
class SlowDialerTest : public IncomingCallTest,
                       public ::testing::WithParamInterface<std::optional<std::chrono::milliseconds>> {};

TEST_P(SlowDialerTest, NothingWaitsForTheWindowRaise) {
  StartPhone(0);
  DialerStandIn dialer(bus->address(), GetParam());
  // The daemon gives a raise this long before it sends the next one.
  constexpr auto kRaiseTimeout = 5s;
  constexpr int kInvites = 2000;
  std::string error;
  // At most 50 calls open at once: however slow the machine, the daemon's
  // socket never overflows, so every INVITE must get its answer.
  auto sipp = SippCalls::Start({.scenario = "uac_flood.xml",
                                .remote_port = sip_port,
                                .args = {"-m", std::to_string(kInvites), "-r", "1000", "-l", "50"},
                                .trace_messages = false},
                               &error);
  ASSERT_TRUE(sipp) << error;
  ASSERT_TRUE(WaitUntil([&] { return dialer.Raised() >= 1; }, 30s)) << "the dialer's window was never raised";
  // The first raise waits for the dialer now. Whatever is asked meanwhile is
  // answered before the daemon gives up on it (its only way out if a raise
  // held the connection or the SIP loop).
  const size_t from = k2v->LineCount();
  const auto options = OptionsAnswered(sip_port, 10s);
  EXPECT_TRUE(CallBool("Ping"));
  const auto asked = std::chrono::steady_clock::now() - dialer.RaisedAt().front();
  ASSERT_TRUE(options) << "no 200 to an OPTIONS while the window raise waited";
  EXPECT_EQ(CountLines("ActivateUI - call error", from), 0u)
      << "the OPTIONS and Ping were answered only once the raise had ended";
  long most_ping_ms = 0;
  while (!sipp->Ended(200ms)) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(CallBool("Ping"));
    most_ping_ms = std::max<long>(most_ping_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - before)
                                                    .count());
  }
  const SippResult result = sipp->Finish(1s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  const long rang = ScreenCount(result.screen, "180");
  const long busy = ScreenCount(result.screen, "486");
  const long full = ScreenCount(result.screen, "503");
  EXPECT_EQ(rang, 1) << result.screen;
  EXPECT_EQ(rang + std::max(busy, 0L) + std::max(full, 0L), kInvites) << "INVITEs left unanswered\n"
                                                                      << result.screen;
  const auto after = OptionsAnswered(sip_port, 10s);
  ASSERT_TRUE(after) << "no 200 to an OPTIONS after the flood";
  EXPECT_TRUE(CallBool("Ping"));
  // One raise in flight: the next goes out only once the last was answered
  // or given up, which a dialer this slow makes the daemon's time-out. (A
  // second down to 4 s leaves room for the bus's own delivery.)
  const auto raised = dialer.RaisedAt();
  for (size_t i = 1; i < raised.size(); ++i) {
    EXPECT_GE(raised[i] - raised[i - 1], kRaiseTimeout - 1s) << "raise " << i << " came too soon";
  }
  EXPECT_TRUE(CallBool("Hangup"));
  std::cerr << "slow dialer: OPTIONS answered in " << options->count() << " ms while the raise waited ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(asked).count()
            << " ms after it), Ping at most " << most_ping_ms << " ms during the flood, OPTIONS after it "
            << after->count() << " ms; " << raised.size() << " raises, " << busy << " busy, " << full
            << " refused with 503\n";
}

INSTANTIATE_TEST_SUITE_P(NeverOrLate, SlowDialerTest, ::testing::Values(std::nullopt, std::optional(5000ms)),
                         [](const auto& info) { return info.param ? "AnswersAfter5s" : "NeverAnswers"; });

// Output of a shell command, with its exit status.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  return {pclose(pipe), output};
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordingCallTest : public IncomingCallTest {
 protected:
  // The phone with a sound server: the call's audio is played and captured
  // (from the null sink's monitor), so both legs carry it.
  void StartRecordingPhone() {
    std::string error;
    pulse = PulseServer::Start({}, &error);
    ASSERT_TRUE(pulse) << error;
    pulse->Export();
    StartPhone(1);
  }
  bool SetRecording(const std::string& file_template, uint8_t format) {
    bool ok = false;
    Call(kRtp, "SetRecording", [&](sdbus::MethodCall& c) { c << true << file_template << format; }) >> ok;
    return ok;
  }
  std::pair<std::string, std::string> FilesNow() {
    bool enabled = false;
    std::string file_template, rx, tx;
    uint8_t format = 0;
    Call(kRtp, "GetRecording") >> enabled >> file_template >> format >> rx >> tx;
    return {rx, tx};
  }
  // The recording_saved signals from `mark` on: file name -> bytes.
  std::map<std::string, uint64_t> Saved(size_t mark) {
    std::map<std::string, uint64_t> saved;
    const auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].member == "recording_saved") saved[all[i].args[1]] = std::stoull(all[i].args[2]);
    }
    return saved;
  }
  // One call from SIPp, answered, streaming `audio` (A-law, looped) for
  // `hold_ms`, then hung up by SIPp.
  std::unique_ptr<SippCalls> StartRecordedCall(const std::string& audio, int hold_ms) {
    std::string error;
    auto sipp = SippCalls::Start({.scenario = "uac_soak.xml",
                                  .remote_port = sip_port,
                                  .args = {"-m", "1", "-d", std::to_string(hold_ms), "-timeout",
                                           std::to_string(hold_ms / 1000 + 60) + "s", "-timeout_error"},
                                  .files = {{"rtp.raw", audio}},
                                  // The daemon ignores RTP sent from the very address it goes to.
                                  .media_address = "127.0.0.2"},
                                 &error);
    EXPECT_TRUE(sipp) << error;
    return sipp;
  }
  // The same call, waited for to its end.
  void RecordedCall(const std::string& audio, int hold_ms, const std::function<void()>& during = {}) {
    auto sipp = StartRecordedCall(audio, hold_ms);
    ASSERT_TRUE(sipp);
    if (during) during();
    const SippResult result = sipp->Finish(60s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
  }

  std::unique_ptr<PulseServer> pulse;
};

// A recorded call leaves one WAV file per direction, named from the
// template, that sox and ffprobe read as A-law of the call's length; the
// received leg holds the caller's audio byte for byte, and the dialer is
// told of both files. Raw files get the codec's extension.
TEST_F(RecordingCallTest, BothDirectionsAreRecordedAndReported) {
  StartRecordingPhone();
  TempDir dir("k2v-rec");
  ASSERT_TRUE(SetRecording(dir / "{DATE}-{FROM}-{TO}-{LEG}-{SEQUENCE}", 2));
  // One second of A-law bytes that never repeat a 16-byte run.
  std::string audio(8000, '\0');
  uint32_t state = 12345;
  for (char& byte : audio) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  const std::string rx = dir / (std::string(date) + "-caller-alice-rx-1.wav");
  const std::string tx = dir / (std::string(date) + "-caller-alice-tx-1.wav");
  size_t mark = signals->Count();
  RecordedCall(audio, 2000,
               [&] { EXPECT_TRUE(WaitUntil([&] { return FilesNow() == std::make_pair(rx, tx); }, 10s)); });
  ASSERT_TRUE(WaitUntil([&] { return Saved(mark).size() == 2; }, 10s));
  EXPECT_EQ(FilesNow(), std::make_pair(std::string(), std::string()));
  const auto saved = Saved(mark);
  for (const std::string& file : {rx, tx}) {
    ASSERT_TRUE(saved.count(file)) << file;
    const std::string bytes = ReadBytes(file);
    EXPECT_EQ(bytes.size(), 44 + saved.at(file) + (saved.at(file) & 1)) << file;
    auto [status, seconds] = Shell("soxi -D " + file);
    ASSERT_EQ(status, 0) << seconds;
    EXPECT_NEAR(std::stod(seconds), 2.0, 0.6) << file;
    auto [probed, codec] = Shell(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
        "default=nw=1 " +
        file);
    ASSERT_EQ(probed, 0) << codec;
    EXPECT_EQ(codec, "codec_name=pcm_alaw\nsample_rate=8000\nchannels=1\n") << file;
  }
  // The received leg is the caller's looped second, from wherever the
  // call's audio began to be played.
  const std::string received = ReadBytes(rx).substr(44, saved.at(rx));
  ASSERT_GE(received.size(), 16u);
  const size_t start = audio.find(received.substr(0, 16));
  ASSERT_NE(start, std::string::npos);
  for (size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i], audio[(start + i) % audio.size()]) << "byte " << i;
  }

  // Raw files, the next call's sequence number.
  ASSERT_TRUE(SetRecording(dir / "{LEG}-{SEQUENCE}", 0));
  mark = signals->Count();
  RecordedCall(audio, 500);
  ASSERT_TRUE(WaitUntil([&] { return Saved(mark).size() == 2; }, 10s));
  for (const char* name : {"rx-2.alaw", "tx-2.alaw"}) {
    ASSERT_TRUE(Saved(mark).count(dir / name)) << name;
    EXPECT_EQ(ReadBytes(dir / name).size(), Saved(mark).at(dir / name)) << name;
    EXPECT_GT(Saved(mark).at(dir / name), 0u) << name;
  }
}

// A recording that cannot be made does not cost the call: it is answered
// and ended as usual, one line says why, and nothing is reported saved.
// (The folder is there when it is given, which SetRecording checks, and
// gone by the call, as a card taken out of the phone would be.)
TEST_F(RecordingCallTest, UnwritableDirectoryLeavesTheCallAlone) {
  StartRecordingPhone();
  TempDir dir("k2v-rec");
  ASSERT_EQ(::mkdir((dir / "missing").c_str(), 0700), 0);
  ASSERT_TRUE(SetRecording(dir / "missing/{LEG}", 2));
  ASSERT_EQ(::rmdir((dir / "missing").c_str()), 0);
  const size_t from = k2v->LineCount();
  const size_t mark = signals->Count();
  RecordedCall(std::string(800, '\xD5'), 300);
  ASSERT_TRUE(WaitStatus(mark, "20"));
  ExpectSameCourse(History(mark), Then(kRang, {"call_answered", "17", "call_bye", "20"}));
  EXPECT_EQ(CountLines("cannot open", from), 1u);
  EXPECT_TRUE(Saved(mark).empty());
}

// The data size a WAV file of 44-byte header states, and what soxi reads as
// its length in seconds ("" when it cannot read it).
uint32_t StatedDataSize(const std::string& bytes) {
  if (bytes.size() < 44) return 0;
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(bytes[40 + i]);
  return size;
}

std::string SoxLength(const std::string& file) {
  auto [status, seconds] = Shell("soxi -D " + ShellQuote(file));
  return status == 0 ? seconds : "";
}

// A daemon killed mid-call leaves recordings that players read to within a
// second of their end, not files of length 0.
TEST_F(RecordingCallTest, KilledMidCallLeavesReadableRecordings) {
  StartRecordingPhone();
  TempDir dir("k2v-rec");
  ASSERT_TRUE(SetRecording(dir / "{LEG}", 2));
  const std::string rx = dir / "rx.wav";
  const std::string tx = dir / "tx.wav";
  // Longer than any wait here: the call is still on when the daemon dies.
  auto sipp = StartRecordedCall(std::string(8000, '\xD5'), 600000);
  ASSERT_TRUE(sipp);
  // Three seconds of audio in each leg.
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadBytes(rx).size() >= 44 + 3 * 8000 && ReadBytes(tx).size() >= 44 + 3 * 8000; }, 60s))
      << "the recordings did not grow";
  ASSERT_TRUE(k2v->Signal(SIGKILL));
  ASSERT_TRUE(k2v->WaitExit(10s));
  for (const std::string& file : {rx, tx}) {
    SCOPED_TRACE(file);
    const std::string bytes = ReadBytes(file);
    const uint64_t held = bytes.size() - 44;
    const uint32_t stated = StatedDataSize(bytes);
    EXPECT_GE(stated, 2 * 8000u);
    EXPECT_LE(stated, held);
    // A second of audio at most, and the packet whose write the kill may
    // have caught before the sizes that follow it.
    EXPECT_LE(held - stated, 8000u + 160) << "more than a second of audio is not stated";
    const std::string seconds = SoxLength(file);
    ASSERT_NE(seconds, "");
    EXPECT_DOUBLE_EQ(std::stod(seconds), stated / 8000.0);
  }
}

// What already holds a recording's name, a file or a link, is left as it
// is: the recording takes the next free numbered name, and the dialer is
// told that name.
TEST_F(RecordingCallTest, TakenNamesAreNeitherOverwrittenNorFollowed) {
  StartRecordingPhone();
  TempDir dir("k2v-rec");
  const std::string victim = dir / "victim.txt";
  std::ofstream(victim) << "keep\n";
  std::ofstream(dir / "rx.wav") << "an earlier recording\n";
  std::filesystem::create_symlink(victim, dir / "tx.wav");
  ASSERT_TRUE(SetRecording(dir / "{LEG}", 2));
  const size_t from = k2v->LineCount();
  const size_t mark = signals->Count();
  RecordedCall(std::string(8000, '\xD5'), 500);
  ASSERT_TRUE(WaitUntil([&] { return Saved(mark).size() == 2; }, 10s));
  const auto saved = Saved(mark);
  for (const std::string& file : {dir / "rx-1.wav", dir / "tx-1.wav"}) {
    ASSERT_TRUE(saved.count(file)) << file;
    EXPECT_EQ(ReadBytes(file).size(), 44 + saved.at(file) + (saved.at(file) & 1)) << file;
  }
  EXPECT_EQ(ReadBytes(victim), "keep\n");
  EXPECT_EQ(ReadBytes(dir / "rx.wav"), "an earlier recording\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "tx.wav"));
  EXPECT_EQ(CountLines(" is taken, recording to ", from), 2u);
}

// A file system that fills up mid-call: the call goes on, each leg says once
// that it stopped and why, and the dialer is told at once what each file
// kept, which the file states and players read.
TEST_F(RecordingCallTest, FullDiskStopsTheRecordingAndTellsTheDialer) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  StartRecordingPhone();
  TempDir dir("k2v-rec");
  const std::string small = dir / "small";
  std::filesystem::create_directory(small);
  auto [mounted, why] = Shell("mount -t tmpfs -o size=32k tmpfs " + ShellQuote(small));
  ASSERT_EQ(mounted, 0) << why;
  struct Unmount {
    std::string path;
    ~Unmount() { Shell("umount -l " + ShellQuote(path)); }
  } unmount{small};

  ASSERT_TRUE(SetRecording(small + "/{LEG}", 2));
  const size_t from = k2v->LineCount();
  const size_t mark = signals->Count();
  // Far longer than the small file system lasts.
  auto sipp = StartRecordedCall(std::string(8000, '\xD5'), 600000);
  ASSERT_TRUE(sipp);
  ASSERT_TRUE(WaitUntil([&] { return Saved(mark).size() == 2; }, 60s)) << "the recordings were not reported";
  // Reported while the call is on.
  const auto history = History(mark);
  EXPECT_NE(std::find(history.begin(), history.end(), "17"), history.end());
  EXPECT_EQ(std::find(history.begin(), history.end(), "20"), history.end());
  EXPECT_EQ(FilesNow(), std::make_pair(std::string(), std::string()));
  // One line for each leg's failed write, and no other error of the media
  // engine (the dialer's window cannot be raised here: no dialer).
  EXPECT_EQ(CountLines("ERROR [RTPServer-2]", from), 2u);
  EXPECT_EQ(CountLines("ERROR [RTPServer-2] AudioFileWrite - audio recording [", from), 2u);
  const auto saved = Saved(mark);
  for (const std::string& file : {small + "/rx.wav", small + "/tx.wav"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(saved.count(file));
    const uint64_t bytes = saved.at(file);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(CountLines("=> " + file +
                             ", writing failed: No space left on device, recording stopped after bytes: " +
                             std::to_string(bytes),
                         from),
              1u);
    EXPECT_EQ(CountLines("=> " + file + ", written: " + std::to_string(bytes) + " bytes", from), 1u);
    const std::string content = ReadBytes(file);
    EXPECT_EQ(content.size(), 44 + bytes + (bytes & 1));
    EXPECT_EQ(StatedDataSize(content), bytes);
    const std::string seconds = SoxLength(file);
    ASSERT_NE(seconds, "");
    EXPECT_DOUBLE_EQ(std::stod(seconds), bytes / 8000.0);
  }
}

}  // namespace
}  // namespace k2v::testing
