// Outgoing calls in one process: the INVITE on the wire, its one re-send
// after a challenge, the ACKs, the answers that move a call, and every path
// by which a call ends instead of hanging below 20.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sip_server/sip_server.h"
#include "sip_server/testing/user_agent_fixture.h"
#include "tests/harness/bus.h"

namespace k2v::sip_server {
namespace {

using namespace std::chrono_literals;
using k2v::testing::ReceivedSignal;
using k2v::testing::WaitUntil;
using testing::AllHeaders;
using testing::Header;
using testing::Param;
using testing::RequestLine;
using testing::Respond;

constexpr const char* kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n";

// A response carrying `body` as application/sdp.
std::string RespondWithSdp(const std::string& request, const std::string& status,
                           const std::string& extra = "") {
  std::string response = Respond(request, status, extra + "Content-Type: application/sdp\r\n");
  const std::string empty = "Content-Length: 0\r\n\r\n";
  response.replace(response.rfind(empty), empty.size(),
                   "Content-Length: " + std::to_string(std::string(kSdp).size()) + "\r\n\r\n" + kSdp);
  return response;
}

class OutgoingCallTest : public testing::UserAgentTest {
 protected:
  // The next datagram from the server, which must be a `method` request.
  std::string Expect(const std::string& method) {
    std::string message = peer.Receive();
    EXPECT_EQ(message.rfind(method + " ", 0), 0u) << "expected " << method << ", got:\n" << message;
    return message;
  }

  // Statuses and event types of calls, in the order signalled.
  std::vector<std::string> CallStatuses() { return Statuses("call_status"); }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == "call_event") out.push_back(s.args[1]);
    }
    return out;
  }
  std::vector<std::string> StatusesSince(size_t mark) {
    std::vector<std::string> out;
    auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].member == "call_status") out.push_back(all[i].args[1]);
    }
    return out;
  }
  std::vector<ReceivedSignal> EventsSince(size_t mark) {
    std::vector<ReceivedSignal> out;
    auto all = signals->All();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].member == "call_event") out.push_back(all[i]);
    }
    return out;
  }
  bool WaitStatuses(size_t count) {
    return WaitUntil([&] { return CallStatuses().size() >= count; }, 5s);
  }
  bool WaitEvents(size_t count, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&] { return Events().size() >= count; }, timeout);
  }
};

// The INVITE, the ACK of the challenge and the re-send, for both kinds of
// challenge, with and without rport and with one or two codecs.
TEST_F(OutgoingCallTest, InviteAndItsOneReSendAfterAChallenge) {
  struct Case {
    const char* challenge;  // status line
    const char* header;     // challenge header
    const char* credentials;
    std::vector<uint8_t> codecs;
    const char* offered;
    bool rport;
  };
  const Case cases[] = {
      {"407 Proxy Authentication Required",
       "Proxy-Authenticate",
       "Proxy-Authorization",
       {8, 0},
       "8 0 101",
       false},
      {"401 Unauthorized", "WWW-Authenticate", "Authorization", {0}, "0 101", true},
  };
  Start();
  AddAccount(1, "alice", peer.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    auto settings = server->Addresses();
    settings.use_rport = c.rport;
    server->SetAddresses(settings);
    server->RTPServer->SetCodecs(c.codecs);
    const size_t mark = signals->Count();

    ASSERT_TRUE(server->Invite(1, "1234", nullptr));
    const std::string invite = Expect("INVITE");
    EXPECT_EQ(RequestLine(invite), "INVITE sip:1234@example.test;transport=UDP SIP/2.0");
    EXPECT_EQ(Header(invite, "CSeq"), "1 INVITE");
    EXPECT_EQ(Header(invite, "Max-Forwards"), "69");
    EXPECT_EQ(Header(invite, "Content-Type"), "application/sdp");
    EXPECT_NE(Header(invite, "To").find("<sip:1234@example.test"), std::string::npos);
    EXPECT_NE(Header(invite, "From").find("<sip:alice@example.test"), std::string::npos);
    EXPECT_NE(Header(invite, "Contact").find("<sip:alice@127.0.0.1:"), std::string::npos);
    EXPECT_EQ(Header(invite, "Via").ends_with(";rport"), c.rport) << Header(invite, "Via");
    EXPECT_NE(invite.find("\r\nm=audio " + std::to_string(server->RTPServer->RTPPort()) + " RTP/AVP " +
                          c.offered + "\r\n"),
              std::string::npos)
        << invite;
    EXPECT_NE(invite.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(server->RTPServer->Codec, c.codecs.front());

    peer.SendTo(sip_port,
                Respond(invite, c.challenge,
                        std::string(c.header) + ": Digest realm=\"example.test\", nonce=\"n1\"\r\n"));
    const std::string ack = Expect("ACK");
    EXPECT_EQ(RequestLine(ack), "ACK sip:1234@example.test;transport=UDP SIP/2.0");
    EXPECT_EQ(Header(ack, "CSeq"), "1 ACK");
    EXPECT_EQ(Param(Header(ack, "To"), "tag"), "srv");
    EXPECT_EQ(Param(Header(ack, "From"), "tag"), Param(Header(invite, "From"), "tag"));
    EXPECT_EQ(Header(ack, "Via"), Header(invite, "Via"));  // the INVITE's transaction

    const std::string again = Expect("INVITE");
    EXPECT_EQ(Header(again, "CSeq"), "2 INVITE");
    EXPECT_EQ(Header(again, "Call-ID"), Header(invite, "Call-ID"));
    EXPECT_EQ(Param(Header(again, "From"), "tag"), Param(Header(invite, "From"), "tag"));
    EXPECT_EQ(Param(Header(again, "Via"), "branch"), Param(Header(invite, "Via"), "branch"));
    const std::string credentials = Header(again, c.credentials);
    EXPECT_NE(credentials.find("username=\"alice\""), std::string::npos) << again;
    EXPECT_NE(credentials.find("uri=\"sip:1234@example.test;transport=UDP\""), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return StatusesSince(mark).size() >= 3; }, 5s));
    EXPECT_EQ(StatusesSince(mark), (std::vector<std::string>{"10", "11", "12"}));
    EXPECT_EQ(peer.Receive(200), "");
  }
}

// Each call is a session of its own (RFC 4566 5.2): its o= id is fresh, a
// random 62-bit number, and stays with the call, as its version does while
// the description is unchanged (the re-send after a challenge).
TEST_F(OutgoingCallTest, EachCallHasASessionIdOfItsOwn) {
  Start();
  AddAccount(1, "alice", peer.port());
  auto origin = [](const std::string& message) {
    const size_t at = message.find("\r\no=");
    return at == std::string::npos ? std::string()
                                   : message.substr(at + 2, message.find("\r\n", at + 2) - at - 2);
  };
  const std::regex shape("o=k2v ([1-9][0-9]{0,18}) 1 IN IP4 127\\.0\\.0\\.1");
  std::vector<std::string> invites, ids;
  for (const char* destination : {"bob", "carol"}) {
    ASSERT_TRUE(server->Invite(1, destination, nullptr));
    invites.push_back(Expect("INVITE"));
    std::smatch match;
    const std::string line = origin(invites.back());
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    EXPECT_LT(std::stoull(match[1]), uint64_t{1} << 62) << line;
    ids.push_back(match[1]);
  }
  EXPECT_NE(ids[0], ids[1]);

  peer.SendTo(sip_port, Respond(invites[0], "407 Proxy Authentication Required",
                                "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n"));
  Expect("ACK");
  EXPECT_EQ(origin(Expect("INVITE")), origin(invites[0]));
}

// 100, 183 with SDP, 180, 183 again, 200 and its retransmission.
TEST_F(OutgoingCallTest, AnswersMoveTheCallToEstablished) {
  Start();
  AddAccount(1, "alice", peer.port());
  // As SetRingbackFile keeps it: the file's bytes, read when it was named.
  server->RTPServer->SetRingback("ringback.raw", std::make_shared<const std::string>(1000, '\x55'));
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE");
  const std::string call_id = Header(invite, "Call-ID");

  peer.SendTo(sip_port, Respond(invite, "100 Trying"));
  ASSERT_TRUE(WaitEvents(1));
  peer.SendTo(sip_port, RespondWithSdp(invite, "183 Session Progress"));
  ASSERT_TRUE(WaitEvents(2));
  // The SDP is taken after the event is sent.
  ASSERT_TRUE(WaitUntil([&] { return server->RTPServer->RecordActive.load(); }, 5s));
  EXPECT_EQ(server->RTPServer->AddressToString(server->RTPServer->RemoteAddress), "127.0.0.1");
  EXPECT_EQ(server->RTPServer->RemotePort, 40000);
  EXPECT_EQ(server->RTPServer->Codec, 0);
  EXPECT_EQ(server->RTPServer->GetCallIdentity().SipCallId, call_id);
  EXPECT_TRUE(server->RTPServer->PlaybackActive);
  EXPECT_TRUE(server->RTPServer->RecordActive);
  EXPECT_FALSE(server->RTPServer->LocalRingback);
  peer.SendTo(sip_port, Respond(invite, "180 Ringing"));
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_TRUE(server->RTPServer->LocalRingback);
  peer.SendTo(sip_port, Respond(invite, "183 Session Progress"));  // after 180: stays 16
  ASSERT_TRUE(WaitEvents(4));

  // A 200 from the far phone through two proxies: the ACK goes to the
  // Contact, through the proxies nearest first.
  const std::string routes =
      "Record-Route: <sip:far-proxy.test;lr>\r\nRecord-Route: <sip:near-proxy.test;lr>\r\n"
      "Contact: <sip:bob@192.0.2.7:5070;transport=udp>\r\n";
  const std::string ok = RespondWithSdp(invite, "200 OK", routes);
  peer.SendTo(sip_port, ok);
  const std::string ack = Expect("ACK");
  EXPECT_EQ(RequestLine(ack), "ACK sip:bob@192.0.2.7:5070;transport=udp SIP/2.0");
  EXPECT_EQ(AllHeaders(ack, "Route"),
            (std::vector<std::string>{"<sip:near-proxy.test;lr>", "<sip:far-proxy.test;lr>"}));
  EXPECT_EQ(Header(ack, "CSeq"), "1 ACK");
  ASSERT_TRUE(WaitEvents(5));
  EXPECT_FALSE(server->RTPServer->LocalRingback);

  peer.SendTo(sip_port, ok);  // retransmitted: ACKed again, reported once
  Expect("ACK");
  EXPECT_FALSE(WaitEvents(6, 300ms));
  EXPECT_EQ(Events(), (std::vector<std::string>{"call_trying", "call_progress", "call_ringing",
                                                "call_progress", "call_answered"}));
  EXPECT_EQ(CallStatuses(), (std::vector<std::string>{"10", "15", "16", "17"}));
  EXPECT_TRUE(log->Has("can't decrease call status: 16 -> 15"));
  EXPECT_TRUE(server->CallsInProgress(""));
  EXPECT_EQ(peer.Receive(200), "");
}

// Every final failure, a redirection included (this phone follows none):
// ACK in the INVITE's transaction, 20, its event, removal after a minute. A
// repeated failure is acknowledged again but reported once.
TEST_F(OutgoingCallTest, FailureAnswersEndTheCall) {
  Start();
  AddAccount(1, "alice", peer.port());
  struct Case {
    const char* status;
    const char* event;
  };
  const Case cases[] = {
      {"405 Method Not Allowed", "not_allowed"},
      {"480 Temporarily Unavailable", "unavailable"},
      {"486 Busy Here", "busy"},
      {"487 Request Terminated", "call_cancel"},
      {"503 Service Unavailable", "unavailable"},
      {"603 Decline", "declined"},
      {"488 Not Acceptable Here", "declined"},
      {"302 Moved Temporarily", "declined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t mark = signals->Count();
    ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE");
    // A proxy on the way records its route: the ACK of a failure still
    // takes the INVITE's (none).
    peer.SendTo(sip_port, Respond(invite, "180 Ringing", "Record-Route: <sip:proxy.test;lr>\r\n"));
    const std::string failure = Respond(invite, c.status);
    peer.SendTo(sip_port, failure);
    const std::string ack = Expect("ACK");
    EXPECT_EQ(RequestLine(ack), "ACK sip:bob@example.test;transport=UDP SIP/2.0");
    EXPECT_EQ(Header(ack, "CSeq"), "1 ACK");
    EXPECT_EQ(Header(ack, "Via"), Header(invite, "Via"));
    EXPECT_EQ(Param(Header(ack, "To"), "tag"), "srv");
    EXPECT_TRUE(AllHeaders(ack, "Route").empty()) << ack;
    std::vector<ReceivedSignal> events;
    ASSERT_TRUE(WaitUntil(
        [&] {
          events = EventsSince(mark);
          return events.size() >= 2;
        },
        5s));
    EXPECT_EQ(events[0].args[1], "call_ringing");
    EXPECT_EQ(events[1].args[1], c.event);
    EXPECT_EQ(events[1].args[6], "true");
    auto dialog = server->DialogByCallId(Header(invite, "Call-ID"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(events[1].args[7], std::to_string(dialog->active_call_id));
    EXPECT_EQ(dialog->CallStatus, Status::kEnded);

    const size_t ended = signals->Count();
    peer.SendTo(sip_port, failure);  // our ACK was lost
    EXPECT_EQ(Header(Expect("ACK"), "Via"), Header(invite, "Via"));
    EXPECT_FALSE(signals->WaitFor("call_event", 200ms, ended));
  }
  EXPECT_TRUE(log->Has("unhandled response: 302 Moved Temporarily"));
  EXPECT_FALSE(server->CallsInProgress(""));
  now += 61'000;
  server->CleanupCallsDialogs();
  EXPECT_EQ(server->DialogCount(), 0u);
}

// Early media of a call that then fails: the microphone is not left on.
TEST_F(OutgoingCallTest, FailureAfterEarlyMediaStopsTheAudio) {
  Start();
  AddAccount(1, "alice", peer.port());
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE");
  peer.SendTo(sip_port, RespondWithSdp(invite, "183 Session Progress"));
  ASSERT_TRUE(WaitUntil([&] { return server->RTPServer->RecordActive.load(); }, 5s));
  peer.SendTo(sip_port, Respond(invite, "486 Busy Here"));
  Expect("ACK");
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_FALSE(server->RTPServer->RecordActive);
  EXPECT_FALSE(server->RTPServer->PlaybackActive);
}

// The paths that would leave a call below 20 for ever, and with it every
// later incoming call refused as busy.
TEST_F(OutgoingCallTest, CallsThatCannotGoOnEnd) {
  Start();
  AddAccount(1, "alice", peer.port());
  AddAccount(2, "carol", 5060, 0, "0.0.0.0");  // nothing can be sent there

  // The INVITE could not be written.
  EXPECT_FALSE(server->Invite(2, "bob", nullptr));
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_EQ(Statuses("call_status", 2), (std::vector<std::string>{"10", "20"}));
  EXPECT_TRUE(log->Has("INVITE could not be sent, call ended - to: bob"));

  // A challenge without a nonce, and a second challenge after the re-send.
  const std::vector<std::vector<const char*>> challenges = {
      {"WWW-Authenticate: Digest realm=\"example.test\"\r\n"},
      {"Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n",
       "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n2\"\r\n"},
  };
  for (const auto& sequence : challenges) {
    const size_t mark = signals->Count();
    const size_t refused =
        log->Count("call not authorized, check the credentials of account: alice (index 1)");
    ASSERT_TRUE(server->Invite(1, "bob", nullptr));
    std::string invite = Expect("INVITE");
    for (size_t i = 0; i < sequence.size(); ++i) {
      const bool proxy = std::string(sequence[i]).starts_with("Proxy");
      peer.SendTo(sip_port, Respond(invite, proxy ? "407 Proxy Authentication Required" : "401 Unauthorized",
                                    sequence[i]));
      EXPECT_EQ(Header(Expect("ACK"), "CSeq"), std::to_string(i + 1) + " ACK");
      if (i + 1 < sequence.size()) invite = Expect("INVITE");
    }
    auto event = signals->WaitFor("call_event", 5s, mark);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->args[1], "declined");
    auto dialog = server->DialogByCallId(Header(invite, "Call-ID"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(WaitUntil([&] { return dialog->CallStatus == Status::kEnded; }, 5s))
        << static_cast<int>(dialog->CallStatus.load());
    EXPECT_EQ(log->Count("call not authorized, check the credentials of account: alice (index 1)"),
              refused + 1);
    EXPECT_EQ(peer.Receive(300), "");
  }
  EXPECT_TRUE(log->Has("INVITE (unauthenticated) already sent and no nonce"));
  EXPECT_TRUE(log->Has("INVITE (authenticated) already sent"));
  EXPECT_FALSE(server->CallsInProgress(""));
}

// Silence after the INVITE ends the call 32 s later as a 408; any answer
// at all (here a 100) means the far side is there.
TEST_F(OutgoingCallTest, AnUnansweredInviteEndsAfter32Seconds) {
  Start();
  AddAccount(1, "alice", peer.port());
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string silent = Expect("INVITE");
  ASSERT_TRUE(server->Invite(1, "carol", nullptr));
  const std::string trying = Expect("INVITE");
  peer.SendTo(sip_port, Respond(trying, "100 Trying"));
  ASSERT_TRUE(WaitEvents(1));

  now += 31'900;
  EXPECT_LE(server->SchedulerPass(now), now + 100 + 1);  // the deadline is what it sleeps towards
  EXPECT_EQ(Events(), (std::vector<std::string>{"call_trying"}));
  now += 200;
  server->SchedulerPass(now);
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events().back(), "declined");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& s : signals->All()) {
          if (s.member == "sip_response" && s.args[2] == Header(silent, "Call-ID")) {
            return s.args[4] == "408" && s.args[5] == "Request Timeout";
          }
        }
        return false;
      },
      5s));
  EXPECT_EQ(server->DialogByCallId(Header(silent, "Call-ID"))->CallStatus, Status::kEnded);
  EXPECT_EQ(server->DialogByCallId(Header(trying, "Call-ID"))->CallStatus, Status::kInviting);
  // Nothing to acknowledge; the unanswered INVITE was repeated as it was,
  // the answered one never.
  for (std::string got; !(got = peer.Receive(200)).empty();) EXPECT_EQ(got, silent);
}

TEST_F(OutgoingCallTest, RefusalsCreateNoCall) {
  // Before the transport runs there is no call to place.
  AddAccount(1, "alice", peer.port());
  EXPECT_FALSE(server->Invite(1, "bob", nullptr));
  EXPECT_TRUE(log->Has("Invite - SIP server not started, no call placed - destination: bob"));
  Start();
  EXPECT_FALSE(server->Invite(7, "bob", nullptr));
  EXPECT_TRUE(log->Has("Invite - SIP account not found - index: 7"));
  EXPECT_FALSE(server->Invite(kNoAccount, "bob", nullptr));
  EXPECT_EQ(server->DialogCount(), 0u);
  EXPECT_EQ(peer.Receive(200), "");

  for (const char* bad : {"", "a b", "a\tb", "a\"b", "<sip:x>", "bob\r\nVia: x", "a\x7f"}) {
    EXPECT_FALSE(IsDialableDestination(bad)) << bad;
  }
  EXPECT_FALSE(IsDialableDestination(std::string_view("a\0b", 3)));
  for (const char* good : {"1234", "bob", "+49301234", "*97", "bob.smith", "bob%20x", "b@c"}) {
    EXPECT_TRUE(IsDialableDestination(good)) << good;
  }
}

}  // namespace
}  // namespace k2v::sip_server
