// Changes to an established call, in one process against a raw UDP peer:
// the far side's re-INVITE and UPDATE (hold, resume, a media move, no
// body), requests for dialogs we do not have, INVITEs we must refuse, a
// late offer, forked and repeated answers to our INVITE, hold from the
// dialer with glare, session timers, and a far side that vanishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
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
using testing::Param;
using testing::RequestLine;

// An SDP body on 127.0.0.1:`port` with `types` and an optional direction
// attribute and extra lines.
std::string Sdp(int port, const std::string& types = "0 8 101", const std::string& direction = "",
                const std::string& address = "127.0.0.1", const std::string& extra = "") {
  std::string body = "v=0\r\no=peer 7 7 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address +
                     "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP " + types +
                     "\r\na=rtpmap:101 telephone-event/8000\r\n";
  if (!direction.empty()) body += "a=" + direction + "\r\n";
  return body + extra;
}

// The o= version of an SDP body.
std::string SdpVersion(const std::string& message) {
  const size_t at = message.find("\r\no=");
  if (at == std::string::npos) return "";
  const std::string line = message.substr(at + 4, message.find("\r\n", at + 4) - at - 4);
  size_t first = line.find(' '), second = line.find(' ', first + 1), third = line.find(' ', second + 1);
  return line.substr(second + 1, third - second - 1);
}

// The o= session id of an SDP body.
std::string SdpSessionId(const std::string& message) {
  const size_t at = message.find("\r\no=");
  if (at == std::string::npos) return "";
  const std::string line = message.substr(at + 4, message.find("\r\n", at + 4) - at - 4);
  const size_t first = line.find(' ');
  return line.substr(first + 1, line.find(' ', first + 1) - first - 1);
}

bool Has(const std::string& message, const std::string& text) {
  return message.find(text) != std::string::npos;
}

class MidCallTest : public testing::UserAgentTest {
 protected:
  void SetUp() override {
    UserAgentTest::SetUp();
    Start();
    AddAccount(1, "alice", peer.port());
  }

  std::string Expect(const std::string& start) {
    std::string message = peer.Receive();
    EXPECT_EQ(message.rfind(start, 0), 0u) << "expected " << start << ", got:\n" << message;
    return message;
  }

  // A request from the peer: `call_id`, tags, CSeq `cseq`, its own branch.
  std::string PeerRequest(const std::string& method, const std::string& call_id, int cseq,
                          const std::string& from_tag, const std::string& to_tag,
                          const std::string& extra = "", const std::string& body = "") {
    const std::string branch = "z9hG4bK-" + call_id + "-" + method + std::to_string(cseq);
    return method + " sip:alice@127.0.0.1:" + std::to_string(sip_port) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=" + branch + "\r\n" +
           "From: <sip:caller@127.0.0.1>;tag=" + from_tag + "\r\nTo: <sip:alice@example.test>" +
           (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContact: <sip:caller@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n" + extra +
           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // A response to `request` carrying `body`, with To tag `tag`.
  std::string Reply(const std::string& request, const std::string& status, const std::string& tag,
                    const std::string& extra = "", const std::string& body = "") {
    std::string to = Header(request, "To");
    if (to.find(";tag=") == std::string::npos) to += ";tag=" + tag;
    return "SIP/2.0 " + status + "\r\nVia: " + Header(request, "Via") +
           "\r\nFrom: " + Header(request, "From") + "\r\nTo: " + to +
           "\r\nCall-ID: " + Header(request, "Call-ID") + "\r\nCSeq: " + Header(request, "CSeq") + "\r\n" +
           extra + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // An incoming call "in-1" answered: returns our 200. The local tag in
  // `local_tag`.
  std::string Answered(const std::string& call_id = "in-1", const std::string& extra = "",
                       const std::string& body = Sdp(40000)) {
    peer.SendTo(sip_port, PeerRequest("INVITE", call_id, 1, "caller", "", extra, body));
    Expect("SIP/2.0 100 ");
    Expect("SIP/2.0 183 ");
    Expect("SIP/2.0 180 ");
    EXPECT_TRUE(server->AnswerCall());
    const std::string ok = Expect("SIP/2.0 200 ");
    local_tag = Param(Header(ok, "To"), "tag");
    EXPECT_TRUE(WaitEvent(call_id, "call_answered"));
    peer.SendTo(sip_port, PeerRequest("ACK", call_id, 1, "caller", local_tag));
    return ok;
  }

  // An outgoing call to "bob" answered with `ok_extra` headers: our INVITE.
  std::string Outgoing(const std::string& ok_extra = "Contact: <sip:bob@127.0.0.1:5999>\r\n") {
    EXPECT_TRUE(server->Invite(1, "bob", nullptr));
    const std::string invite = Expect("INVITE ");
    peer.SendTo(sip_port, Reply(invite, "200 OK", "bobtag", ok_extra, Sdp(41000)));
    Expect("ACK ");
    EXPECT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_answered"));
    return invite;
  }

  size_t CountSignals(const std::string& call_id, const std::string& member, const std::string& value) {
    auto dialog = server->DialogByCallId(call_id);
    if (!dialog) return 0;
    const std::string index = std::to_string(dialog->active_call_id);
    size_t count = 0;
    for (const auto& s : signals->All()) {
      if (s.member == member && s.args[1] == value && s.args.back() == index) ++count;
    }
    return count;
  }
  bool WaitEvent(const std::string& call_id, const std::string& type) {
    return WaitUntil([&] { return CountSignals(call_id, "call_event", type) > 0; }, 5s);
  }
  // The number, as the bus carries it.
  uint8_t Status(const std::string& call_id) {
    return static_cast<uint8_t>(server->DialogByCallId(call_id)->CallStatus.load());
  }

  std::string local_tag;
};

TEST_F(MidCallTest, TheFarSidesReinviteHoldsMovesAndResumes) {
  const std::string first = Answered();
  EXPECT_EQ(SdpVersion(first), "1");
  EXPECT_TRUE(Has(Header(first, "Supported"), "timer"));
  auto& engine = *server->RTPServer;
  EXPECT_TRUE(engine.SendEnabled);

  // Hold, moved to another port at the same time: recvonly back, nothing sent.
  const std::string hold =
      PeerRequest("INVITE", "in-1", 2, "caller", local_tag, "", Sdp(40100, "0 101", "sendonly"));
  peer.SendTo(sip_port, hold);
  Expect("SIP/2.0 100 ");
  const std::string held = Expect("SIP/2.0 200 ");
  EXPECT_TRUE(Has(held, "a=recvonly")) << held;
  EXPECT_EQ(SdpVersion(held), "2");
  EXPECT_EQ(SdpSessionId(held), SdpSessionId(first));  // the same session, a new version
  EXPECT_EQ(Header(held, "CSeq"), "2 INVITE");
  ASSERT_TRUE(WaitEvent("in-1", "call_held"));
  EXPECT_EQ(engine.RemotePort, 40100);
  EXPECT_FALSE(engine.SendEnabled);
  // The re-INVITE again (our 200 got lost): the same 200, handled once.
  peer.SendTo(sip_port, hold);
  EXPECT_EQ(peer.Receive(), held);
  peer.SendTo(sip_port, PeerRequest("ACK", "in-1", 2, "caller", local_tag));

  // Each direction of an offer and its answer.
  struct Case {
    std::string direction, address, answer, event;
    bool sending;
  };
  const std::vector<Case> cases = {
      {"inactive", "127.0.0.1", "a=inactive", "", false},
      {"", "0.0.0.0", "a=inactive", "", false},
      {"recvonly", "127.0.0.1", "a=sendonly", "call_resumed", true},
      {"sendrecv", "127.0.0.1", "a=sendrecv", "", true},
  };
  int cseq = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction + " " + c.address);
    peer.SendTo(sip_port, PeerRequest("INVITE", "in-1", cseq, "caller", local_tag, "",
                                      Sdp(40200, "8 0 101", c.direction, c.address)));
    Expect("SIP/2.0 100 ");
    const std::string ok = Expect("SIP/2.0 200 ");
    EXPECT_TRUE(Has(ok, c.answer)) << ok;
    EXPECT_EQ(engine.SendEnabled, c.sending);
    if (!c.event.empty()) {
      EXPECT_TRUE(WaitEvent("in-1", c.event));
    }
    peer.SendTo(sip_port, PeerRequest("ACK", "in-1", cseq, "caller", local_tag));
    ++cseq;
  }
  // The far side's order now puts PCMA first: the call moves to it.
  EXPECT_EQ(engine.Codec, 8);
  EXPECT_EQ(engine.RemotePort, 40200);
  EXPECT_EQ(CountSignals("in-1", "call_event", "call_resumed"), 1u);
  EXPECT_EQ(CountSignals("in-1", "call_status", "17"), 1u);  // never another status

  // The same offer again changes nothing of ours: the version stays.
  peer.SendTo(sip_port, PeerRequest("INVITE", "in-1", cseq, "caller", local_tag, "", Sdp(40200, "8 0 101")));
  Expect("SIP/2.0 100 ");
  const std::string same = Expect("SIP/2.0 200 ");
  peer.SendTo(sip_port,
              PeerRequest("INVITE", "in-1", cseq + 1, "caller", local_tag, "", Sdp(40200, "8 0 101")));
  Expect("SIP/2.0 100 ");
  EXPECT_EQ(SdpVersion(Expect("SIP/2.0 200 ")), SdpVersion(same));
  EXPECT_EQ(Status("in-1"), 17);
}

TEST_F(MidCallTest, UpdateAndAReinviteWithoutBody) {
  Answered();
  auto& engine = *server->RTPServer;
  peer.SendTo(sip_port,
              PeerRequest("UPDATE", "in-1", 2, "caller", local_tag, "", Sdp(40300, "0 101", "sendonly")));
  const std::string updated = Expect("SIP/2.0 200 ");  // no 100 for UPDATE
  EXPECT_TRUE(Has(updated, "a=recvonly")) << updated;
  EXPECT_EQ(engine.RemotePort, 40300);
  ASSERT_TRUE(WaitEvent("in-1", "call_held"));

  // Without a body: our offer in the 200, the answer in the ACK.
  peer.SendTo(sip_port, PeerRequest("INVITE", "in-1", 3, "caller", local_tag));
  Expect("SIP/2.0 100 ");
  const std::string offer = Expect("SIP/2.0 200 ");
  EXPECT_EQ(Header(offer, "Content-Type"), "application/sdp");
  EXPECT_TRUE(Has(offer, "m=audio " + std::to_string(engine.RTPPort()) + " RTP/AVP ")) << offer;
  // Our side goes from recvonly back to sendrecv: a new version.
  EXPECT_EQ(SdpVersion(offer), std::to_string(std::stoi(SdpVersion(updated)) + 1));
  EXPECT_EQ(engine.RemotePort, 40300);
  peer.SendTo(sip_port, PeerRequest("ACK", "in-1", 3, "caller", local_tag, "", Sdp(40400, "0 101")));
  ASSERT_TRUE(WaitEvent("in-1", "call_resumed"));
  EXPECT_EQ(engine.RemotePort, 40400);
  EXPECT_TRUE(engine.SendEnabled);
}

TEST_F(MidCallTest, RequestsForNoDialogOfOursGet481) {
  Answered();
  struct Case {
    std::string name, request;
  };
  const std::vector<Case> cases = {
      {"BYE, unknown Call-ID", PeerRequest("BYE", "nobody", 2, "caller", "x")},
      {"re-INVITE, unknown Call-ID", PeerRequest("INVITE", "nobody", 2, "caller", "x", "", Sdp(40000))},
      {"UPDATE, unknown Call-ID", PeerRequest("UPDATE", "nobody", 2, "caller", "x")},
      {"INFO, unknown Call-ID", PeerRequest("INFO", "nobody", 2, "caller", "x")},
      {"CANCEL, unknown Call-ID", PeerRequest("CANCEL", "nobody", 1, "caller", "")},
      {"BYE, wrong From tag", PeerRequest("BYE", "in-1", 2, "intruder", local_tag)},
      {"BYE, wrong To tag", PeerRequest("BYE", "in-1", 2, "caller", "wrong")},
      {"re-INVITE, wrong To tag", PeerRequest("INVITE", "in-1", 2, "caller", "wrong", "", Sdp(40000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SendTo(sip_port, c.request);
    EXPECT_EQ(RequestLine(Expect("SIP/2.0 481 ")), "SIP/2.0 481 Call/Transaction Does Not Exist");
  }
  EXPECT_EQ(Status("in-1"), 17);

  // An OPTIONS inside the call is answered and leaves it alone.
  peer.SendTo(sip_port, PeerRequest("OPTIONS", "in-1", 3, "caller", local_tag));
  Expect("SIP/2.0 200 ");
  EXPECT_EQ(server->DialogByCallId("in-1")->delete_after, 0);
  // A key sent as SIP INFO is reported like one sent in RTP.
  std::string info = PeerRequest("INFO", "in-1", 4, "caller", local_tag, "", "Signal=#\r\nDuration=160\r\n");
  info.replace(info.find("application/sdp"), 15, "application/dtmf-relay");
  peer.SendTo(sip_port, info);
  Expect("SIP/2.0 200 ");
  const auto digits = [&] {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == "dtmf_received") out.push_back(s.args[1]);
    }
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return digits() == std::vector<std::string>{"#"}; }, 5s));
  peer.SendTo(sip_port, PeerRequest("BYE", "in-1", 5, "caller", local_tag));
  Expect("SIP/2.0 200 ");
  EXPECT_TRUE(WaitEvent("in-1", "call_bye"));
}

TEST_F(MidCallTest, InvitesThatCannotBeTakenAreRefusedBeforeRinging) {
  struct Case {
    std::string name, extra, body, status, header, value;
  };
  const std::vector<Case> cases = {
      {"Require: 100rel", "Require: 100rel, timer\r\n", Sdp(40000), "420", "Unsupported", "100rel"},
      {"no codec in common", "", Sdp(40000, "18 101"), "488", "", ""},
      {"audio over SRTP only", "", Sdp(40000, "0").replace(Sdp(40000, "0").find("RTP/AVP"), 7, "RTP/SAVP"),
       "488", "", ""},
      {"session interval too small", "Session-Expires: 30\r\n", Sdp(40000), "422", "Min-SE", "90"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "refused-" + std::to_string(n++);
    peer.SendTo(sip_port, PeerRequest("INVITE", id, 1, "caller", "", c.extra, c.body));
    const std::string response = Expect("SIP/2.0 " + c.status + " ");
    if (!c.header.empty()) {
      EXPECT_EQ(Header(response, c.header), c.value);
    }
    EXPECT_FALSE(Param(Header(response, "To"), "tag").empty());
    EXPECT_EQ(server->DialogByCallId(id), nullptr);  // never rang
    peer.SendTo(sip_port, PeerRequest("ACK", id, 1, "caller", Param(Header(response, "To"), "tag")));
  }
  EXPECT_EQ(peer.Receive(300), "");
}

TEST_F(MidCallTest, AnswersFollowTheOffersShape) {
  // Audio and video, telephone-event on 96, a media-level address.
  const std::string body =
      "v=0\r\no=peer 7 7 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
      "m=video 50000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "m=audio 40000 RTP/AVP 8 96\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:96 telephone-event/8000\r\n"
      "a=fmtp:96 0-15\r\n";
  const std::string ok = Answered("in-1", "", body);
  const size_t video = ok.find("m=video 0 ");
  const size_t audio =
      ok.find("m=audio " + std::to_string(server->RTPServer->RTPPort()) + " RTP/AVP 8 96\r\n");
  EXPECT_NE(video, std::string::npos) << ok;
  EXPECT_NE(audio, std::string::npos) << ok;
  EXPECT_LT(video, audio);
  EXPECT_TRUE(Has(ok, "a=rtpmap:96 telephone-event/8000")) << ok;
  EXPECT_TRUE(Has(ok, "a=fmtp:96 0-15")) << ok;
  EXPECT_NE(server->RTPServer->RTPPort(), 0);
  EXPECT_EQ(server->RTPServer->RemoteAddress, 0x7f000001u);
  EXPECT_EQ(server->RTPServer->TelephoneEventType, 96);
}

TEST_F(MidCallTest, ALateOfferIsAnsweredInTheAck) {
  auto& engine = *server->RTPServer;
  peer.SendTo(sip_port, PeerRequest("INVITE", "late", 1, "caller", ""));
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 183 ");
  Expect("SIP/2.0 180 ");
  ASSERT_TRUE(server->AnswerCall());
  const std::string ok = Expect("SIP/2.0 200 ");
  EXPECT_TRUE(Has(ok, "m=audio " + std::to_string(engine.RTPPort()) + " RTP/AVP 8 0 101\r\n")) << ok;
  EXPECT_EQ(engine.RemotePort, 0);  // nobody to send to before the answer
  peer.SendTo(sip_port, PeerRequest("ACK", "late", 1, "caller", Param(Header(ok, "To"), "tag"), "",
                                    Sdp(40500, "0 101")));
  ASSERT_TRUE(WaitUntil([&] { return engine.RemotePort == 40500; }, 5s));
  EXPECT_EQ(engine.Codec, 0);
}

TEST_F(MidCallTest, ForkedAndRepeatedAnswersToOurInvite) {
  ASSERT_TRUE(server->Invite(1, "bob", nullptr));
  const std::string invite = Expect("INVITE ");
  const std::string id = Header(invite, "Call-ID");
  const std::string contact =
      "Contact: \"Bob\" "
      "<sip:bob@127.0.0.1:5062;transport=udp>;+sip.instance=\"<urn:uuid:1>\";expires=3600\r\n";
  const std::string ok = Reply(invite, "200 OK", "leg-a", contact, Sdp(41000));
  peer.SendTo(sip_port, ok);
  EXPECT_EQ(RequestLine(Expect("ACK ")), "ACK sip:bob@127.0.0.1:5062;transport=udp SIP/2.0");
  ASSERT_TRUE(WaitEvent(id, "call_answered"));

  // The same 200 again: ACKed again, reported once.
  peer.SendTo(sip_port, ok);
  Expect("ACK ");
  // A second leg answers: ACKed to its own Contact, then ended.
  peer.SendTo(sip_port,
              Reply(invite, "200 OK", "leg-b", "Contact: <sip:carol@127.0.0.1:5063>\r\n", Sdp(42000)));
  EXPECT_EQ(RequestLine(Expect("ACK ")), "ACK sip:carol@127.0.0.1:5063 SIP/2.0");
  const std::string bye = Expect("BYE ");
  EXPECT_EQ(RequestLine(bye), "BYE sip:carol@127.0.0.1:5063 SIP/2.0");
  EXPECT_EQ(Param(Header(bye, "To"), "tag"), "leg-b");
  peer.SendTo(sip_port, Reply(bye, "200 OK", "leg-b"));
  EXPECT_EQ(peer.Receive(300), "");
  EXPECT_EQ(Status(id), 17);
  EXPECT_EQ(server->RTPServer->RemotePort, 41000);
  EXPECT_EQ(CountSignals(id, "call_event", "call_answered"), 1u);
  size_t responses = 0;
  for (const auto& s : signals->All()) responses += s.member == "sip_response" && s.args[4] == "200";
  EXPECT_EQ(responses, 1u) << "sip_response for the first 200 only";

  // The call's own requests go to the first leg's URI, parameters kept.
  ASSERT_TRUE(server->HangupCall());
  EXPECT_EQ(RequestLine(Expect("BYE ")), "BYE sip:bob@127.0.0.1:5062;transport=udp SIP/2.0");
}

TEST_F(MidCallTest, HoldFromTheDialerAndGlare) {
  const std::string invite = Outgoing(
      "Contact: <sip:bob@127.0.0.1:5999;transport=udp>;expires=60\r\nSession-Expires: 90;refresher=uas\r\n");
  const std::string id = Header(invite, "Call-ID");
  auto& engine = *server->RTPServer;

  ASSERT_TRUE(server->HoldCall(true));
  const std::string hold = Expect("INVITE ");
  EXPECT_EQ(RequestLine(hold), "INVITE sip:bob@127.0.0.1:5999;transport=udp SIP/2.0");
  EXPECT_EQ(Header(hold, "CSeq"), "2 INVITE");
  EXPECT_EQ(Header(hold, "Call-ID"), id);
  EXPECT_EQ(Param(Header(hold, "To"), "tag"), "bobtag");
  EXPECT_EQ(Param(Header(hold, "From"), "tag"), Param(Header(invite, "From"), "tag"));
  EXPECT_TRUE(Has(hold, "a=sendonly")) << hold;
  EXPECT_EQ(SdpVersion(hold), "2");
  EXPECT_EQ(Header(hold, "Session-Expires"), "90;refresher=uas");
  EXPECT_FALSE(engine.SendEnabled);  // the microphone stops at once

  // Glare: the far side's re-INVITE crosses ours and gets 491; ours gets 491
  // too and goes again after 2.1 to 4 s (we own the Call-ID).
  peer.SendTo(sip_port, "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                            std::to_string(peer.port()) + ";branch=z9hG4bK-glare\r\nFrom: " +
                            Header(invite, "To") + ";tag=bobtag\r\nTo: " + Header(invite, "From") +
                            "\r\nCall-ID: " + id + "\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n");
  const std::string pending = Expect("SIP/2.0 491 ");
  peer.SendTo(sip_port,
              "ACK sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
                  ";branch=z9hG4bK-glare\r\nFrom: " + Header(pending, "From") +
                  "\r\nTo: " + Header(pending, "To") + "\r\nCall-ID: " + id +
                  "\r\nCSeq: 7 ACK\r\nContent-Length: 0\r\n\r\n");
  peer.SendTo(sip_port, Reply(hold, "491 Request Pending", "bobtag"));
  const std::string ack = Expect("ACK ");
  EXPECT_EQ(Header(ack, "CSeq"), "2 ACK");
  EXPECT_EQ(Header(ack, "Via"), Header(hold, "Via"));
  now += 2000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(200), "");
  now += 2100;
  server->SchedulerPass(now);
  const std::string again = Expect("INVITE ");
  EXPECT_EQ(Header(again, "CSeq"), "3 INVITE");
  EXPECT_TRUE(Has(again, "a=sendonly"));

  peer.SendTo(sip_port, Reply(again, "200 OK", "bobtag", "", Sdp(41000, "8 101", "recvonly")));
  EXPECT_EQ(Header(Expect("ACK "), "CSeq"), "3 ACK");
  ASSERT_TRUE(WaitEvent(id, "call_held"));
  EXPECT_FALSE(engine.SendEnabled);

  ASSERT_TRUE(server->HoldCall(false));
  const std::string resume = Expect("INVITE ");
  EXPECT_TRUE(Has(resume, "a=sendrecv"));
  EXPECT_EQ(SdpVersion(resume), "3");
  peer.SendTo(sip_port, Reply(resume, "200 OK", "bobtag", "", Sdp(41000, "8 101")));
  Expect("ACK ");
  ASSERT_TRUE(WaitEvent(id, "call_resumed"));
  EXPECT_TRUE(engine.SendEnabled);
  EXPECT_EQ(Status(id), 17);
}

// Every call_event of a call names the call as it began, whoever sent the
// message behind it: its direction, the caller as From and the callee as
// To. The far side's requests here all come as "caller", so an event taken
// from them would show it.
TEST_F(MidCallTest, EveryEventOfACallNamesTheCallAsItBegan) {
  // The far side's request in an established call, answered 200 by us.
  const auto peer_asks = [&](const std::string& request) {
    peer.SendTo(sip_port, request);
    std::string answer = peer.Receive();
    if (answer.rfind("SIP/2.0 100 ", 0) == 0) answer = peer.Receive();
    EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
  };
  struct Course {
    const char* name;
    bool outbound;
    std::vector<std::string> events;
    std::function<std::string()> run;  // the call's Call-ID
  };
  const std::vector<Course> courses = {
      {"in: the caller holds and resumes, we hang up",
       false,
       {"call_trying", "call_progress", "call_ringing", "call_answered", "call_held", "call_resumed",
        "call_bye_requested", "call_bye"},
       [&] {
         Answered("ev-1");
         peer_asks(
             PeerRequest("INVITE", "ev-1", 2, "caller", local_tag, "", Sdp(40000, "0 101", "sendonly")));
         peer.SendTo(sip_port, PeerRequest("ACK", "ev-1", 2, "caller", local_tag));
         EXPECT_TRUE(WaitEvent("ev-1", "call_held"));
         peer_asks(PeerRequest("INVITE", "ev-1", 3, "caller", local_tag, "", Sdp(40000, "0 101")));
         peer.SendTo(sip_port, PeerRequest("ACK", "ev-1", 3, "caller", local_tag));
         EXPECT_TRUE(WaitEvent("ev-1", "call_resumed"));
         EXPECT_TRUE(server->HangupCall());
         peer.SendTo(sip_port, Reply(Expect("BYE "), "200 OK", "caller"));
         return std::string("ev-1");
       }},
      {"in: we hold, the caller hangs up",
       false,
       {"call_answered", "call_held", "call_bye"},
       [&] {
         Answered("ev-2");
         EXPECT_TRUE(server->HoldCall(true));
         peer.SendTo(sip_port,
                     Reply(Expect("INVITE "), "200 OK", "caller", "", Sdp(40000, "0 101", "recvonly")));
         Expect("ACK ");
         EXPECT_TRUE(WaitEvent("ev-2", "call_held"));
         peer_asks(PeerRequest("BYE", "ev-2", 2, "caller", local_tag));
         return std::string("ev-2");
       }},
      {"in: the caller cancels",
       false,
       {"call_ringing", "call_cancel"},
       [&] {
         peer.SendTo(sip_port, PeerRequest("INVITE", "ev-3", 1, "caller", ""));
         Expect("SIP/2.0 100 ");
         Expect("SIP/2.0 183 ");
         Expect("SIP/2.0 180 ");
         peer.SendTo(sip_port, PeerRequest("CANCEL", "ev-3", 1, "caller", ""));
         Expect("SIP/2.0 200 ");
         Expect("SIP/2.0 487 ");
         return std::string("ev-3");
       }},
      {"out: the callee holds and hangs up",
       true,
       {"call_answered", "call_held", "call_bye"},
       [&] {
         const std::string invite = Outgoing();
         const std::string id = Header(invite, "Call-ID");
         const std::string ours = Param(Header(invite, "From"), "tag");
         peer_asks(PeerRequest("INVITE", id, 1, "bobtag", ours, "", Sdp(41000, "8 101", "sendonly")));
         peer.SendTo(sip_port, PeerRequest("ACK", id, 1, "bobtag", ours));
         EXPECT_TRUE(WaitEvent(id, "call_held"));
         peer_asks(PeerRequest("BYE", id, 2, "bobtag", ours));
         return id;
       }},
      {"out: our BYE is refused",
       true,
       {"call_answered", "call_bye_requested", "declined"},
       [&] {
         const std::string id = Header(Outgoing(), "Call-ID");
         EXPECT_TRUE(server->HangupCall());
         peer.SendTo(sip_port, Reply(Expect("BYE "), "481 Call/Transaction Does Not Exist", "bobtag"));
         return id;
       }},
      {"out: we cancel the ringing call",
       true,
       {"call_ringing", "call_cancel_requested", "call_cancel"},
       [&] {
         EXPECT_TRUE(server->Invite(1, "bob", nullptr));
         const std::string invite = Expect("INVITE ");
         peer.SendTo(sip_port, Reply(invite, "180 Ringing", "bobtag"));
         EXPECT_TRUE(WaitEvent(Header(invite, "Call-ID"), "call_ringing"));
         EXPECT_TRUE(server->HangupCall());
         peer.SendTo(sip_port, Reply(Expect("CANCEL "), "200 OK", "bobtag"));
         peer.SendTo(sip_port, Reply(invite, "487 Request Terminated", "bobtag"));
         Expect("ACK ");
         return Header(invite, "Call-ID");
       }},
  };
  for (const auto& course : courses) {
    SCOPED_TRACE(course.name);
    const std::string id = course.run();
    const std::string index = std::to_string(server->DialogByCallId(id)->active_call_id);
    const std::string from = course.outbound ? "alice" : "caller";
    const std::string to = course.outbound ? "bob" : "alice";
    std::set<std::string> seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
          seen.clear();
          for (const auto& s : signals->All()) {
            if (s.member == "call_event" && s.args.back() == index) seen.insert(s.args[1]);
          }
          return std::all_of(course.events.begin(), course.events.end(),
                             [&](const std::string& e) { return seen.count(e) > 0; });
        },
        5s))
        << ::testing::PrintToString(seen);
    for (const auto& s : signals->All()) {
      if (s.member != "call_event" || s.args.back() != index) continue;
      EXPECT_EQ(s.args[2], from) << s.args[1];
      EXPECT_EQ(s.args[4], to) << s.args[1];
      EXPECT_EQ(s.args[6], course.outbound ? "true" : "false") << s.args[1];
    }
  }
}

TEST_F(MidCallTest, SessionTimersRefreshAndExpire) {
  // We refresh: a re-INVITE at half the interval; a refresh answered 481
  // ends the call.
  const std::string invite = Outgoing(
      "Contact: <sip:bob@127.0.0.1:5999>\r\nSession-Expires: 90;refresher=uac\r\nRequire: timer\r\n");
  EXPECT_TRUE(Has(Header(invite, "Supported"), "timer"));
  const std::string id = Header(invite, "Call-ID");
  now += 44'000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(200), "");
  now += 1'100;
  server->SchedulerPass(now);
  const std::string refresh = Expect("INVITE ");
  EXPECT_EQ(Header(refresh, "Session-Expires"), "90;refresher=uac");
  EXPECT_EQ(SdpVersion(refresh), "1");  // nothing changed
  peer.SendTo(sip_port, Reply(refresh, "481 Call/Transaction Does Not Exist", "bobtag"));
  Expect("ACK ");
  const std::string bye = Expect("BYE ");
  EXPECT_EQ(RequestLine(bye), "BYE sip:bob@127.0.0.1:5999 SIP/2.0");
  EXPECT_EQ(Status(id), 20);
  peer.SendTo(sip_port, Reply(bye, "200 OK", "bobtag"));

  // The far side refreshes: its re-INVITE is answered with the timer, and
  // without one the call ends a little before the interval.
  const std::string ok = Answered("in-2", "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n");
  EXPECT_EQ(Header(ok, "Session-Expires"), "90;refresher=uac");
  EXPECT_EQ(Header(ok, "Require"), "timer");
  now += 40'000;
  peer.SendTo(sip_port, PeerRequest("UPDATE", "in-2", 2, "caller", local_tag,
                                    "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n"));
  EXPECT_EQ(Header(Expect("SIP/2.0 200 "), "Session-Expires"), "90;refresher=uac");
  now += 59'000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(200), "");
  now += 2'000;
  server->SchedulerPass(now);
  Expect("BYE ");
  ASSERT_TRUE(WaitEvent("in-2", "call_timeout"));
  EXPECT_EQ(Status("in-2"), 20);
}

TEST_F(MidCallTest, ACallWhoseFarSideVanishedEnds) {
  server->media_timeout_ms = 300;
  Answered();
  // Held, the silence is expected: the call stays.
  peer.SendTo(sip_port,
              PeerRequest("INVITE", "in-1", 2, "caller", local_tag, "", Sdp(40000, "0 101", "inactive")));
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 200 ");
  peer.SendTo(sip_port, PeerRequest("ACK", "in-1", 2, "caller", local_tag));
  EXPECT_EQ(peer.Receive(1000), "");
  EXPECT_EQ(Status("in-1"), 17);
  // Resumed, the silence goes on: BYE, 20, call_timeout.
  peer.SendTo(sip_port, PeerRequest("INVITE", "in-1", 3, "caller", local_tag, "", Sdp(40000, "0 101")));
  Expect("SIP/2.0 100 ");
  Expect("SIP/2.0 200 ");
  peer.SendTo(sip_port, PeerRequest("ACK", "in-1", 3, "caller", local_tag));
  const std::string bye = Expect("BYE ");
  EXPECT_EQ(Param(Header(bye, "From"), "tag"), local_tag);
  ASSERT_TRUE(WaitEvent("in-1", "call_timeout"));
  EXPECT_EQ(Status("in-1"), 20);
  EXPECT_EQ(server->RTPServer->RemotePort, 0);  // nothing of the call is left in the engine
}

}  // namespace
}  // namespace k2v::sip_server
