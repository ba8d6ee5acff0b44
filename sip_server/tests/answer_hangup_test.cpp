// Incoming calls and the end of calls in one process, against a raw UDP
// peer: the answers to an INVITE, answering, busy, the wire forms of BYE and
// CANCEL both ways, challenges to a BYE, and the races of a hang-up with the
// far side's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_server/dbus_handler.h"
#include "sip_server/sip_server.h"
#include "sip_server/testing/user_agent_fixture.h"
#include "tests/harness/bus.h"

namespace k2v::sip_server {
namespace {

using namespace std::chrono_literals;
using k2v::testing::WaitUntil;
using testing::AllHeaders;
using testing::Header;
using testing::Param;
using testing::Request;
using testing::RequestLine;
using testing::Respond;

constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\n";

class AnswerHangupTest : public testing::UserAgentTest {
 protected:
  void SetUp() override {
    UserAgentTest::SetUp();
    Start();
    AddAccount(1, "alice", peer.port());
  }

  // An INVITE from the peer to `user`, with a Contact, a Record-Route, the
  // header lines `extra` and an offer of 0, 8 and 101.
  std::string Invite(const std::string& call_id, const std::string& user = "alice",
                     const std::string& extra = "") {
    return Request("INVITE", user, peer.port(), call_id,
                   "Contact: <sip:caller@127.0.0.1:" + std::to_string(peer.port()) +
                       ">\r\nRecord-Route: <sip:p1.test;lr>\r\nContent-Type: application/sdp\r\n" + extra,
                   kOffer);
  }

  // The next datagram, whose first line must start with `start`.
  std::string Expect(const std::string& start) {
    std::string message = peer.Receive();
    EXPECT_EQ(message.rfind(start, 0), 0u) << "expected " << start << ", got:\n" << message;
    return message;
  }

  std::vector<std::string> Since(size_t mark, const std::string& member, size_t arg) {
    std::vector<std::string> out;
    auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].member == member) out.push_back(all[i].args[arg]);
    }
    return out;
  }
  bool WaitSince(size_t mark, const std::string& member, size_t count) {
    return WaitUntil([&] { return Since(mark, member, 1).size() >= count; }, 5s);
  }

  // Waits for signal `member` of the call `call_id` whose second argument
  // is `value` (call_event: its type, call_status: the status). Signals
  // arrive on their own, and a mark taken before they are in would count
  // them later.
  bool WaitSignal(const std::string& call_id, const std::string& member, const std::string& value) {
    auto dialog = server->DialogByCallId(call_id);
    if (!dialog) return false;
    const std::string index = std::to_string(dialog->active_call_id);
    return WaitUntil(
        [&] {
          for (const auto& s : signals->All()) {
            if (s.member == member && s.args[1] == value && s.args.back() == index) return true;
          }
          return false;
        },
        5s);
  }
  bool WaitEvent(const std::string& call_id, const std::string& type) {
    return WaitSignal(call_id, "call_event", type);
  }
  bool WaitStatus(const std::string& call_id, const std::string& status) {
    return WaitSignal(call_id, "call_status", status);
  }

  // An incoming call from the peer, ringing: the INVITE sent and its three
  // answers read. Returns the INVITE and the 180.
  std::pair<std::string, std::string> Ringing(const std::string& call_id) {
    const std::string invite = Invite(call_id);
    peer.SendTo(sip_port, invite);
    Expect("SIP/2.0 100 ");
    Expect("SIP/2.0 183 ");
    std::string ringing = Expect("SIP/2.0 180 ");
    EXPECT_TRUE(WaitEvent(call_id, "call_ringing"));
    return {invite, ringing};
  }

  // An outgoing call to "bob" answered by the peer through two proxies.
  // Returns the INVITE and the 200.
  std::pair<std::string, std::string> Established() {
    EXPECT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE ");
    const std::string ok = Respond(invite, "200 OK",
                                   "Record-Route: <sip:far.test;lr>\r\nRecord-Route: <sip:near.test;lr>\r\n"
                                   "Contact: <sip:bob@192.0.2.7:5070>\r\n");
    peer.SendTo(sip_port, ok);
    Expect("ACK ");
    EXPECT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_answered"));
    return {invite, ok};
  }

  std::shared_ptr<SIPDialog> Dialog(const std::string& message) {
    return server->DialogByCallId(Header(message, "Call-ID"));
  }
};

TEST_F(AnswerHangupTest, AnIncomingCallRingsAndIsAnswered) {
  const size_t mark = signals->Count();
  const std::string invite = Invite("in-1");
  peer.SendTo(sip_port, invite);
  const std::string trying = Expect("SIP/2.0 100 Trying");
  const std::string progress = Expect("SIP/2.0 183 Session Progress");
  const std::string ringing = Expect("SIP/2.0 180 Ringing");
  EXPECT_EQ(Header(progress, "Content-Length"), "0");
  EXPECT_NE(Header(ringing, "Contact").find("<sip:alice@127.0.0.1:"), std::string::npos);
  const std::string tag = Param(Header(ringing, "To"), "tag");
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(Param(Header(progress, "To"), "tag"), tag);
  ASSERT_TRUE(WaitSince(mark, "call_event", 3));
  EXPECT_EQ(Since(mark, "call_status", 1), (std::vector<std::string>{"14", "15", "16"}));
  EXPECT_EQ(Since(mark, "call_event", 1),
            (std::vector<std::string>{"call_trying", "call_progress", "call_ringing"}));
  EXPECT_EQ(Since(mark, "call_event", 6), (std::vector<std::string>{"false", "false", "false"}));
  EXPECT_EQ(peer.Receive(300), "");  // rings until someone acts

  ASSERT_TRUE(server->AnswerCall());
  const std::string ok = Expect("SIP/2.0 200 OK");
  EXPECT_EQ(Param(Header(ok, "To"), "tag"), tag);
  EXPECT_EQ(Header(ok, "From"), Header(invite, "From"));
  EXPECT_EQ(Header(ok, "Content-Type"), "application/sdp");
  EXPECT_NE(ok.find("\r\nm=audio " + std::to_string(server->RTPServer->RTPPort()) + " RTP/AVP 0 101\r\n"),
            std::string::npos)
      << ok;
  EXPECT_EQ(server->RTPServer->RemotePort, 40000);
  EXPECT_EQ(server->RTPServer->Codec, 0);
  EXPECT_TRUE(server->RTPServer->RecordActive);
  ASSERT_TRUE(WaitSince(mark, "call_status", 4));
  EXPECT_EQ(Since(mark, "call_status", 1).back(), "17");
  EXPECT_FALSE(server->AnswerCall());  // nothing rings any more
  peer.SendTo(sip_port, Request("ACK", "alice", peer.port(), "in-1"));
  EXPECT_EQ(peer.Receive(300), "");
}

// An INVITE past an Ethernet MTU (a PBX's long offer, a long route set)
// comes over UDP whole, in IP fragments, and rings like any other (RFC 3261
// 18.1.1).
TEST_F(AnswerHangupTest, AnInviteLongerThanOneMtuRings) {
  std::string padding;
  for (int i = 0; padding.size() < 6000; ++i) {
    padding += "X-Padding-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
  }
  const std::string invite = Invite("big-1", "alice", padding);
  ASSERT_GT(invite.size(), 6000u);
  peer.SendTo(sip_port, invite);
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 183 ");
  Expect("SIP/2.0 180 ");
  EXPECT_TRUE(WaitEvent("big-1", "call_ringing"));
}

TEST_F(AnswerHangupTest, BusyRetransmissionAndNoAccount) {
  const auto call1 = Ringing("in-1");
  const std::string& invite = call1.first;
  const size_t mark = signals->Count();
  peer.SendTo(sip_port, Invite("in-2"));
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 183 ");
  Expect("SIP/2.0 486 Busy Here");
  ASSERT_TRUE(WaitSince(mark, "call_event", 3));
  EXPECT_EQ(Since(mark, "call_status", 1), (std::vector<std::string>{"14", "15", "20"}));
  EXPECT_EQ(Since(mark, "call_event", 1).back(), "busy");
  EXPECT_EQ(Dialog(invite)->CallStatus, Status::kRinging);  // the first call rings on

  // The first INVITE again (its 180 got lost, say): the 180 again, byte for
  // byte, and nothing handled twice.
  peer.SendTo(sip_port, invite);
  EXPECT_EQ(peer.Receive(), call1.second);
  EXPECT_EQ(peer.Receive(300), "");
  EXPECT_TRUE(log->Has("[in-1] - repeated INVITE answered again"));
  EXPECT_FALSE(log->Has("(re-)INVITE not implemented"));

  // The first call ends; a call for nobody here rings with no account.
  ASSERT_TRUE(server->HangupCall());
  Expect("SIP/2.0 486 Busy Here");
  ASSERT_TRUE(WaitStatus("in-1", "20"));
  const size_t stranger = signals->Count();
  peer.SendTo(sip_port, Invite("in-3", "stranger"));
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 183 ");
  const std::string rings = Expect("SIP/2.0 180 ");
  EXPECT_EQ(Header(rings, "Contact"), "<sip:stranger@127.0.0.1:" + std::to_string(sip_port) + ">");
  ASSERT_TRUE(WaitSince(stranger, "call_status", 3));
  EXPECT_EQ(Since(stranger, "call_status", 0), (std::vector<std::string>{"255", "255", "255"}));
}

// Every answer to an INVITE carries our Contact, whoever was called: the
// account's name, else the user of the Request-URI, else that of the To,
// else none. The far side's next requests in the call go there.
TEST_F(AnswerHangupTest, AnswersToAnInviteCarryAContactWhoeverWasCalled) {
  struct Case {
    std::string request_uri, to, contact_user;
  };
  const Case cases[] = {
      {"sip:alice@127.0.0.1", "<sip:alice@example.test>", "alice@"},
      {"sip:0301234@127.0.0.1;user=phone", "<sip:0301234@example.test>", "0301234@"},
      {"sip:127.0.0.1", "\"Bob\" <sip:bob@example.test>", "bob@"},
      {"sip:127.0.0.1", "<sip:example.test>", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string call_id = "contact-" + std::to_string(n++);
    SCOPED_TRACE(call_id);
    std::string invite = Invite(call_id);
    invite.replace(0, invite.find(" SIP/2.0\r\n"), "INVITE " + c.request_uri);
    invite.replace(invite.find("\r\nTo: ") + 6, std::string("<sip:alice@example.test>").size(), c.to);
    peer.SendTo(sip_port, invite);
    const std::string contact = "<sip:" + c.contact_user + "127.0.0.1:" + std::to_string(sip_port) + ">";
    for (const char* status : {"SIP/2.0 100 ", "SIP/2.0 183 ", "SIP/2.0 180 "}) {
      EXPECT_EQ(Header(Expect(status), "Contact"), contact) << status;
    }
    ASSERT_TRUE(WaitStatus(call_id, "16"));
    ASSERT_TRUE(server->AnswerCall());
    EXPECT_EQ(Header(Expect("SIP/2.0 200 "), "Contact"), contact);
    ASSERT_TRUE(server->HangupCall());
    peer.SendTo(sip_port, Respond(Expect("BYE "), "200 OK"));
    ASSERT_TRUE(WaitStatus(call_id, "20"));
  }
}

// The headers that ask for a call to be answered at once open the
// microphone to whoever sent the INVITE: they count only from the server
// of an account, and over UDP, where one datagram forges the server's
// source address, only when the user trusts the network (bit 16). Mode 1,
// answering every call, is the user's own choice.
TEST_F(AnswerHangupTest, AutoAnswerHeadersCountOnlyFromTheAccountsServer) {
  constexpr const char* kNotServer = "not from the server of any account";
  constexpr const char* kForgeable = "from the server's address over UDP, which anyone can forge";
  struct Case {
    uint8_t mode;
    std::string header, server_address, name;
    const char* ignored;  // nullptr: answered
  };
  const Case cases[] = {
      {2, "Answer-Mode: Auto\r\n", "127.0.0.1", "RFC5373", kForgeable},
      {18, "Answer-Mode: Auto\r\n", "127.0.0.1", "RFC5373", nullptr},
      {18, "Answer-Mode: Auto\r\n", "127.0.0.2", "RFC5373", kNotServer},
      {20, "Call-Info: <http://x>;answer-after=0\r\n", "127.0.0.2", "Call-Info", kNotServer},
      {30, "Alert-Info: <http://x>;info=alert-autoanswer\r\n", "127.0.0.2", "Alert-Info", kNotServer},
      {8, "Alert-Info: <http://x>;info=alert-autoanswer\r\n", "127.0.0.1", "Alert-Info", kForgeable},
      {24, "Alert-Info: <http://x>;info=alert-autoanswer\r\n", "127.0.0.1", "Alert-Info", nullptr},
      {1, "", "127.0.0.2", "unconditional", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string call_id = "auto-" + std::to_string(n++);
    SCOPED_TRACE(call_id + ", mode " + std::to_string(c.mode) + ", server " + c.server_address);
    AddAccount(1, "alice", peer.port(), 0, c.server_address);  // the peer sends from 127.0.0.1
    server->auto_answer_mode = c.mode;
    peer.SendTo(sip_port, Invite(call_id, "alice", c.header));
    Expect("SIP/2.0 100 ");
    Expect("SIP/2.0 183 ");
    Expect("SIP/2.0 180 ");
    if (c.ignored == nullptr) {
      Expect("SIP/2.0 200 ");
      ASSERT_TRUE(WaitStatus(call_id, "17"));
      EXPECT_TRUE(log->Has("[" + call_id + "] - INVITE - auto-answering call - auto-answer mode: " + c.name));
      ASSERT_TRUE(server->HangupCall());
      peer.SendTo(sip_port, Respond(Expect("BYE "), "200 OK"));
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] {
            return log->Has("[" + call_id + "] - INVITE - auto-answer header ignored, " + c.ignored) &&
                   log->Has("auto-answer mode: " + c.name);
          },
          5s));
      EXPECT_EQ(peer.Receive(300), "");  // it rings
      EXPECT_EQ(server->DialogByCallId(call_id)->CallStatus, Status::kRinging);
      ASSERT_TRUE(server->HangupCall());
      Expect("SIP/2.0 486 ");
    }
    ASSERT_TRUE(WaitStatus(call_id, "20"));
  }
}

// The outgoing call ringing at the far end is not "answered" by Answer.
TEST_F(AnswerHangupTest, AnswerTakesOnlyCallsRingingHere) {
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE ");
  peer.SendTo(sip_port, Respond(invite, "180 Ringing"));
  ASSERT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_ringing"));
  EXPECT_FALSE(server->AnswerCall());
  EXPECT_EQ(peer.Receive(300), "");
}

// What the hang-up sends, by the state of the call.
TEST_F(AnswerHangupTest, HangupRefusesCancelsOrEnds) {
  // Nothing going on: nothing sent.
  EXPECT_FALSE(server->HangupCall());
  EXPECT_EQ(peer.Receive(200), "");

  // An established outgoing call: BYE along the route set, nearest first.
  {
    const auto call2 = Established();
    const std::string& invite = call2.first;
    const size_t mark = signals->Count();
    ASSERT_TRUE(server->HangupCall());
    const std::string bye = Expect("BYE ");
    EXPECT_EQ(RequestLine(bye), "BYE sip:bob@192.0.2.7:5070 SIP/2.0");
    EXPECT_EQ(AllHeaders(bye, "Route"),
              (std::vector<std::string>{"<sip:near.test;lr>", "<sip:far.test;lr>"}));
    EXPECT_EQ(Param(Header(bye, "From"), "tag"), Param(Header(invite, "From"), "tag"));
    EXPECT_EQ(Param(Header(bye, "To"), "tag"), "srv");
    EXPECT_EQ(Header(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(Header(bye, "Call-ID"), Header(invite, "Call-ID"));
    EXPECT_FALSE(server->RTPServer->RecordActive);
    peer.SendTo(sip_port, Respond(bye, "200 OK"));
    ASSERT_TRUE(WaitSince(mark, "call_event", 2));
    EXPECT_EQ(Since(mark, "call_event", 1), (std::vector<std::string>{"call_bye_requested", "call_bye"}));
    EXPECT_EQ(Since(mark, "call_status", 1), (std::vector<std::string>{"18", "20"}));
  }

  // An outgoing call ringing at the far end: CANCEL of the INVITE's
  // transaction, then the 487 is acknowledged.
  {
    ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE ");
    peer.SendTo(sip_port, Respond(invite, "180 Ringing", "Record-Route: <sip:near.test;lr>\r\n"));
    ASSERT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_ringing"));
    const size_t mark = signals->Count();
    ASSERT_TRUE(server->HangupCall());
    const std::string cancel = Expect("CANCEL ");
    EXPECT_EQ(RequestLine(cancel), "CANCEL sip:bob@example.test;transport=UDP SIP/2.0");
    EXPECT_EQ(Header(cancel, "Via"), Header(invite, "Via"));
    EXPECT_EQ(Header(cancel, "CSeq"), "1 CANCEL");
    EXPECT_EQ(Param(Header(cancel, "From"), "tag"), Param(Header(invite, "From"), "tag"));
    EXPECT_EQ(Param(Header(cancel, "To"), "tag"), "");
    EXPECT_TRUE(AllHeaders(cancel, "Route").empty());
    peer.SendTo(sip_port, Respond(cancel, "200 OK"));
    peer.SendTo(sip_port, Respond(invite, "487 Request Terminated"));
    EXPECT_EQ(Header(Expect("ACK "), "CSeq"), "1 ACK");
    ASSERT_TRUE(WaitSince(mark, "call_event", 3));
    EXPECT_EQ(Since(mark, "call_event", 1),
              (std::vector<std::string>{"call_cancel_requested", "call_cancel", "call_cancel"}));
  }

  // An incoming call that rings: 486. One that was answered: BYE to the
  // caller, in the caller's terms.
  {
    const auto call3 = Ringing("in-1");
    const std::string& invite = call3.first;
    ASSERT_TRUE(server->HangupCall());
    Expect("SIP/2.0 486 Busy Here");
    EXPECT_EQ(Dialog(invite)->CallStatus, Status::kEnded);
  }
  {
    const auto call4 = Ringing("in-2");
    const std::string& invite = call4.first;
    ASSERT_TRUE(server->AnswerCall());
    const std::string ok = Expect("SIP/2.0 200 ");
    ASSERT_TRUE(WaitStatus(Header(invite, "Call-ID"), "17"));
    ASSERT_TRUE(server->HangupCall());
    const std::string bye = Expect("BYE ");
    EXPECT_EQ(RequestLine(bye), "BYE sip:caller@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0");
    EXPECT_EQ(Header(bye, "From"), Header(invite, "To") + ";tag=" + Param(Header(ok, "To"), "tag"));
    EXPECT_EQ(Header(bye, "To"), Header(invite, "From"));
    EXPECT_EQ(Header(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(AllHeaders(bye, "Route"), (std::vector<std::string>{"<sip:p1.test;lr>"}));

    // Challenged: sent again to the caller with credentials, twice at most.
    const std::string challenge = "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n";
    std::string last = bye;
    for (int i = 0; i < 2; ++i) {
      peer.SendTo(sip_port, Respond(last, "401 Unauthorized", challenge));
      last = Expect("BYE ");
      EXPECT_EQ(Header(last, "CSeq"), std::to_string(3 + i) + " BYE");
      EXPECT_NE(Header(last, "Authorization").find("username=\"alice\""), std::string::npos) << last;
    }
    EXPECT_EQ(Dialog(invite)->CallStatus, Status::kHangingUpAuth);
    peer.SendTo(sip_port, Respond(last, "401 Unauthorized", challenge));
    ASSERT_TRUE(WaitUntil([&] { return Dialog(invite)->CallStatus == Status::kEnded; }, 5s));
    EXPECT_TRUE(
        log->Has("BYE refused after 2 challenges, check the credentials of account: alice (index 1)"));
    EXPECT_EQ(peer.Receive(300), "");
  }
  EXPECT_FALSE(server->CallsInProgress(""));
  // Every ended call is removed a minute after its end.
  now += 61'000;
  server->CleanupCallsDialogs();
  EXPECT_EQ(server->DialogCount(), 0u);
}

TEST_F(AnswerHangupTest, TheCallerCancelsOrHangsUp) {
  {
    const auto call5 = Ringing("in-1");
    const std::string& invite = call5.first;
    const std::string& ringing = call5.second;
    const size_t mark = signals->Count();
    peer.SendTo(sip_port, Request("CANCEL", "alice", peer.port(), "in-1"));
    EXPECT_EQ(Header(Expect("SIP/2.0 200 "), "CSeq"), "1 CANCEL");
    const std::string terminated = Expect("SIP/2.0 487 ");
    EXPECT_EQ(Header(terminated, "CSeq"), "1 INVITE");
    EXPECT_EQ(Param(Header(terminated, "To"), "tag"), Param(Header(ringing, "To"), "tag"));
    ASSERT_TRUE(WaitSince(mark, "call_event", 1));
    EXPECT_EQ(Since(mark, "call_event", 1), (std::vector<std::string>{"call_cancel"}));
    EXPECT_EQ(Since(mark, "call_event", 6), (std::vector<std::string>{"false"}));
    EXPECT_EQ(Dialog(invite)->CallStatus, Status::kEnded);
  }
  {
    const auto call6 = Ringing("in-2");
    const std::string& invite = call6.first;
    ASSERT_TRUE(server->AnswerCall());
    const std::string ok = Expect("SIP/2.0 200 ");
    ASSERT_TRUE(WaitStatus(Header(invite, "Call-ID"), "17"));
    const size_t mark = signals->Count();
    // Inside the call: our tag in its To.
    std::string bye = Request("BYE", "alice", peer.port(), "in-2");
    bye.replace(bye.find("To: <sip:alice@example.test>"), 28, "To: " + Header(ok, "To"));
    peer.SendTo(sip_port, bye);
    EXPECT_EQ(Header(Expect("SIP/2.0 200 "), "CSeq"), "1 BYE");
    ASSERT_TRUE(WaitSince(mark, "call_event", 1));
    EXPECT_EQ(Since(mark, "call_event", 1), (std::vector<std::string>{"call_bye"}));
    ASSERT_TRUE(WaitSince(mark, "call_status", 1));  // raised after the event
    EXPECT_EQ(Since(mark, "call_status", 1), (std::vector<std::string>{"20"}));
    EXPECT_FALSE(server->RTPServer->RecordActive);
  }
  // For no call of ours: 481, so that the far side stops repeating them.
  for (const char* method : {"BYE", "CANCEL"}) {
    peer.SendTo(sip_port, Request(method, "alice", peer.port(), "unknown"));
    EXPECT_EQ(RequestLine(Expect("SIP/2.0 481 ")), "SIP/2.0 481 Call/Transaction Does Not Exist") << method;
  }
  EXPECT_EQ(peer.Receive(300), "");
}

// A hang-up that the far side's answer overtakes or crosses ends the call,
// never connects it.
TEST_F(AnswerHangupTest, AnswersAfterTheHangupEndTheCall) {
  // The 200 crosses our CANCEL.
  {
    ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE ");
    peer.SendTo(sip_port, Respond(invite, "180 Ringing"));
    ASSERT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_ringing"));
    ASSERT_TRUE(server->HangupCall());
    Expect("CANCEL ");
    ASSERT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_cancel_requested"));
    const size_t mark = signals->Count();
    peer.SendTo(sip_port, Respond(invite, "200 OK", "Contact: <sip:bob@127.0.0.1:5999>\r\n"));
    Expect("ACK ");
    const std::string bye = Expect("BYE ");
    EXPECT_EQ(Header(bye, "CSeq"), "2 BYE");
    ASSERT_TRUE(WaitUntil([&] { return Dialog(invite)->CallStatus == Status::kEnded; }, 5s));
    // The event follows the BYE's write, so it may come after the status.
    ASSERT_TRUE(WaitSince(mark, "call_event", 1));
    EXPECT_TRUE(Since(mark, "call_event", 1) == std::vector<std::string>{"call_bye_requested"});
    EXPECT_FALSE(server->RTPServer->RecordActive);
  }
  // Hung up while only a 100 had come: the CANCEL goes at once (RFC 3261
  // 9.1), and the call no longer makes others busy; a later 180 gets no
  // second one.
  {
    ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE ");
    peer.SendTo(sip_port, Respond(invite, "100 Trying"));
    ASSERT_TRUE(WaitUntil([&] { return Dialog(invite)->invite_deadline == 0; }, 5s));
    ASSERT_TRUE(server->HangupCall());
    EXPECT_EQ(Dialog(invite)->CallStatus, Status::kHangingUp);
    const std::string cancel = Expect("CANCEL ");
    EXPECT_EQ(Header(cancel, "Via"), Header(invite, "Via"));
    EXPECT_EQ(Header(cancel, "CSeq"), "1 CANCEL");
    EXPECT_FALSE(server->CallsInProgress(""));
    peer.SendTo(sip_port, Respond(invite, "180 Ringing"));
    EXPECT_EQ(peer.Receive(300), "");
  }
  // Hung up before anything came: 18 at once, nothing on the wire until the
  // first provisional answer, which gets the CANCEL; a 200 that crosses it
  // gets the ACK and a BYE.
  {
    ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE ");
    ASSERT_TRUE(server->HangupCall());
    EXPECT_EQ(Dialog(invite)->CallStatus, Status::kHangingUp);
    EXPECT_EQ(peer.Receive(300).rfind("CANCEL ", 0), std::string::npos);
    peer.SendTo(sip_port, Respond(invite, "100 Trying"));
    Expect("CANCEL ");
    peer.SendTo(sip_port, Respond(invite, "200 OK", "Contact: <sip:bob@127.0.0.1:5999>\r\n"));
    Expect("ACK ");
    Expect("BYE ");
    ASSERT_TRUE(WaitUntil([&] { return Dialog(invite)->CallStatus == Status::kEnded; }, 5s));
  }
  // Hung up before anything came; then the 200: ACK and BYE.
  {
    ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE ");
    ASSERT_TRUE(server->HangupCall());
    peer.SendTo(sip_port, Respond(invite, "200 OK", "Contact: <sip:bob@127.0.0.1:5999>\r\n"));
    Expect("ACK ");
    Expect("BYE ");
    ASSERT_TRUE(WaitUntil([&] { return Dialog(invite)->CallStatus == Status::kEnded; }, 5s));
  }
}

// The dialer and the wire agree on when the phone is busy: while a call is
// being set up, rings or is up, GetActiveCall shows it, a new caller gets
// 486 and Dial is refused; once its end has begun (our BYE being repeated),
// neither.
TEST_F(AnswerHangupTest, TheDialerAndTheWireAgreeWhenThePhoneIsBusy) {
  SipServerDbus bus(*server);
  const auto dial_refused = [&] {
    try {
      bus.Dial(1, "carol");
    } catch (const sdbus::Error& error) {
      return error.getName() == "com.velmora.k2v.Error.CallInProgress";
    }
    return false;
  };
  const auto caller_busy = [&](const std::string& call_id) {
    peer.SendTo(sip_port, Invite(call_id));
    Expect("SIP/2.0 100 ");
    Expect("SIP/2.0 183 ");
    const std::string answer = peer.Receive();
    return answer.rfind("SIP/2.0 486 ", 0) == 0;
  };
  // Our INVITE waits for its first answer.
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE ");
  auto active = bus.GetActiveCall();
  EXPECT_TRUE(std::get<0>(active));
  EXPECT_EQ(std::get<2>(active), 10);
  EXPECT_EQ(std::get<3>(active), "call_inviting");
  EXPECT_TRUE(caller_busy("busy-1"));
  EXPECT_TRUE(dial_refused());
  // Up, then hung up: the BYE goes unanswered and is repeated.
  peer.SendTo(sip_port, Respond(invite, "200 OK", "Contact: <sip:bob@127.0.0.1:5999>\r\n"));
  Expect("ACK ");
  ASSERT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_answered"));
  EXPECT_EQ(std::get<3>(bus.GetActiveCall()), "call_answered");
  EXPECT_TRUE(caller_busy("busy-2"));
  ASSERT_TRUE(server->HangupCall());
  Expect("BYE ");
  EXPECT_FALSE(std::get<0>(bus.GetActiveCall()));
  // A new caller rings, and while it rings the phone is busy again.
  const auto ringing = Ringing("rings-1");
  active = bus.GetActiveCall();
  EXPECT_TRUE(std::get<0>(active));
  EXPECT_EQ(std::get<3>(active), "call_ringing");
  EXPECT_FALSE(std::get<4>(active));
  EXPECT_TRUE(dial_refused());
  EXPECT_EQ(peer.Receive(300).rfind("INVITE ", 0), std::string::npos);
  // Answered; a late CANCEL of the first call leaves its audio alone.
  ASSERT_TRUE(server->AnswerCall());
  Expect("SIP/2.0 200 ");
  ASSERT_TRUE(WaitEvent("rings-1", "call_answered"));
  EXPECT_TRUE(server->RTPServer->RecordActive);
  peer.SendTo(sip_port, Request("CANCEL", "alice", peer.port(), Header(invite, "Call-ID")));
  Expect("SIP/2.0 200 ");
  EXPECT_TRUE(server->RTPServer->RecordActive);
  EXPECT_EQ(server->RTPServer->GetCallIdentity().SipCallId, "rings-1");
}

// What a phone sees every day is no fault: an OPTIONS for nobody here, a
// caller refused busy, a caller that cancels, our own CANCEL, and a BYE or
// CANCEL for a call that has gone log no ERROR line.
TEST_F(AnswerHangupTest, EverydayEventsLogNoError) {
  peer.SendTo(sip_port, Request("OPTIONS", "nobody", peer.port(), "opt-1"));
  Expect("SIP/2.0 200 ");
  const auto first = Ringing("day-1");
  peer.SendTo(sip_port, Invite("day-2"));
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 183 ");
  Expect("SIP/2.0 486 ");
  peer.SendTo(sip_port, Request("CANCEL", "alice", peer.port(), "day-1"));
  Expect("SIP/2.0 200 ");
  Expect("SIP/2.0 487 ");
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE ");
  peer.SendTo(sip_port, Respond(invite, "180 Ringing"));
  ASSERT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_ringing"));
  ASSERT_TRUE(server->HangupCall());
  peer.SendTo(sip_port, Respond(Expect("CANCEL "), "200 OK"));
  for (const char* method : {"BYE", "CANCEL"}) {
    peer.SendTo(sip_port, Request(method, "alice", peer.port(), "gone"));
    Expect("SIP/2.0 481 ");
  }
  // No dialer runs here to be raised for the ringing call: that one is a
  // fault of the set-up, and says so.
  std::lock_guard lock(log->mutex);
  for (const auto& line : log->lines) {
    if (line.find("ActivateUI - ") != std::string::npos) continue;
    EXPECT_EQ(line.find("ERROR "), std::string::npos) << line;
  }
}

TEST_F(AnswerHangupTest, CallsBeyondTheCapGet503) {
  // 1024 calls alive (ended calls stay a minute too).
  for (int i = 0; i < 1024; ++i) {
    SIPPacket invite;
    invite.CallId = "alive-" + std::to_string(i);
    server->CreateDialog(kNoAccount, invite, false, true, true);
  }
  const size_t mark = signals->Count();
  for (int i = 0; i < 2; ++i) {
    peer.SendTo(sip_port, Invite("over-" + std::to_string(i)));
    Expect("SIP/2.0 503 ");
  }
  EXPECT_EQ(log->Count("too many calls (1024), INVITE refused with 503"), 1u);
  now += 1'001;
  peer.SendTo(sip_port, Invite("over-2"));
  Expect("SIP/2.0 503 ");
  // The line follows the answer.
  EXPECT_TRUE(
      WaitUntil([&] { return log->Count("too many calls (1024), INVITE refused with 503") == 2; }, 5s));
  EXPECT_EQ(server->DialogCount(), 1024u);
  EXPECT_EQ(signals->Count(), mark);
}

// One host holds 32 calls at most, ended ones counted for their minute:
// its next INVITE gets 503, while a call from another host rings. The
// account's server, through which every call of a PBX comes, is bound by
// the table alone.
TEST_F(AnswerHangupTest, CallsOfOneHostBeyondItsShareGet503) {
  // The peer (127.0.0.1) is not the account's server.
  AddAccount(1, "alice", peer.port(), 0, "127.0.0.9");
  auto hold = [&](const std::string& host, int count) {
    for (int i = 0; i < count; ++i) {
      SIPPacket invite;
      invite.CallId = "held-" + host + "-" + std::to_string(i);
      invite.SourceAddress = SIPServer::IPuint32(host);
      server->CreateDialog(kNoAccount, invite, false, true, true)->CallStatus = Status::kEnded;
    }
  };
  // Another host's full share leaves the peer's call alone.
  hold("127.0.0.5", 32);
  peer.SendTo(sip_port, Invite("in-1"));
  for (const char* line : {"SIP/2.0 100 ", "SIP/2.0 183 ", "SIP/2.0 180 "}) Expect(line);
  ASSERT_TRUE(server->HangupCall());
  Expect("SIP/2.0 486 ");
  ASSERT_TRUE(WaitStatus("in-1", "20"));
  // The hung-up call stays its minute, one of the peer's 32.
  hold("127.0.0.1", 31);
  const size_t mark = signals->Count();
  const size_t dialogs = server->DialogCount();
  for (int i = 0; i < 2; ++i) {
    peer.SendTo(sip_port, Invite("over-" + std::to_string(i)));
    Expect("SIP/2.0 503 ");
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return log->Count("too many calls from 127.0.0.1 (32), INVITE refused with 503") == 1; }, 5s));
  EXPECT_EQ(server->DialogCount(), dialogs);
  // As the peer is the account's server, its calls ring again.
  AddAccount(1, "alice", peer.port(), 0, "127.0.0.1");
  peer.SendTo(sip_port, Invite("in-2"));
  for (const char* line : {"SIP/2.0 100 ", "SIP/2.0 183 ", "SIP/2.0 180 "}) Expect(line);
  EXPECT_EQ(log->Count("INVITE refused with 503"), 1u);
  ASSERT_TRUE(WaitStatus("in-2", "16"));
  EXPECT_EQ(Since(mark, "call_status", 1), (std::vector<std::string>{"14", "15", "16"}))
      << "signals of the refused calls";
}

}  // namespace
}  // namespace k2v::sip_server
