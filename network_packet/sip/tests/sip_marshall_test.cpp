#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/tests/sip_test_messages.h"

namespace k2v::network_packet::sip {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// The lines of a written message, without their CR LF.
std::vector<std::string> Lines(const std::string& wire) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t end; (end = wire.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(wire.substr(pos, end - pos));
  }
  EXPECT_EQ(pos, wire.size()) << "message does not end in CR LF";
  return lines;
}

bool HasLineStarting(const std::string& wire, const std::string& prefix) {
  for (const std::string& line : Lines(wire)) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

SIPPacket Register() {
  SIPPacket p = NewRequest(kRequestRegister, "10.0.0.2", 5060, "10.0.0.1", 5060);
  p.ToPeer = "alice";
  p.FromPeer = "alice";
  p.CseqSequence = 1;
  return p;
}

TEST(SipMarshall, BareRegisterInOrder) {
  SIPPacket p = Register();
  EXPECT_EQ(p.SourceAddress, 0x0a000002u);
  EXPECT_EQ(p.DestinationAddress, 0x0a000001u);
  EXPECT_EQ(p.PacketType, 0);
  const std::string wire = p.Marshall();
  EXPECT_THAT(
      Lines(wire),
      ElementsAre("REGISTER sip:alice@10.0.0.1;transport=UDP SIP/2.0",
                  MatchesRegex("Via: SIP/2\\.0/UDP 10\\.0\\.0\\.2:5060;branch=z9hG4bK-[0-9a-f]+"),
                  MatchesRegex("From: <sip:alice@10\\.0\\.0\\.2;transport=UDP>;tag=[0-9a-f]+"),
                  "To: <sip:alice@10.0.0.1;transport=UDP>", MatchesRegex("Call-ID: [0-9a-f]+@10\\.0\\.0\\.2"),
                  "CSeq: 1 REGISTER", "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, INFO, NOTIFY",
                  "User-Agent: k2v", "Content-Length: 0", ""));
  EXPECT_EQ(p.Vias[0], "SIP/2.0/UDP 10.0.0.2:5060;branch=" + p.Branch);

  // The defaults went back into the packet.
  EXPECT_EQ(p.PacketType, kRequestRegister);
  EXPECT_FALSE(p.Response);
  EXPECT_EQ(p.RequestURI, "sip:alice@10.0.0.1;transport=UDP");
  EXPECT_EQ(p.AuthURI, p.RequestURI);
  EXPECT_EQ(p.Cseq, "1 REGISTER");
  EXPECT_EQ(p.CseqMethod, "REGISTER");
  EXPECT_EQ(p.AuthAlgorithm, "MD5");
  EXPECT_EQ(p.ContactPort, 5060);
  EXPECT_EQ(p.ContactPeerAddress, "10.0.0.2");
  // Writing again gives the same text.
  EXPECT_EQ(p.Marshall(), wire);

  SIPPacket with_contact = Register();
  with_contact.ContactPeer = "alice";
  with_contact.Expires = 300;
  with_contact.MaxForwards = 69;
  const std::string contact_wire = with_contact.Marshall();
  EXPECT_THAT(contact_wire, HasSubstr("\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, INFO, NOTIFY\r\n"
                                      "Contact: <sip:alice@10.0.0.2:5060>\r\n"
                                      "Expires: 300\r\nMax-Forwards: 69\r\nUser-Agent: k2v\r\n"));
  EXPECT_EQ(with_contact.Contact, "<sip:alice@10.0.0.2:5060>");
}

TEST(SipMarshall, DefaultsForPacketsNotMadeByNewRequest) {
  SIPPacket p(0xc0000201, 5070, 0, 0);
  p.PacketType = kRequestOptions;
  p.ToPeerAddress = "192.0.2.9";
  p.ContactPeer = "bob";
  p.ContactPort = 0;
  const std::string wire = p.Marshall();
  EXPECT_THAT(Lines(wire)[0], "OPTIONS sip:192.0.2.9;transport=UDP SIP/2.0");
  EXPECT_THAT(wire, HasSubstr("\r\nContact: <sip:bob@192.0.2.1:5070>\r\n"));
  EXPECT_THAT(p.CallId, MatchesRegex("[0-9a-f]+@"));  // no From address to append
  EXPECT_THAT(wire, HasSubstr("\r\nCSeq: \r\n"));     // always written, even empty
  EXPECT_FALSE(HasLineStarting(wire, "From:"));
}

TEST(SipMarshall, AckCancelByeCarryNeitherAllowNorContact) {
  for (uint16_t type : {kRequestAck, kRequestCancel, kRequestBye}) {
    SIPPacket p = NewRequest(type, "10.0.0.2", 5060, "10.0.0.1", 5060);
    p.ContactPeer = "alice";
    p.Contact = "<sip:alice@10.0.0.2>";
    const std::string wire = p.Marshall();
    EXPECT_FALSE(HasLineStarting(wire, "Allow:")) << type;
    EXPECT_FALSE(HasLineStarting(wire, "Contact:")) << type;
  }
  SIPPacket invite = NewRequest(kRequestInvite, "10.0.0.2", 5060, "10.0.0.1", 5060);
  invite.ContactPeer = "alice";
  EXPECT_TRUE(HasLineStarting(invite.Marshall(), "Contact: <sip:alice@10.0.0.2:5060>"));
}

TEST(SipMarshall, ExtensionsAndTimersAfterContact) {
  SIPPacket p = NewRequest(kRequestInvite, "10.0.0.2", 5060, "10.0.0.1", 5060);
  p.ContactPeer = "alice";
  p.Require = "timer";
  p.Supported = "timer, replaces";
  p.Unsupported = "100rel";
  p.SessionExpires = 1800;
  p.SessionRefresher = "uac";
  p.MinSE = 90;
  p.Allow = "INVITE, ACK";
  p.ContentType = "application/sdp";
  p.Payload = "\r\nv=0\r\n";
  const std::string wire = p.Marshall();
  EXPECT_THAT(wire, HasSubstr("\r\nAllow: INVITE, ACK\r\nContact: <sip:alice@10.0.0.2:5060>\r\n"
                              "Require: timer\r\nSupported: timer, replaces\r\nUnsupported: 100rel\r\n"
                              "Session-Expires: 1800;refresher=uac\r\nMin-SE: 90\r\nUser-Agent: k2v\r\n"));

  SIPPacket parsed;
  parsed.Parse(wire);
  EXPECT_EQ(parsed.Require, p.Require);
  EXPECT_EQ(parsed.Supported, p.Supported);
  EXPECT_EQ(parsed.Unsupported, p.Unsupported);
  EXPECT_EQ(parsed.SessionExpires, 1800u);
  EXPECT_EQ(parsed.SessionRefresher, "uac");
  EXPECT_EQ(parsed.MinSE, 90u);
  EXPECT_EQ(parsed.Allow, "INVITE, ACK");

  p.SessionRefresher.clear();
  EXPECT_THAT(Lines(p.Marshall()), testing::Contains("Session-Expires: 1800"));

  // A BYE carries the extensions but still no Allow.
  SIPPacket bye = NewRequest(kRequestBye, "10.0.0.2", 5060, "10.0.0.1", 5060);
  bye.Allow = "INVITE";
  bye.Require = "timer";
  const std::string bye_wire = bye.Marshall();
  EXPECT_FALSE(HasLineStarting(bye_wire, "Allow:"));
  EXPECT_TRUE(HasLineStarting(bye_wire, "Require: timer"));
}

TEST(SipMarshall, ResponseFromRequest) {
  SIPPacket request(0xcb007105, 5060, 0xc000020a, 5060);
  request.Parse(testdata::Crlf(testdata::kOptions));

  SIPPacket response(request.DestinationAddress, request.DestinationPort, request.SourceAddress,
                     request.SourcePort);
  response.CreateResponse(request);
  EXPECT_EQ(response.PacketType, 100);
  response.PacketType = 200;
  response.UserAgent = "k2v";
  const std::string wire = response.Marshall();
  const std::vector<std::string> lines = Lines(wire);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "SIP/2.0 200 OK");
  // The top Via learns where the request came from; the others stay.
  EXPECT_EQ(lines[1],
            "Via: SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK0a1b2c3d;rport=5060;received=203.0.113.5");
  EXPECT_EQ(lines[2], "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bKproxy1;received=203.0.113.9");
  EXPECT_EQ(lines[3], "Record-Route: <sip:203.0.113.5;lr>");
  // From and To as they came, display name included; To gains our tag.
  EXPECT_EQ(lines[4], "From: \"sipgate\" <sip:ping@203.0.113.5>;tag=as4b5c6d7e");
  EXPECT_EQ(lines[5], "To: <sip:alice@192.0.2.10:5060>;tag=" + response.ToPeerTag);
  EXPECT_THAT(wire, HasSubstr("\r\nCall-ID: 0f1e2d3c4b5a@203.0.113.5\r\nCSeq: 102 OPTIONS\r\n"));
  EXPECT_TRUE(response.Response);
  EXPECT_EQ(response.ResponseCode, 200);
  EXPECT_EQ(response.ResponseText, "OK");

  // A To tag already in the request is kept.
  SIPPacket tagged;
  tagged.Parse(testdata::Crlf(testdata::kOk));
  SIPPacket again;
  again.CreateResponse(tagged);
  EXPECT_EQ(again.ToPeerTag, "as5e1c8f0b");
  EXPECT_EQ(again.Cseq, "2 REGISTER");
}

// What a response carries back in its top Via, by what the request's said
// and where it came from (203.0.113.5:5070).
TEST(SipMarshall, AnsweredViaFillsRportAndReceived) {
  struct Case {
    const char* via;
    const char* answered;
  };
  const Case cases[] = {
      // rport asks for both, even when the address is the one named.
      {"SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK1;rport",
       "SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK1;rport=5070;received=203.0.113.5"},
      {"SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK1",
       "SIP/2.0/UDP 10.0.0.2:5060;rport=5070;branch=z9hG4bK1;received=203.0.113.5"},
      {"SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;rport=",
       "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;rport=5070;received=203.0.113.5"},
      {"SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;RPORT",
       "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;rport=5070;received=203.0.113.5"},
      // Without rport: received only where the sent-by is another host.
      {"SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK1", "SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK1"},
      {"SIP/2.0/UDP 203.0.113.5;branch=z9hG4bK1", "SIP/2.0/UDP 203.0.113.5;branch=z9hG4bK1"},
      {"SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1",
       "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;received=203.0.113.5"},
      {"SIP / 2.0 / UDP pbx.example.test;branch=z9hG4bK1",
       "SIP / 2.0 / UDP pbx.example.test;branch=z9hG4bK1;received=203.0.113.5"},
      // A received the sender wrote itself is replaced by what was seen.
      {"SIP/2.0/UDP 10.0.0.2:5060;received=192.0.2.1;branch=z9hG4bK1",
       "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;received=203.0.113.5"},
      {"SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK1;rport",
       "SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK1;rport=5070;received=203.0.113.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnsweredVia(c.via, 0xcb007105, 5070), c.answered) << c.via;
}

TEST(SipMarshall, ReasonPhraseDefaults) {
  SIPPacket busy;
  busy.PacketType = 486;
  EXPECT_EQ(Lines(busy.Marshall())[0], "SIP/2.0 486 Busy Here");
  SIPPacket version;
  version.PacketType = 505;
  EXPECT_EQ(Lines(version.Marshall())[0], "SIP/2.0 505 Version Not Supported");
  SIPPacket unknown;
  unknown.PacketType = 499;
  EXPECT_EQ(Lines(unknown.Marshall())[0], "SIP/2.0 499 ");
  SIPPacket own;
  own.PacketType = 480;
  own.ResponseText = "Not Now";
  own.RetryAfterSeconds = 60;
  own.RetryAfterComment = "lunch";
  own.RetryAfterDuration = 5;
  const std::string wire = own.Marshall();
  EXPECT_EQ(Lines(wire)[0], "SIP/2.0 480 Not Now");
  EXPECT_TRUE(HasLineStarting(wire, "Retry-After: 60 (lunch)"));
  own.RetryAfterComment.clear();
  EXPECT_TRUE(HasLineStarting(own.Marshall(), "Retry-After: 60;duration=5"));
}

TEST(SipMarshall, CredentialsLine) {
  SIPPacket p = NewRequest(kRequestInvite, "10.0.0.2", 5060, "10.0.0.1", 5060);
  p.AuthUsername = "alice";
  p.AuthRealm = "pbx";
  p.AuthNonce = "4a1f";
  p.AuthURI = "sip:bob@10.0.0.1";
  p.AuthResponse = "0123456789abcdef0123456789abcdef";
  p.AuthOpaque = "x1";
  EXPECT_TRUE(HasLineStarting(p.Marshall(),
                              "Authorization: Digest username=\"alice\",realm=\"pbx\",nonce=\"4a1f\","
                              "uri=\"sip:bob@10.0.0.1\",response=\"0123456789abcdef0123456789abcdef\","
                              "algorithm=MD5,opaque=\"x1\""));

  p.AuthProxy = true;
  p.AuthAlgorithm = "MD5-sess";
  p.AuthQOP = "auth";
  p.AuthCNonce = "4a1f";
  p.AuthNC = 1;
  const std::vector<std::string> lines = Lines(p.Marshall());
  EXPECT_THAT(lines,
              testing::Contains("Proxy-Authorization: Digest username=\"alice\",realm=\"pbx\",nonce=\"4a1f\","
                                "uri=\"sip:bob@10.0.0.1\",response=\"0123456789abcdef0123456789abcdef\","
                                "algorithm=MD5-sess,qop=\"auth\",cnonce=\"4a1f\",nc=00000001,opaque=\"x1\""));

  p.AuthNC = 4294967295u;
  EXPECT_THAT(p.Marshall(), HasSubstr(",nc=4294967295,"));

  // No nonce or no response: no credentials; responses never carry them.
  p.AuthResponse.clear();
  EXPECT_THAT(p.Marshall(), Not(HasSubstr("Authorization")));
  SIPPacket response;
  response.PacketType = 200;
  response.AuthNonce = "n";
  response.AuthResponse = "r";
  EXPECT_THAT(response.Marshall(), Not(HasSubstr("Authorization")));
}

TEST(SipMarshall, BodyFraming) {
  SIPPacket p = NewRequest(kRequestInvite, "10.0.0.2", 5060, "10.0.0.1", 5060);
  p.ContentType = "application/sdp";
  p.Payload = "\r\nv=0\r\ns=-\r\n";
  std::string wire = p.Marshall();
  EXPECT_THAT(wire,
              HasSubstr("\r\nContent-Type: application/sdp\r\nContent-Length: 12\r\n\r\nv=0\r\ns=-\r\n\r\n"));
  SIPPacket parsed;
  parsed.Parse(wire);
  EXPECT_EQ(parsed.Payload.size(), 12u);
  EXPECT_EQ(parsed.Payload, "v=0\r\ns=-\r\n\r\n");

  // A body without the leading CR LF still gets its empty line, and
  // Content-Length counts exactly the bytes a receiver reads as the body.
  p.Payload = "v=0\r\n";
  wire = p.Marshall();
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 5\r\n\r\nv=0\r\n\r\n"));
  parsed = SIPPacket();
  parsed.Parse(wire);
  EXPECT_EQ(parsed.Payload.substr(0, 5), "v=0\r\n");

  // A content type without a body is not written.
  p.Payload.clear();
  wire = p.Marshall();
  EXPECT_THAT(wire, Not(HasSubstr("Content-Type")));
  EXPECT_EQ(wire.substr(wire.size() - 21), "Content-Length: 0\r\n\r\n");
}

// Values from the network or the application cannot add lines of their own.
TEST(SipMarshall, LineBreaksInValuesDoNotStartNewHeaders) {
  SIPPacket request;
  request.Parse(
      "INVITE sip:a@b SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.9;branch=1\rX-Injected: via\r\n"
      "From: <sip:eve\rX-Injected: from@10.0.0.9>;tag=1\r\n"
      "Call-ID: c\rX-Injected: callid\r\n"
      "CSeq: 1 INVITE\r\n\r\n");
  SIPPacket response;
  response.CreateResponse(request);
  response.PacketType = 200;
  response.Server = "srv\r\nX-Injected: server";
  response.ToPeer = "bob\nX-Injected: to";
  const std::string wire = response.Marshall();
  EXPECT_THAT(wire, Not(HasSubstr("\rX-Injected")));
  EXPECT_THAT(wire, Not(HasSubstr("\nX-Injected")));
  EXPECT_THAT(wire, HasSubstr("Via: SIP/2.0/UDP 10.0.0.9;branch=1 X-Injected: via\r\n"));
  EXPECT_THAT(wire, HasSubstr("Server: srv  X-Injected: server\r\n"));
  EXPECT_EQ(response.Server, "srv\r\nX-Injected: server");  // the packet keeps what it was given

  SIPPacket dial = NewRequest(kRequestInvite, "10.0.0.2", 5060, "10.0.0.1", 5060);
  dial.ToPeer = "bob\r\nX-Injected: uri";
  const std::vector<std::string> lines = Lines(dial.Marshall());
  EXPECT_EQ(lines[0], "INVITE sip:bob  X-Injected: uri@10.0.0.1;transport=UDP SIP/2.0");
  for (const std::string& line : lines) EXPECT_THAT(line, Not(MatchesRegex("X-Injected.*"))) << line;
}

TEST(SipBuilders, CreateRequestAndViaCleanup) {
  SIPPacket p = NewRequest(kRequestBye, "10.0.0.2", 5060, "10.0.0.1", 5060);
  p.Branch = "z9hG4bK-new";
  EXPECT_EQ(
      p.CleanupRequestVia({"SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-aa;received=192.0.2.9;rport=5061"}),
      std::vector<std::string>{"SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-new;rport=5061"});
  EXPECT_EQ(p.CleanupRequestVia({"SIP/2.0/UDP h;received=1.2.3.4;branch=x",
                                 "SIP/2.0/UDP h;received=;branch=$1\\1", "received=9;branch=a;branch=b"}),
            (std::vector<std::string>{"SIP/2.0/UDP h;branch=z9hG4bK-new", "SIP/2.0/UDP h;branch=z9hG4bK-new",
                                      ";branch=z9hG4bK-new;branch=z9hG4bK-new"}));
  EXPECT_TRUE(p.CleanupRequestVia({}).empty());

  SIPPacket invite;
  invite.Parse(testdata::Crlf(testdata::kInvite));
  invite.Event = "talk";
  invite.Routes = {"<sip:p1;lr>"};
  p.CreateRequest(invite);
  EXPECT_EQ(p.FromPeer, "alice");
  EXPECT_EQ(p.FromPeerDisplayName, "Alice Liddell");
  EXPECT_EQ(p.ToPeer, "bob");
  EXPECT_EQ(p.CallId, invite.CallId);
  EXPECT_EQ(p.CseqSequence, 314159u);
  EXPECT_EQ(p.Event, "talk");
  EXPECT_EQ(p.Routes, invite.Routes);
  EXPECT_EQ(p.Vias, std::vector<std::string>{"SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-new;rport"});
  EXPECT_NE(p.FromPeerTag, invite.FromPeerTag);  // tags are the caller's business
  EXPECT_EQ(p.ToPeerTag, "");
  const std::string wire = p.Marshall();
  EXPECT_TRUE(HasLineStarting(wire, "Route: <sip:p1;lr>"));
  EXPECT_TRUE(HasLineStarting(wire, "CSeq: 314159 BYE"));
}

TEST(SipBuilders, BuildUri) {
  SIPPacket p;
  EXPECT_EQ(p.BuildURI("alice", "10.0.0.1", "5f2c"), "<sip:alice@10.0.0.1;transport=UDP>;tag=5f2c");
  EXPECT_EQ(p.BuildURI("", "10.0.0.1:5062", ""), "<sip:10.0.0.1:5062;transport=UDP>");
  p.Transport = "TCP";
  EXPECT_EQ(p.BuildURI("bob", "h", ""), "<sip:bob@h;transport=TCP>");
}

TEST(SipBuilders, NewTagIsFreshHexFromAnyThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> tags(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tags, t] {
      for (int i = 0; i < kPerThread; ++i) tags[t].push_back(NewTag());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : tags) {
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_THAT(list[i], MatchesRegex("[1-9a-f][0-9a-f]*|0"));
      if (i > 0) {
        EXPECT_NE(list[i], list[i - 1]);
      }
      unique.insert(list[i]);
    }
  }
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));

  const SIPPacket a = NewRequest(kRequestInvite, "10.0.0.2", 5060, "10.0.0.1", 5060);
  const SIPPacket b = NewRequest(kRequestInvite, "10.0.0.2", 5060, "10.0.0.1", 5060);
  EXPECT_NE(a.CallId, b.CallId);
  EXPECT_NE(a.Branch, b.Branch);
  EXPECT_NE(a.FromPeerTag, b.FromPeerTag);
}

TEST(SipBuilders, BuiltInviteParsesBack) {
  SIPPacket p = NewRequest(kRequestInvite, "192.0.2.10", 5062, "192.0.2.20", 5060);
  p.FromPeer = "alice";
  p.ToPeer = "bob";
  p.ContactPeer = "alice";
  p.CseqSequence = 7;
  p.MaxForwards = 69;
  p.ContentType = "application/sdp";
  p.Payload = "\r\nv=0\r\n";
  SIPPacket parsed;
  parsed.Parse(p.Marshall());
  EXPECT_EQ(parsed.PacketType, kRequestInvite);
  EXPECT_EQ(parsed.RequestURI, "sip:bob@192.0.2.20;transport=UDP");
  EXPECT_EQ(parsed.FromPeer, "alice");
  EXPECT_EQ(parsed.FromPeerAddress, "192.0.2.10");
  EXPECT_EQ(parsed.FromPeerTag, p.FromPeerTag);
  EXPECT_EQ(parsed.CallId, p.CallId);
  EXPECT_EQ(parsed.CseqSequence, 7u);
  EXPECT_EQ(parsed.ContactPeerAddress, "192.0.2.10:5062");
  EXPECT_EQ(parsed.Header.at("max-forwards"), "69");
  EXPECT_EQ(parsed.Vias, p.Vias);
}

}  // namespace
}  // namespace k2v::network_packet::sip
