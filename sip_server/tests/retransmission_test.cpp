// Retransmission over UDP on the server's test clock: when each message is
// sent again (RFC 3261's intervals exactly), what ends the repetition, what
// happens when nothing ever answers, and the answers repeated to a far side
// that asks again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_server/sip_server.h"
#include "sip_server/testing/user_agent_fixture.h"
#include "tests/harness/bus.h"

namespace k2v::sip_server {
namespace {

using namespace std::chrono_literals;
using k2v::testing::WaitUntil;
using testing::Header;
using testing::Request;
using testing::Respond;

constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\n";

class RetransmissionTest : public testing::UserAgentTest {
 protected:
  void SetUp() override {
    UserAgentTest::SetUp();
    Start();
    AddAccount(1, "alice", peer.port());
    start = now;
  }

  // The next datagram, whose first line must start with `first_line`.
  std::string Expect(const std::string& first_line) {
    std::string message = peer.Receive();
    EXPECT_EQ(message.rfind(first_line, 0), 0u) << "expected " << first_line << ", got:\n" << message;
    return message;
  }

  // Runs the scheduler at each of `times` (ms after `start`) and just
  // before it: `message` must go again exactly then, as it was, and not a
  // moment sooner.
  void ExpectRepeatedAt(const std::string& message, const std::vector<int64_t>& times) {
    for (int64_t at : times) {
      now = start + at - 1;
      server->SchedulerPass(now);
      EXPECT_EQ(peer.Receive(30), "") << "sent before " << at << " ms";
      now = start + at;
      server->SchedulerPass(now);
      EXPECT_EQ(peer.Receive(), message) << "not sent again at " << at << " ms";
    }
  }

  // Whether signal `member` came for Call-ID `call_id` with `code` (a
  // sip_response) or for account `index` with status `code`.
  bool SipResponse(const std::string& call_id, const std::string& code) {
    return WaitUntil(
        [&] {
          for (const auto& s : signals->All()) {
            if (s.member == "sip_response" && s.args[2] == call_id && s.args[4] == code) return true;
          }
          return false;
        },
        5s);
  }
  bool Status(const std::string& member, const std::string& status) {
    return WaitUntil(
        [&] {
          for (const auto& s : Statuses(member)) {
            if (s == status) return true;
          }
          return false;
        },
        5s);
  }

  int64_t start = 0;
};

// Timer A doubles without a cap until 64 x T1; Timer E doubles up to T2.
// Silence to the end: the INVITE ends the call as a 408, the REGISTER is
// given up as one.
TEST_F(RetransmissionTest, UnansweredRequestsFollowTheTimersAndGiveUpAfter64T1) {
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE ");
  ExpectRepeatedAt(invite, {500, 1500, 3500, 7500, 15500, 31500});
  now = start + 32'000;
  server->SchedulerPass(now);
  EXPECT_TRUE(SipResponse(Header(invite, "Call-ID"), "408"));
  EXPECT_EQ(peer.Receive(300), "");

  start = now;
  server->Register(1, nullptr);
  const std::string reg = Expect("REGISTER ");
  ExpectRepeatedAt(reg, {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500});
  now = start + 32'000;
  server->SchedulerPass(now);
  EXPECT_TRUE(SipResponse(Header(reg, "Call-ID"), "408"));
  EXPECT_TRUE(Status("register_status", "20"));
  EXPECT_EQ(server->RetransmissionCount(), 0u);
}

// Any answer ends an INVITE's repetition; a provisional answer slows a
// REGISTER's to every T2 and a final one ends it. A copy of the answer
// changes nothing.
TEST_F(RetransmissionTest, AnswersEndOrSlowTheRepetition) {
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE ");
  ExpectRepeatedAt(invite, {500});
  peer.SendTo(sip_port, Respond(invite, "100 Trying"));
  ASSERT_TRUE(WaitUntil([&] { return server->RetransmissionCount() == 0; }, 5s));

  start = now;
  server->Register(1, nullptr);
  const std::string reg = Expect("REGISTER ");
  ExpectRepeatedAt(reg, {500});
  peer.SendTo(sip_port, Respond(reg, "100 Trying"));
  ASSERT_TRUE(SipResponse(Header(reg, "Call-ID"), "100"));
  ExpectRepeatedAt(reg, {1500, 5500, 9500});
  peer.SendTo(sip_port, Respond(reg, "200 OK", "Contact: <sip:alice@127.0.0.1>;expires=3600\r\n"));
  ASSERT_TRUE(Status("register_status", "5"));
  now = start + 13'500;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(300), "");
}

// A challenge that comes late: the request went twice, and a stateless
// challenger answers each copy with a challenge of its own (a new nonce).
// The copy is the same final answer again, not a second challenge: the
// request is sent once with credentials, the dialer hears of one challenge,
// and the copy that comes after the success changes nothing (a copy to an
// INVITE gets its ACK again).
TEST_F(RetransmissionTest, ACopyOfAChallengeIsNotAnsweredAgain) {
  struct Case {
    const char* method;
    const char* challenge;
    const char* header;
    bool acknowledged;  // a final answer to an INVITE gets an ACK
  };
  for (const Case& c : {Case{"REGISTER", "401 Unauthorized", "WWW-Authenticate", false},
                        Case{"INVITE", "407 Proxy Authentication Required", "Proxy-Authenticate", true}}) {
    SCOPED_TRACE(c.method);
    const std::string method = c.method;
    start = now;
    if (method == "REGISTER") {
      server->Register(1, nullptr);
    } else {
      ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    }
    const std::string first = Expect(method + " ");
    const std::string call_id = Header(first, "Call-ID");
    ExpectRepeatedAt(first, {500});
    auto challenge = [&](const std::string& nonce) {
      return Respond(first, c.challenge,
                     std::string(c.header) + ": Digest realm=\"example.test\", nonce=\"" + nonce + "\"\r\n");
    };
    peer.SendTo(sip_port, challenge("first"));
    if (c.acknowledged) Expect("ACK ");
    const std::string resent = Expect(method + " ");
    EXPECT_NE(resent.find("nonce=\"first\""), std::string::npos) << resent;
    peer.SendTo(sip_port, Respond(resent, "200 OK",
                                  "Contact: <sip:" + std::string(method == "REGISTER" ? "alice" : "bob") +
                                      "@127.0.0.1:" + std::to_string(peer.port()) + ">;expires=3600\r\n"));
    if (c.acknowledged) Expect("ACK ");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return server->DialogByCallId(call_id)->CallStatus ==
                 (c.acknowledged ? Status::kAnswered : Status::kRegistered);
        },
        5s));
    peer.SendTo(sip_port, challenge("second"));
    if (c.acknowledged) Expect("ACK ");
    EXPECT_EQ(peer.Receive(300), "");
    EXPECT_EQ(server->DialogByCallId(call_id)->CallStatus,
              c.acknowledged ? Status::kAnswered : Status::kRegistered);
    size_t challenges = 0;
    for (const auto& s : signals->All()) {
      challenges += s.member == "sip_response" && s.args[2] == call_id && s.args[4] != "200";
    }
    EXPECT_EQ(challenges, 1u);
    if (c.acknowledged) ASSERT_TRUE(server->HangupCall());
    for (std::string got; !(got = peer.Receive(300)).empty();) peer.SendTo(sip_port, Respond(got, "200 OK"));
  }
}

// Our 200 to an INVITE goes again on Timer G until the ACK; without any
// ACK the call ends with a BYE after 64 x T1.
TEST_F(RetransmissionTest, TheAnswerIsRepeatedUntilAcknowledged) {
  server->auto_answer_mode = 1;
  const std::string invite = Request("INVITE", "alice", peer.port(), "in-1",
                                     "Contact: <sip:caller@127.0.0.1:" + std::to_string(peer.port()) +
                                         ">\r\nContent-Type: application/sdp\r\n",
                                     kOffer);
  peer.SendTo(sip_port, invite);
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 183 ");
  Expect("SIP/2.0 180 ");
  const std::string ok = Expect("SIP/2.0 200 ");
  ExpectRepeatedAt(ok, {500, 1500, 3500, 7500, 11500});
  peer.SendTo(sip_port, Request("ACK", "alice", peer.port(), "in-1"));
  ASSERT_TRUE(WaitUntil([&] { return log->Has("ACK came, answer no longer repeated"); }, 5s));
  now = start + 20'000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(300), "");
  EXPECT_EQ(server->DialogByCallId("in-1")->CallStatus, Status::kAnswered);

  // A second call that is never acknowledged.
  ASSERT_TRUE(server->HangupCall());
  peer.SendTo(sip_port, Respond(Expect("BYE "), "200 OK"));
  ASSERT_TRUE(WaitUntil([&] { return server->DialogByCallId("in-1")->CallStatus == Status::kEnded; }, 5s));
  start = now;
  const std::string second = Request("INVITE", "alice", peer.port(), "in-2",
                                     "Contact: <sip:caller@127.0.0.1:" + std::to_string(peer.port()) +
                                         ">\r\nContent-Type: application/sdp\r\n",
                                     kOffer);
  peer.SendTo(sip_port, second);
  for (const char* line : {"SIP/2.0 100 ", "SIP/2.0 183 ", "SIP/2.0 180 "}) Expect(line);
  const std::string unacknowledged = Expect("SIP/2.0 200 ");
  ExpectRepeatedAt(unacknowledged, {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500});
  now = start + 32'000;
  server->SchedulerPass(now);
  const std::string bye = Expect("BYE ");
  EXPECT_EQ(Header(bye, "Call-ID"), "in-2");
  EXPECT_TRUE(log->Has("[in-2] - no ACK for the 200 to INVITE within 32 s, ending the call"));
}

// A refusal is repeated until its ACK just like an answer: a caller that
// had a provisional answer no longer repeats its INVITE, so a lost 486
// would leave it waiting.
TEST_F(RetransmissionTest, ARefusalIsRepeatedUntilItsAck) {
  const std::string invite =
      Request("INVITE", "alice", peer.port(), "in-5", "Content-Type: application/sdp\r\n", kOffer);
  peer.SendTo(sip_port, invite);
  for (const char* line : {"SIP/2.0 100 ", "SIP/2.0 183 ", "SIP/2.0 180 "}) Expect(line);
  ASSERT_TRUE(server->HangupCall());
  const std::string busy = Expect("SIP/2.0 486 ");
  ExpectRepeatedAt(busy, {500, 1500});
  peer.SendTo(sip_port, Request("ACK", "alice", peer.port(), "in-5"));
  ASSERT_TRUE(WaitUntil([&] { return log->Has("[in-5] - ACK came, answer no longer repeated"); }, 5s));
  now = start + 32'000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(300), "");
}

// A call refused as busy on its INVITE keeps no dialog: its kept answer
// alone takes the caller's copies and is repeated until the ACK. Kept the
// minute of an ended call, refused calls would fill the call table.
TEST_F(RetransmissionTest, ABusyRefusalKeepsOnlyItsAnswer) {
  peer.SendTo(sip_port,
              Request("INVITE", "alice", peer.port(), "in-6", "Content-Type: application/sdp\r\n", kOffer));
  for (const char* line : {"SIP/2.0 100 ", "SIP/2.0 183 ", "SIP/2.0 180 "}) Expect(line);
  const std::string invite =
      Request("INVITE", "alice", peer.port(), "in-7", "Content-Type: application/sdp\r\n", kOffer);
  peer.SendTo(sip_port, invite);
  for (const char* line : {"SIP/2.0 100 ", "SIP/2.0 183 "}) Expect(line);
  const std::string busy = Expect("SIP/2.0 486 ");
  // Removed on the receive loop just after the answer went.
  ASSERT_TRUE(WaitUntil([&] { return server->DialogCount() == 1; }, 5s)) << server->DialogCount();
  EXPECT_FALSE(server->DialogByCallId("in-7"));
  // A copy of the INVITE (its 100 got lost, say) gets the 486 again, byte
  // for byte, and is no new call.
  peer.SendTo(sip_port, invite);
  EXPECT_EQ(peer.Receive(), busy);
  ExpectRepeatedAt(busy, {500, 1500});
  peer.SendTo(sip_port, Request("ACK", "alice", peer.port(), "in-7"));
  ASSERT_TRUE(WaitUntil([&] { return log->Has("[in-7] - ACK came, answer no longer repeated"); }, 5s));
  now = start + 32'000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(300), "");
  EXPECT_EQ(log->Count("HandleRequestInvite [in-7] - INVITE - from"), 1u);
  EXPECT_EQ(server->DialogCount(), 1u);
  EXPECT_EQ(server->DialogByCallId("in-6")->CallStatus, Status::kRinging);  // the first call rings on
}

// The far side's copies of a request we answered get the same answer, and
// are not handled again: no second hang-up, no second signal.
TEST_F(RetransmissionTest, RepeatedRequestsGetTheSameAnswerAgain) {
  server->auto_answer_mode = 1;
  peer.SendTo(sip_port,
              Request("INVITE", "alice", peer.port(), "in-3", "Content-Type: application/sdp\r\n", kOffer));
  std::string answered;
  for (const char* line : {"SIP/2.0 100 ", "SIP/2.0 183 ", "SIP/2.0 180 ", "SIP/2.0 200 "})
    answered = Expect(line);
  peer.SendTo(sip_port, Request("ACK", "alice", peer.port(), "in-3"));
  // Inside the call: our tag in its To.
  std::string bye = Request("BYE", "alice", peer.port(), "in-3");
  bye.replace(bye.find("To: <sip:alice@example.test>"), 28, "To: " + Header(answered, "To"));
  bye.replace(bye.find("CSeq: 1 BYE"), 11, "CSeq: 2 BYE");
  peer.SendTo(sip_port, bye);
  const std::string ok = Expect("SIP/2.0 200 ");
  EXPECT_NE(ok.find("CSeq: 2 BYE"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return log->Has("HandleRequestBye [in-3] - BYE answered"); }, 5s));
  for (int copy = 0; copy < 2; ++copy) {
    peer.SendTo(sip_port, bye);
    EXPECT_EQ(peer.Receive(), ok);
  }
  EXPECT_EQ(peer.Receive(300), "");
  EXPECT_EQ(log->Count("HandleRequestBye [in-3] - BYE answered"), 1u);
}

// A registration attempt replaced by the next one, and a dialog removed,
// repeat nothing more.
TEST_F(RetransmissionTest, RepetitionsEndWithTheirDialog) {
  AddAccount(2, "bob", peer.port(), 3600);
  now = start + 1;
  server->SchedulerPass(now);
  const std::string first = Expect("REGISTER ");
  // The dialer's Register, 10 s later, replaces the unanswered attempt:
  // same Call-ID, the next CSeq.
  now = start + 10'001;
  server->Register(2, nullptr);
  std::vector<std::string> seen;
  for (std::string got; !(got = peer.Receive(200)).empty();) seen.push_back(got);
  ASSERT_FALSE(seen.empty());
  const std::string second = seen.back();
  EXPECT_EQ(Header(second, "Call-ID"), Header(first, "Call-ID"));
  EXPECT_NE(Header(second, "CSeq"), Header(first, "CSeq"));
  now = start + 10'001 + 500;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(), second);
  EXPECT_EQ(peer.Receive(300), "");
  EXPECT_EQ(server->RetransmissionCount(), 1u);
}

}  // namespace
}  // namespace k2v::sip_server
