// Outgoing calls driven only over the bus, with SIPp as the far side: it
// plays what a callee or a proxy may answer (early media, a route set, a
// retransmitted 200, refusals, challenges, redirection, silence) and checks
// every request the phone sends back with its scenario's own assertions.
// The account's server is SIPp itself, and nothing registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <set>

#include "tests/harness/bus.h"
#include "tests/harness/pulse.h"
#include "tests/harness/sip_peers.h"
#include "tests/harness/sipp.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

using Texts = std::vector<std::string>;

struct ActiveCall {
  bool found = false;
  uint8_t account = 0;
  uint8_t status = 0;
  std::string status_name;
  bool outbound = false;
  std::string from_peer, from_display, to_peer, to_display;
  uint64_t call_index = 0;
};

class OutgoingCallSippTest : public K2vFixture {
 protected:
  void TearDown() override {
    K2vFixture::TearDown();
    if (pulse) ::unsetenv("PULSE_SERVER");
  }

  // The daemon with its SIP and RTP sockets on free ports; with a sound
  // server of its own when the test listens to the call's audio.
  void Begin(bool with_sound = false) {
    if (with_sound) {
      std::string error;
      pulse = PulseServer::Start({}, &error);
      ASSERT_TRUE(pulse) << error;
      pulse->Export();
    }
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  void StartServer() {
    bool done = false;
    // The RTP port and the RTCP port after it.
    Call(kRtp, "Setup",
         [](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << FreePorts(2) << std::string("127.0.0.1") << uint32_t{0}
             << uint32_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
    const size_t mark = signals->Count();
    bool started = false;
    Call(kSip, "StartServer",
         [](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << FreeUdpPort() << std::string("") << std::string("") << uint16_t{0}
             << false;
         }) >>
        started;
    ASSERT_TRUE(started);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s, mark));
  }

  // Account 1, alice at example.test, whose server is 127.0.0.1:`port`.
  void UseServer(uint16_t port) {
    bool stored = false;
    Call(kSip, "UpdateSipAccount",
         [port](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << port << int64_t{0};
         }) >>
        stored;
    ASSERT_TRUE(stored);
  }

  // SIPp playing `options.scenario`, made the account's server.
  void Far(const SippServer::Options& options) {
    sipp.reset();
    std::string error;
    sipp = SippServer::Start(options, &error);
    ASSERT_TRUE(sipp) << error;
    UseServer(sipp->port());
  }

  bool Dial(const std::string& destination, uint8_t account = 1) {
    bool sent = false;
    Call(kSip, "Dial", [&](sdbus::MethodCall& c) { c << account << destination; }) >> sent;
    return sent;
  }

  ActiveCall GetActiveCall() {
    ActiveCall a;
    Call(kSip, "GetActiveCall") >> a.found >> a.account >> a.status >> a.status_name >> a.outbound >>
        a.from_peer >> a.from_display >> a.to_peer >> a.to_display >> a.call_index;
    return a;
  }

  // Dials bob and returns the new call's index as its signals carry it.
  std::string DialBob() {
    const size_t mark = signals->Count();
    if (!Dial("bob")) return "";
    auto first = signals->WaitFor("call_status", 10s, mark);
    return first ? first->args[3] : "";
  }

  // Argument `value` of every signal `member` of call `call` (whose index
  // is argument `index`), in order.
  Texts Of(const std::string& member, size_t index, size_t value, const std::string& call) const {
    Texts out;
    for (const auto& s : signals->All()) {
      if (s.member == member && s.args.size() > std::max(index, value) && s.args[index] == call) {
        out.push_back(s.args[value]);
      }
    }
    return out;
  }
  Texts Statuses(const std::string& call) const { return Of("call_status", 3, 1, call); }
  Texts Events(const std::string& call) const { return Of("call_event", 7, 1, call); }
  Texts Codes(const std::string& call) const { return Of("sip_response", 1, 4, call); }

  bool WaitForStatus(const std::string& call, const std::string& status,
                     std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&] {
          auto all = Statuses(call);
          return std::find(all.begin(), all.end(), status) != all.end();
        },
        timeout);
  }
  // Waits until the call has `events` events and `codes` responses: each
  // signal follows the status change its response caused.
  bool WaitForSignals(const std::string& call, size_t events, size_t codes) {
    return WaitUntil([&] { return Events(call).size() >= events && Codes(call).size() >= codes; }, 10s);
  }

  // The first daemon log line from line `from` on that holds every part.
  std::optional<std::string> LogLine(std::initializer_list<std::string> parts, size_t from = 0) {
    std::optional<std::string> found;
    WaitUntil(
        [&] {
          auto lines = k2v->Lines();
          for (size_t i = from; i < lines.size(); ++i) {
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& p) { return lines[i].find(p) != std::string::npos; })) {
              found = lines[i];
              return true;
            }
          }
          return false;
        },
        5s);
    return found;
  }

  // A call to SIPp playing `scenario`, which challenges it and ends it:
  // declined at 20 with `statuses` and the codes `codes` (compared as a
  // set: a slow machine may repeat an INVITE before its challenge is in,
  // and SIPp answers the copy again), and a daemon log line holding every
  // part of `log` when it has any.
  void ExpectDeclinedAfterChallenges(const char* scenario, const Texts& statuses, const Texts& codes,
                                     std::initializer_list<std::string> log) {
    ASSERT_NO_FATAL_FAILURE(Far({.scenario = scenario}));
    const size_t from_line = k2v->LineCount();
    const std::string call = DialBob();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(sipp->WaitExit(20s), 0) << sipp->Report();
    ASSERT_TRUE(WaitForStatus(call, "20"));
    ASSERT_TRUE(WaitForSignals(call, 1, codes.size()));
    EXPECT_EQ(Statuses(call), statuses);
    EXPECT_EQ(Events(call), (Texts{"declined"}));
    const Texts got = Codes(call);
    EXPECT_GE(got.size(), codes.size());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(codes.begin(), codes.end()));
    if (log.size() > 0) EXPECT_TRUE(LogLine(log, from_line));
    EXPECT_FALSE(GetActiveCall().found);
  }

  std::unique_ptr<PulseServer> pulse;
  std::unique_ptr<SippServer> sipp;
};

// 183 with SDP, then 180, then 200: every step on the bus, the call in
// GetActiveCall while it rings and once it is answered, and the phone's
// audio on its way to the port the far side's SDP named.
TEST_F(OutgoingCallSippTest, EarlyMediaThenRingingThenAnswer) {
  ASSERT_NO_FATAL_FAILURE(Begin(/*with_sound=*/true));
  UdpPeer media;  // the far side's audio port
  ASSERT_NO_FATAL_FAILURE(Far({.scenario = "uas_early_media.xml",
                               .variables = {{"mport", std::to_string(media.port())}},
                               .arguments = {"-d", "2000"}}));
  const std::string call = DialBob();
  ASSERT_FALSE(call.empty());

  ASSERT_TRUE(WaitForStatus(call, "16"));
  const ActiveCall ringing = GetActiveCall();
  EXPECT_TRUE(ringing.found);
  EXPECT_EQ(ringing.account, 1);
  EXPECT_EQ(ringing.status, 16);
  EXPECT_EQ(ringing.status_name, "call_ringing");
  EXPECT_TRUE(ringing.outbound);
  EXPECT_EQ(ringing.from_peer, "alice");
  EXPECT_EQ(ringing.to_peer, "bob");
  EXPECT_EQ(std::to_string(ringing.call_index), call);

  ASSERT_TRUE(WaitForStatus(call, "17"));
  const ActiveCall answered = GetActiveCall();
  EXPECT_TRUE(answered.found);
  EXPECT_EQ(answered.status, 17);
  EXPECT_EQ(answered.status_name, "call_answered");
  EXPECT_EQ(std::to_string(answered.call_index), call);

  EXPECT_EQ(sipp->WaitExit(20s), 0) << sipp->Report();
  ASSERT_TRUE(WaitForSignals(call, 4, 4));
  EXPECT_EQ(Statuses(call), (Texts{"10", "15", "16", "17"}));
  EXPECT_EQ(Events(call), (Texts{"call_trying", "call_progress", "call_ringing", "call_answered"}));
  EXPECT_EQ(Codes(call), (Texts{"100", "183", "180", "200"}));
  for (const auto& s : signals->All()) {
    if (s.member == "call_event" && s.args[7] == call) {
      EXPECT_EQ(s.args[0], "1");
      EXPECT_EQ(s.args[2], "alice");
      EXPECT_EQ(s.args[4], "bob");
      EXPECT_EQ(s.args[6], "true");
    }
  }

  // RTP version 2, PCMA (the answer's codec), 20 ms of audio after the
  // header and its CSRC list.
  const std::string packet = media.Receive(5000);
  ASSERT_GE(packet.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(packet[0]) >> 6, 2);
  EXPECT_EQ(static_cast<uint8_t>(packet[1]) & 0x7f, 8);
  EXPECT_EQ(packet.size(), 12u + 4u * (static_cast<uint8_t>(packet[0]) & 0x0f) + 160u);
}

// The ACK of a 200 goes to the Contact it names, along the route set the
// proxies recorded (reversed, as the caller's route set); a retransmitted
// 200 is acknowledged again but reported once, and the call stays at 17.
TEST_F(OutgoingCallSippTest, AnswerIsAcknowledgedAlongItsRouteSet) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  for (bool resend : {false, true}) {
    SCOPED_TRACE(resend ? "retransmitted 200" : "one 200");
    ASSERT_NO_FATAL_FAILURE(
        Far({.scenario = "uas_answer_routes.xml", .variables = {{"resend", resend ? "yes" : "no"}}}));
    const std::string call = DialBob();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(sipp->WaitExit(20s), 0) << sipp->Report();
    ASSERT_TRUE(WaitForSignals(call, 1, 1));
    EXPECT_EQ(Statuses(call), (Texts{"10", "17"}));
    EXPECT_EQ(Events(call), Texts(1, "call_answered"));
    EXPECT_EQ(Codes(call), Texts(1, "200"));
    const ActiveCall active = GetActiveCall();
    EXPECT_TRUE(active.found);
    EXPECT_EQ(active.status, 17);
    EXPECT_EQ(active.to_peer, "bob");
    // One call at a time: the next Dial needs this one ended.
    bool hung_up = false;
    Call(kSip, "Hangup") >> hung_up;
    EXPECT_TRUE(hung_up);
    ASSERT_TRUE(WaitForStatus(call, "18"));
  }
}

// Every final refusal: SIPp checks the ACK (the INVITE's Request-URI, CSeq
// 1 ACK, its To tag, our From tag), the call ends at 20 with the event of
// its code, and no call is left to report.
TEST_F(OutgoingCallSippTest, FailureResponsesEndTheCall) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const struct {
    int code;
    const char* event;
  } cases[] = {{486, "busy"},        {487, "call_cancel"}, {603, "declined"}, {480, "unavailable"},
               {405, "not_allowed"}, {503, "unavailable"}, {488, "declined"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string code = std::to_string(c.code);
    ASSERT_NO_FATAL_FAILURE(Far({.scenario = "uas_reject.xml", .variables = {{"reply", code}}}));
    const std::string call = DialBob();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(sipp->WaitExit(20s), 0) << sipp->Report();
    ASSERT_TRUE(WaitForSignals(call, 3, 3));
    EXPECT_EQ(Statuses(call), (Texts{"10", "16", "20"}));
    EXPECT_EQ(Events(call), (Texts{"call_trying", "call_ringing", c.event}));
    EXPECT_EQ(Codes(call), (Texts{"100", "180", code}));
    EXPECT_FALSE(GetActiveCall().found);
  }
}

// A 302 is not followed: it is acknowledged in the INVITE's transaction
// (SIPp checks the ACK) and the call ends as declined.
TEST_F(OutgoingCallSippTest, RedirectionEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_NO_FATAL_FAILURE(Far({.scenario = "uas_redirect.xml"}));
  const size_t from_line = k2v->LineCount();
  const std::string call = DialBob();
  ASSERT_FALSE(call.empty());
  EXPECT_EQ(sipp->WaitExit(20s), 0) << sipp->Report();
  ASSERT_TRUE(WaitForSignals(call, 1, 1));
  EXPECT_EQ(Codes(call), (Texts{"302"}));
  EXPECT_EQ(Statuses(call), (Texts{"10", "20"}));
  EXPECT_EQ(Events(call), (Texts{"declined"}));
  EXPECT_TRUE(LogLine({"HandleResponseUnhandled [", "unhandled response: 302 Moved Temporarily"}, from_line));
}

// Credentials that cannot be given (a challenge without a nonce) or that
// were refused (a second 407 after the authenticated INVITE): the challenge
// is acknowledged, the call ends at 20 with "declined" and the log names
// the account whose credentials to check.
TEST_F(OutgoingCallSippTest, RefusedCredentialsEndTheCall) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  {
    SCOPED_TRACE("no nonce");
    ExpectDeclinedAfterChallenges("uas_challenge_no_nonce.xml", {"10", "11", "20"}, {"401"},
                                  {"ERROR ", "credentials of account: alice (index 1)"});
  }
  {
    SCOPED_TRACE("refused twice");
    ExpectDeclinedAfterChallenges("uas_challenge_twice.xml", {"10", "11", "12", "20"}, {"407", "407"},
                                  {"ERROR ", "credentials of account: alice (index 1)"});
  }
}

// A proxy's 407 may offer several challenges: the strongest one the phone
// computes is answered (SIPp checks the credentials), never one weaker; one
// alone that it does not compute ends the call as declined with a WARN line,
// without an INVITE whose response could only be wrong.
TEST_F(OutgoingCallSippTest, ChallengesAreAnsweredInTheStrongestAlgorithm) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  {
    SCOPED_TRACE("the strongest of three");
    ExpectDeclinedAfterChallenges("uas_challenge_strongest.xml", {"10", "11", "12", "20"}, {"407", "603"},
                                  {});
  }
  {
    SCOPED_TRACE("one this phone does not compute");
    ExpectDeclinedAfterChallenges(
        "uas_challenge_unknown_algorithm.xml", {"10", "11", "20"}, {"407"},
        {"WARN ", "Invite [",
         " not answered, digest algorithm \"AKAv1-MD5\" is not one this phone computes: call refused"});
  }
}

// An INVITE nobody answers ends as if a 408 had come after 32 s; meanwhile
// the silent side gets only copies of the INVITE (SIPp takes them as such
// and fails on any other request).
TEST_F(OutgoingCallSippTest, UnansweredInviteEndsAfterThirtyTwoSeconds) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_NO_FATAL_FAILURE(Far({.scenario = "uas_silent.xml", .timeout = 60s}));
  const auto dialled = std::chrono::steady_clock::now();
  const std::string call = DialBob();
  ASSERT_FALSE(call.empty());
  ASSERT_TRUE(WaitForStatus(call, "20", 45s));
  EXPECT_GE(std::chrono::steady_clock::now() - dialled, 31s);
  ASSERT_TRUE(WaitForSignals(call, 1, 1));
  EXPECT_EQ(Statuses(call), (Texts{"10", "20"}));
  EXPECT_EQ(Events(call), (Texts{"declined"}));
  EXPECT_EQ(Codes(call), (Texts{"408"}));
  EXPECT_EQ(Of("sip_response", 1, 5, call), (Texts{"Request Timeout"}));
  EXPECT_FALSE(GetActiveCall().found);
  EXPECT_EQ(sipp->WaitExit(20s), 0) << sipp->Report();
}

// Dials that must not place a call: before StartServer, to a destination
// that could rewrite the INVITE (an AddressError), for an account that does
// not exist. Each replies false or the error and sends nothing; then a good Dial to the same server does
// arrive, so the silence was not a deaf peer.
TEST_F(OutgoingCallSippTest, RefusedDialsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  UdpPeer server;
  ASSERT_NO_FATAL_FAILURE(UseServer(server.port()));
  EXPECT_FALSE(Dial("bob"));
  EXPECT_TRUE(LogLine({"ERROR ", "Invite - SIP server not started, no call placed - destination: bob"}));

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string refused[] = {"", "a b", "a\"b", "<x>", "a\r\nVia: x"};
  for (const auto& destination : refused) {
    std::string error = "no error";
    try {
      Dial(destination);
    } catch (const sdbus::Error& e) {
      error = e.getName();
    }
    EXPECT_EQ(error, "com.velmora.k2v.Error.AddressError") << destination;
  }
  // The log is read on a thread of its own: the lines may come after the replies.
  auto refusals = [&] {
    size_t n = 0;
    for (const auto& line : k2v->Lines()) {
      n += line.find("ERROR ") != std::string::npos &&
           line.find("Dial - destination refused: ") != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return refusals() >= std::size(refused); }, 5s));
  EXPECT_EQ(refusals(), std::size(refused));
  // The refused text is shown escaped: the line break stays on its line.
  EXPECT_TRUE(LogLine({R"(Dial - destination refused: a\r\nVia: x (9 bytes))"}));

  EXPECT_FALSE(Dial("bob", 7));
  EXPECT_TRUE(LogLine({"ERROR ", "Invite - SIP account not found - index: 7"}));

  EXPECT_EQ(server.Receive(500), "");
  for (const auto& s : signals->All()) {
    EXPECT_NE(s.member, "call_status");
    EXPECT_NE(s.member, "call_event");
  }
  EXPECT_FALSE(GetActiveCall().found);

  EXPECT_TRUE(Dial("bob"));
  const std::string invite = server.Receive(5000);
  EXPECT_EQ(invite.rfind("INVITE sip:bob@example.test;transport=UDP SIP/2.0\r\n", 0), 0u) << invite;
}

}  // namespace
}  // namespace k2v::testing
