#include "network_packet/sip/sip_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/tests/sip_test_messages.h"

namespace k2v::network_packet::sip {
namespace {

using testing::HasSubstr;

TEST(SipAuthDigest, Md5AndRfc2617Example) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // RFC 2617, section 3.5.
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", 1, "0a4f113b", "auth"),
            "6629fae49393a05397450978507c4ef1");
}

// A REGISTER answering a challenge, filled in the order the user agent uses.
SIPPacket Answering(const SIPPacket& challenge, std::string_view method, std::string_view uri) {
  SIPPacket request = NewRequest(RequestType(method), "10.0.0.2", 5060, "10.0.0.1", 5060);
  request.RequestURI = uri;
  request.AuthAlgorithm = challenge.AuthAlgorithm;
  request.AuthRealm = challenge.AuthRealm;
  request.AuthNonce = challenge.AuthNonce;
  request.AuthQOP = challenge.AuthQOP;
  request.AuthOpaque = challenge.AuthOpaque;
  request.AuthProxy = challenge.AuthProxy;
  request.AuthUsername = "alice";
  request.AuthURI = request.RequestURI;
  request.AuthResponse = request.CreateAuthResponse(challenge.AuthNonce, "secret");
  return request;
}

TEST(SipAuthDigest, ResponseWithAndWithoutQop) {
  SIPPacket challenge;
  challenge.AuthRealm = "pbx";
  challenge.AuthNonce = "4a1f";
  SIPPacket plain = Answering(challenge, "REGISTER", "sip:pbx.example.net;transport=UDP");
  EXPECT_EQ(plain.AuthResponse, "06caefb3c0b8a41eb1c53316d0a61ac1");
  const std::string ha1 = MD5Hex("alice:pbx:secret");
  const std::string ha2 = MD5Hex("REGISTER:sip:pbx.example.net;transport=UDP");
  EXPECT_EQ(plain.AuthResponse, MD5Hex(ha1 + ":4a1f:" + ha2));
  EXPECT_EQ(plain.AuthNC, 0u);
  EXPECT_EQ(plain.AuthCNonce, "");

  challenge.AuthQOP = "auth";
  SIPPacket qop = Answering(challenge, "REGISTER", "sip:pbx.example.net;transport=UDP");
  EXPECT_EQ(qop.AuthResponse, "366b5425dc25f6ef4f5ea2cfa8bc2d5a");
  EXPECT_EQ(qop.AuthResponse, MD5Hex(ha1 + ":4a1f:00000001:4a1f:auth:" + ha2));
  EXPECT_EQ(qop.AuthCNonce, "4a1f");
  EXPECT_EQ(qop.AuthNC, 1u);
  EXPECT_THAT(qop.Marshall(),
              HasSubstr("\r\nAuthorization: Digest username=\"alice\",realm=\"pbx\",nonce=\"4a1f\","
                        "uri=\"sip:pbx.example.net;transport=UDP\","
                        "response=\"366b5425dc25f6ef4f5ea2cfa8bc2d5a\",algorithm=MD5,"
                        "qop=\"auth\",cnonce=\"4a1f\",nc=00000001\r\n"));
}

TEST(SipAuthDigest, ChallengesLeadToTheirCredentialLine) {
  SIPPacket www;
  www.Parse(testdata::Crlf(testdata::kUnauthorized));
  SIPPacket answer = Answering(www, "REGISTER", "sip:pbx.example.net");
  std::string wire = answer.Marshall();
  EXPECT_THAT(wire, HasSubstr("\r\nAuthorization: Digest username=\"alice\",realm=\"pbx.example.net\","));
  EXPECT_THAT(
      wire,
      HasSubstr(",qop=\"auth\",cnonce=\"6c3e5e0b8d2f4a1c9b7e\",nc=00000001,opaque=\"5ccc069c403ebaf9\"\r\n"));

  SIPPacket proxy;
  proxy.Parse(testdata::Crlf(testdata::kProxyAuth));
  answer = Answering(proxy, "INVITE", "sip:bob@sip.example.org");
  wire = answer.Marshall();
  EXPECT_THAT(wire, HasSubstr("\r\nProxy-Authorization: Digest username=\"alice\",realm=\"sip.example.org\","
                              "nonce=\"W3m1Yh7QmFh0ZXN0bm9uY2U=\",uri=\"sip:bob@sip.example.org\","
                              "response=\"b9a8a727c644b485199ef3d1231d392a\",algorithm=MD5\r\n"));

  // The algorithm named is echoed; the computation stays plain MD5.
  SIPPacket sess;
  sess.parse_authorization(R"(Digest realm="pbx", nonce="4a1f", algorithm=MD5-sess)");
  answer = Answering(sess, "REGISTER", "sip:pbx.example.net;transport=UDP");
  EXPECT_EQ(answer.AuthResponse, "06caefb3c0b8a41eb1c53316d0a61ac1");
  EXPECT_THAT(answer.Marshall(), HasSubstr(",algorithm=MD5-sess\r\n"));

  // No nonce, no credentials.
  SIPPacket empty;
  empty.parse_authorization(R"(Digest realm="pbx")");
  answer = Answering(empty, "REGISTER", "sip:pbx.example.net");
  EXPECT_THAT(answer.Marshall(), testing::Not(HasSubstr("Authorization")));
}

TEST(SipAuthParameters, Parsing) {
  struct Case {
    const char* value;
    const char* realm;
    const char* nonce;
    const char* qop;
    const char* algorithm;
    const char* opaque;
  } cases[] = {
      {R"(Digest realm="pbx", nonce="4a1f", qop="auth,auth-int", algorithm=MD5, opaque="x1")", "pbx", "4a1f",
       "auth", "MD5", "x1"},
      {R"(Digest realm="pbx",nonce="abc==",qop="auth")", "pbx", "abc==", "auth", "", ""},
      {R"(Digest Realm="pbx", nonce=n1)", "", "n1", "", "", ""},
      {R"(Digest realm="Lync Server Realm", nonce="a b,c", opaque="")", "Lync Server Realm", "a b,c", "", "",
       ""},
      {R"(Digest realm="first", realm="second")", "second", "", "", "", ""},
      {R"(Digest qop="auth-int, auth")", "", "", "auth", "", ""},
      {R"(Digest qop="auth-int")", "", "", "auth-int", "", ""},
      {R"(Digest qop=auth, nonce="unterminated)", "", "unterminated", "auth", "", ""},
      {R"(Digest realm = "spaced", nonce=)", "", "", "", "", ""},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SIPPacket p;
    p.parse_authorization(c.value);
    EXPECT_EQ(p.AuthRealm, c.realm) << c.value;
    EXPECT_EQ(p.AuthNonce, c.nonce) << c.value;
    EXPECT_EQ(p.AuthQOP, c.qop) << c.value;
    EXPECT_EQ(p.AuthAlgorithm, c.algorithm) << c.value;
    EXPECT_EQ(p.AuthOpaque, c.opaque) << c.value;
    EXPECT_FALSE(p.AuthProxy);
  }

  SIPPacket credentials;
  credentials.parse_authorization(
      R"(Digest username="bob",realm="r",nonce="n",uri="sip:a@b;transport=UDP",response="abc",)"
      R"(cnonce="cn",nc=00000002,qop=auth)");
  EXPECT_EQ(credentials.AuthUsername, "bob");
  EXPECT_EQ(credentials.AuthURI, "sip:a@b;transport=UDP");
  EXPECT_EQ(credentials.AuthResponse, "abc");
  EXPECT_EQ(credentials.AuthCNonce, "cn");
  EXPECT_EQ(credentials.AuthNC, 2u);
  for (const char* nc : {"nc=4294967296", "nc=1000000000000000000000000000000000000000", "nc=x1"}) {
    SIPPacket p;
    p.parse_authorization(nc);
    EXPECT_EQ(p.AuthNC, 0u) << nc;
  }
}

}  // namespace
}  // namespace k2v::network_packet::sip
