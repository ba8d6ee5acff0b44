// What the daemon puts on the wire for destinations the dialer gives and for
// requests that test the edges of SIP: the Request-URI and To of a dialled
// URI or an odd user, a destination too long to be answered readably, a
// request of another SIP version, and the Via, From and To its answers
// carry back. A raw UDP socket plays the account's server and the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <utility>
#include <vector>

#include "tests/harness/bus.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

// The value of header `name` in `message` ("" when absent).
std::string Header(const std::string& message, const std::string& name) {
  std::smatch match;
  if (std::regex_search(message, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return match[1];
  return "";
}

std::string FirstLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

// An answer to `request` with `status`, echoing what an answer must; `extra`
// header lines and `body` (sent as application/sdp) when given.
std::string Answer(const std::string& request, const std::string& status, const std::string& extra = "",
                   const std::string& body = "") {
  std::string to = Header(request, "To");
  if (to.find(";tag=") == std::string::npos) to += ";tag=far1";
  std::string out = "SIP/2.0 " + status + "\r\nVia: " + Header(request, "Via") +
                    "\r\nFrom: " + Header(request, "From") + "\r\nTo: " + to +
                    "\r\nCall-ID: " + Header(request, "Call-ID") + "\r\nCSeq: " + Header(request, "CSeq") +
                    "\r\n" + extra;
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class WireResultsTest : public K2vFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    bool done = false;
    // The RTP port and the RTCP port after it.
    Call(kRtp, "Setup",
         [](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << FreePorts(2) << std::string("127.0.0.1") << uint32_t{0}
             << uint32_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
    sip_port = FreeUdpPort();
    const size_t mark = signals->Count();
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << sip_port << std::string("") << std::string("") << uint16_t{0}
             << false;
         }) >>
        done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s, mark));
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << server.port() << int64_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
  }

  // Dials `destination` from account 1: "sent", "not sent", or the error
  // reply's name and message.
  std::string Dial(const std::string& destination) {
    try {
      bool sent = false;
      Call(kSip, "Dial", [&](sdbus::MethodCall& c) { c << uint8_t{1} << destination; }) >> sent;
      return sent ? "sent" : "not sent";
    } catch (const sdbus::Error& e) {
      return e.getName() + ": " + e.getMessage();
    }
  }

  // Ends the call whose INVITE the server got, so that nothing of it is
  // repeated into the next case: a refusal, and the ACK it asks for.
  void Refuse(const std::string& invite) {
    server.SendTo(sip_port, Answer(invite, "486 Busy Here"));
    for (std::string got; !(got = server.Receive(5000)).empty();) {
      if (got.rfind("ACK ", 0) == 0) return;
    }
    ADD_FAILURE() << "no ACK for the refusal of\n" << invite;
  }

  uint16_t sip_port = 0;
  UdpPeer server;  // the account's server: 127.0.0.1, the phone's proxy
};

// Each wrong result as it was, and what goes on the wire instead. A case
// either dials a destination or sends a request from the server's socket;
// the checks are on the first line and headers of what comes back.
TEST_F(WireResultsTest, DestinationsAndAnswersOnTheWire) {
  struct Case {
    const char* name;
    std::string destination;  // dialled when set
    std::string request;      // else sent; "PORT" stands for the sender's port
    std::string reply;        // Dial's reply
    std::string first_line;   // of what comes back; "" for nothing at all
    // Header values, exact; one ending in "*" is a prefix.
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::string port = std::to_string(server.port());
  const std::string from_server = "Via: SIP/2.0/UDP 127.0.0.1:PORT;branch=z9hG4bK-w1\r\n";
  auto options = [](const std::string& version, const std::string& via, const std::string& from,
                    const std::string& to, const std::string& call_id) {
    return "OPTIONS sip:alice@127.0.0.1 " + version + "\r\n" + via + "From: " + from + "\r\nTo: " + to +
           "\r\nCall-ID: " + call_id + "\r\nCSeq: 7 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  };
  const Case cases[] = {
      // Was "INVITE sip:sip:mallory@127.0.0.1:64999@example.test": a URI is
      // called as it is, still by way of the account's server.
      {"FullSipUri",
       "sip:mallory@127.0.0.1:64999",
       "",
       "sent",
       "INVITE sip:mallory@127.0.0.1:64999 SIP/2.0",
       {{"To", "<sip:mallory@127.0.0.1:64999>"}}},
      {"UriWithParametersAndCapitalScheme",
       "SIP:+4930123;phone-context=example.test@example.test;user=phone",
       "",
       "sent",
       "INVITE sip:+4930123;phone-context=example.test@example.test;user=phone SIP/2.0",
       {{"To", "<sip:+4930123;phone-context=example.test@example.test;user=phone>"}}},
      // Was ";", "?" and "@" unescaped in the user part.
      {"UserPartEscaped",
       "a;b?c@d",
       "",
       "sent",
       "INVITE sip:a%3Bb%3Fc%40d@example.test;transport=UDP SIP/2.0",
       {{"To", "<sip:a%3Bb%3Fc%40d@example.test;transport=UDP>"}}},
      {"EscapesKept", "bob%20x", "", "sent", "INVITE sip:bob%20x@example.test;transport=UDP SIP/2.0", {}},
      // Was sent, and the 404 to it too long to read: repeated for 32 s.
      {"LongDestination",
       std::string(5000, '1'),
       "",
       "com.velmora.k2v.Error.AddressError: Destination refused: 5000 bytes once escaped, at most 200 are "
       "taken",
       "",
       {}},
      {"LongUri",
       "sip:" + std::string(190, 'a') + "@example.test",
       "",
       "com.velmora.k2v.Error.AddressError: Destination refused: the URI is 207 bytes, at most 200 are taken",
       "",
       {}},
      {"SipsOverUdp",
       "sips:bob@example.test",
       "",
       "com.velmora.k2v.Error.AddressError: Destination refused: a sips: URI needs the account's transport "
       "to be "
       "TLS",
       "",
       {}},
      {"OtherScheme",
       "tel:+4930123",
       "",
       "com.velmora.k2v.Error.AddressError: Destination refused: only sip: and sips: URIs are taken, not "
       "tel:",
       "",
       {}},
      {"UriWithHeaders",
       "sip:bob@example.test?Subject=hi",
       "",
       "com.velmora.k2v.Error.AddressError: Destination refused: headers (?...) are not taken in a URI",
       "",
       {}},
      // Was answered 200.
      {"OtherVersion",
       "",
       options("SIP/3.0", from_server, "<sip:server@127.0.0.1>;tag=v3", "<sip:alice@example.test>",
               "w-version"),
       "",
       "SIP/2.0 505 Version Not Supported",
       {{"CSeq", "7 OPTIONS"}}},
      // Never answered: an ACK, and a response of another version (was 405).
      {"AckOfOtherVersion",
       "",
       "ACK sip:alice@127.0.0.1 SIP/3.0\r\n" + from_server +
           "From: <sip:server@127.0.0.1>;tag=a3\r\nTo: <sip:alice@example.test>;tag=x\r\n"
           "Call-ID: w-ack\r\nCSeq: 7 ACK\r\nContent-Length: 0\r\n\r\n",
       "",
       "",
       {}},
      {"ResponseOfOtherVersion",
       "",
       "SIP/3.0 200 OK\r\n" + from_server +
           "From: <sip:server@127.0.0.1>;tag=s3\r\nTo: <sip:alice@example.test>;tag=x\r\n"
           "Call-ID: w-status\r\nCSeq: 7 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       "",
       "",
       {}},
      {"VersionInLowerCase",
       "",
       options("sip/2.0", from_server, "<sip:server@127.0.0.1>;tag=v2", "<sip:alice@example.test>",
               "w-lower"),
       "",
       "SIP/2.0 200 OK",
       {}},
      // Was "rport" sent back empty.
      {"RportFilledIn",
       "",
       options("SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.1:PORT;branch=z9hG4bK-w2;rport\r\n",
               "<sip:server@127.0.0.1>;tag=r1", "<sip:alice@example.test>", "w-rport"),
       "",
       "SIP/2.0 200 OK",
       {{"Via",
         "SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-w2;rport=" + port + ";received=127.0.0.1"}}},
      {"ReceivedWhereTheViaNamesAnotherHost",
       "",
       options("SIP/2.0", "Via: SIP/2.0/UDP 192.0.2.99:5060;branch=z9hG4bK-w3\r\n",
               "<sip:server@127.0.0.1>;tag=r2", "<sip:alice@example.test>", "w-received"),
       "",
       "SIP/2.0 200 OK",
       {{"Via", "SIP/2.0/UDP 192.0.2.99:5060;branch=z9hG4bK-w3;received=127.0.0.1"}}},
      // Was From and To rebuilt with ";transport=UDP" and without the
      // display name or URI parameters.
      {"FromAndToAsTheyCame",
       "",
       options("SIP/2.0", from_server, "\"Ann Server\" <sip:ann@127.0.0.1;user=phone>;tag=f1",
               "Alice <sip:alice@example.test;user=phone>", "w-echo"),
       "",
       "SIP/2.0 200 OK",
       {{"From", "\"Ann Server\" <sip:ann@127.0.0.1;user=phone>;tag=f1"},
        {"To", "Alice <sip:alice@example.test;user=phone>;tag=*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.destination.empty()) {
      EXPECT_EQ(Dial(c.destination), c.reply);
    } else {
      server.SendTo(sip_port, std::regex_replace(c.request, std::regex("PORT"), port));
    }
    const std::string got = server.Receive(c.first_line.empty() ? 500 : 5000);
    if (c.first_line.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    ASSERT_FALSE(got.empty()) << "nothing came back";
    EXPECT_EQ(FirstLine(got), c.first_line) << got;
    for (const auto& [name, value] : c.headers) {
      const std::string header = Header(got, name);
      if (value.ends_with("*")) {
        EXPECT_EQ(header.rfind(value.substr(0, value.size() - 1), 0), 0u) << name << ": " << header;
      } else {
        EXPECT_EQ(header, value) << name;
      }
    }
    if (got.rfind("INVITE ", 0) == 0) Refuse(got);
  }
}

// A dialled URI is cancelled by its own Request-URI and To (RFC 3261 9.1),
// not by one rebuilt from its user and host.
TEST_F(WireResultsTest, ACallToAUriIsCancelledByTheSameUri) {
  const std::string uri = "sip:mallory@pbx.example.test:5070;user=phone";
  EXPECT_EQ(Dial(uri), "sent");
  const std::string invite = server.Receive();
  ASSERT_EQ(FirstLine(invite), "INVITE " + uri + " SIP/2.0");
  const size_t mark = signals->Count();
  server.SendTo(sip_port, Answer(invite, "180 Ringing"));
  ASSERT_TRUE(signals->WaitFor("call_event", 10s, mark));
  bool acted = false;
  Call(kSip, "Hangup") >> acted;
  EXPECT_TRUE(acted);
  std::string cancel;
  for (std::string got; cancel.empty() && !(got = server.Receive()).empty();) {
    if (got.rfind("CANCEL ", 0) == 0) cancel = got;
  }
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(FirstLine(cancel), "CANCEL " + uri + " SIP/2.0");
  EXPECT_EQ(Header(cancel, "To"), "<" + uri + ">");
  EXPECT_EQ(Header(cancel, "Via"), Header(invite, "Via"));
  server.SendTo(sip_port, Answer(cancel, "200 OK"));
  server.SendTo(sip_port, Answer(invite, "487 Request Terminated"));
  for (std::string got; !(got = server.Receive()).empty();) {
    if (got.rfind("ACK ", 0) == 0) return;
  }
  ADD_FAILURE() << "no ACK for the 487";
}

// The longest destination Dial takes is still answered readably: a 200
// with an SDP answer, a route set and a Contact repeating the user, as a
// proxy and a phone behind it send it, fits the datagram the phone reads.
// It is acknowledged (so it was read), the call is established, and it
// ends with a BYE along the route set.
TEST_F(WireResultsTest, TheLongestDestinationIsStillAnsweredReadably) {
  const std::string user(200, '7');
  const std::string port = std::to_string(server.port());
  const size_t mark = signals->Count();
  EXPECT_EQ(Dial(user), "sent");
  const std::string invite = server.Receive();
  ASSERT_EQ(FirstLine(invite), "INVITE sip:" + user + "@example.test;transport=UDP SIP/2.0");
  server.SendTo(sip_port, Answer(invite, "100 Trying"));

  const std::string sdp =
      "v=0\r\no=- 3917386212 3917386212 IN IP4 127.0.0.1\r\ns=phone\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40002 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
  const std::string ok = Answer(invite, "200 OK",
                                "Record-Route: <sip:127.0.0.1:" + port +
                                    ";lr;ftag=8a1c90f2d3e4;did=5b2.a1f3c4d2>\r\n"
                                    "Record-Route: <sip:127.0.0.1:" +
                                    port +
                                    ";r2=on;lr;ftag=8a1c90f2d3e4;did=5b2.a1f3c4d2>\r\n"
                                    "Contact: <sip:" +
                                    user + "@127.0.0.1:" + port +
                                    ";transport=udp>\r\n"
                                    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, INFO, NOTIFY\r\n"
                                    "Supported: replaces, timer\r\nServer: SIP phone 1.0\r\n",
                                sdp);
  ASSERT_GT(ok.size(), 1100u);
  ASSERT_LE(ok.size(), 1500u);
  server.SendTo(sip_port, ok);
  std::string ack;
  for (std::string got; ack.empty() && !(got = server.Receive()).empty();) {
    if (got.rfind("ACK ", 0) == 0) ack = got;
  }
  ASSERT_FALSE(ack.empty()) << "the 200 was not read";
  EXPECT_EQ(FirstLine(ack), "ACK sip:" + user + "@127.0.0.1:" + port + ";transport=udp SIP/2.0");
  // The 100's call_trying may come in after the 200 was sent.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto all = signals->All();
        return std::any_of(
            all.begin() + static_cast<long>(std::min(mark, all.size())), all.end(),
            [](const auto& s) { return s.member == "call_event" && s.args[1] == "call_answered"; });
      },
      10s))
      << "no call_answered";

  bool acted = false;
  Call(kSip, "Hangup") >> acted;
  EXPECT_TRUE(acted);
  std::string bye;
  for (std::string got; bye.empty() && !(got = server.Receive()).empty();) {
    if (got.rfind("BYE ", 0) == 0) bye = got;
  }
  ASSERT_FALSE(bye.empty());
  server.SendTo(sip_port, Answer(bye, "200 OK"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& s : signals->All()) {
          if (s.member == "call_status" && s.args[1] == "20") return true;
        }
        return false;
      },
      10s));
}

}  // namespace
}  // namespace k2v::testing
