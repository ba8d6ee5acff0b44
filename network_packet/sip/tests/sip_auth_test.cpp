#include "network_packet/sip/sip_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

  // With a qop the client nonce is the phone's own: fresh random hex, never
  // the server's nonce, so the server does not choose all of the hashed
  // text.
  challenge.AuthQOP = "auth";
  SIPPacket qop = Answering(challenge, "REGISTER", "sip:pbx.example.net;transport=UDP");
  EXPECT_THAT(qop.AuthCNonce, testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(qop.AuthNC, 1u);
  EXPECT_EQ(qop.AuthResponse, MD5Hex(ha1 + ":4a1f:00000001:" + qop.AuthCNonce + ":auth:" + ha2));
  EXPECT_THAT(qop.Marshall(),
              HasSubstr("\r\nAuthorization: Digest username=\"alice\",realm=\"pbx\",nonce=\"4a1f\","
                        "uri=\"sip:pbx.example.net;transport=UDP\",response=\"" +
                        qop.AuthResponse + "\",algorithm=MD5,qop=\"auth\",cnonce=\"" + qop.AuthCNonce +
                        "\",nc=00000001\r\n"));
  const SIPPacket again = Answering(challenge, "REGISTER", "sip:pbx.example.net;transport=UDP");
  EXPECT_NE(again.AuthCNonce, qop.AuthCNonce);
  EXPECT_NE(again.AuthResponse, qop.AuthResponse);
}

TEST(SipAuthDigest, ChallengesLeadToTheirCredentialLine) {
  SIPPacket www;
  www.Parse(testdata::Crlf(testdata::kUnauthorized));
  SIPPacket answer = Answering(www, "REGISTER", "sip:pbx.example.net");
  std::string wire = answer.Marshall();
  EXPECT_THAT(wire, HasSubstr("\r\nAuthorization: Digest username=\"alice\",realm=\"pbx.example.net\","));
  EXPECT_THAT(wire, HasSubstr(",qop=\"auth\",cnonce=\"" + answer.AuthCNonce +
                              "\",nc=00000001,opaque=\"5ccc069c403ebaf9\"\r\n"));
  EXPECT_NE(answer.AuthCNonce, www.AuthNonce);

  SIPPacket proxy;
  proxy.Parse(testdata::Crlf(testdata::kProxyAuth));
  answer = Answering(proxy, "INVITE", "sip:bob@sip.example.org");
  wire = answer.Marshall();
  EXPECT_THAT(wire, HasSubstr("\r\nProxy-Authorization: Digest username=\"alice\",realm=\"sip.example.org\","
                              "nonce=\"W3m1Yh7QmFh0ZXN0bm9uY2U=\",uri=\"sip:bob@sip.example.org\","
                              "response=\"b9a8a727c644b485199ef3d1231d392a\",algorithm=MD5\r\n"));

  // The algorithm named is echoed and computed: MD5-sess hashes the
  // client nonce into HA1, so that nonce goes along even without a qop.
  SIPPacket sess;
  sess.parse_authorization(R"(Digest realm="pbx", nonce="4a1f", algorithm=MD5-sess)");
  answer = Answering(sess, "REGISTER", "sip:pbx.example.net;transport=UDP");
  EXPECT_THAT(answer.AuthCNonce, testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(answer.AuthResponse, MD5Hex(MD5Hex(MD5Hex("alice:pbx:secret") + ":4a1f:" + answer.AuthCNonce) +
                                        ":4a1f:" + MD5Hex("REGISTER:sip:pbx.example.net;transport=UDP")));
  EXPECT_THAT(answer.Marshall(), HasSubstr(",algorithm=MD5-sess,cnonce=\"" + answer.AuthCNonce + "\"\r\n"));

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

TEST(SipAuthDigest, Sha2HashesAndRfc7616Examples) {
  EXPECT_EQ(DigestHex(DigestHash::kSHA256, "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // SHA-512/256 is its own initial values truncated, not SHA-512 cut short.
  EXPECT_EQ(DigestHex(DigestHash::kSHA512_256, "abc"),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
  EXPECT_EQ(DigestHex(DigestHash::kUnknown, "abc"), "");

  // RFC 7616 section 3.9.1, with its MD5 and SHA-256 responses; the other
  // forms over the same inputs were computed apart (Python's hashlib).
  struct Case {
    const char* algorithm;
    const char* response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"SHA-512-256", "430d05014cecc49cab6fbe03176d41a1da86cbfe24a16580e22aaad928d960d0"},
      {"MD5-sess", "e783283f46242139c486a698fec7211d"},
      {"SHA-256-sess", "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
      {"SHA-512-256-sess", "3f2a34f923c38b0fb26dce2fdfc2ce326c23cecf86fbb1444f3e51fbbc2cb92e"},
      {"AKAv1-MD5", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        DigestResponse(ReadDigestAlgorithm(c.algorithm), "Mufasa", "http-auth@example.org", "Circle of Life",
                       "GET", "/dir/index.html", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", 1,
                       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth"),
        c.response)
        << c.algorithm;
  }
  // Section 3.9.2's inputs (its user name in UTF-8) in SHA-512-256.
  EXPECT_EQ(
      DigestResponse(ReadDigestAlgorithm("SHA-512-256"), "J\xC3\xA4s\xC3\xB8n Doe", "api@example.org",
                     "Secret, or not?", "GET", "/doe.json", "5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK", 1,
                     "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v", "auth"),
      "3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5");
}

TEST(SipAuthDigest, AlgorithmNames) {
  struct Case {
    const char* name;
    DigestHash hash;
    bool session;
  } cases[] = {
      {"", DigestHash::kMD5, false},
      {"MD5", DigestHash::kMD5, false},
      {"md5", DigestHash::kMD5, false},
      {"MD5-sess", DigestHash::kMD5, true},
      {"SHA-256", DigestHash::kSHA256, false},
      {"sha-256-SESS", DigestHash::kSHA256, true},
      {"SHA-512-256", DigestHash::kSHA512_256, false},
      {"SHA-512-256-sess", DigestHash::kSHA512_256, true},
      {"SHA-512/256", DigestHash::kUnknown, false},
      {"SHA-512", DigestHash::kUnknown, false},
      {"SHA-1", DigestHash::kUnknown, false},
      {"AKAv1-MD5", DigestHash::kUnknown, false},
      {"-sess", DigestHash::kUnknown, false},
      {"MD5-sess-sess", DigestHash::kUnknown, false},
      {"MD5 ", DigestHash::kUnknown, false},
      {"\xff\xfe", DigestHash::kUnknown, false},
  };
  for (const Case& c : cases) {
    const DigestAlgorithm read = ReadDigestAlgorithm(c.name);
    EXPECT_EQ(read.hash, c.hash) << c.name;
    EXPECT_EQ(read.hash == DigestHash::kUnknown ? false : read.session, c.session) << c.name;
  }
}

// Each algorithm answered in its own hash, with the name echoed; one this
// phone does not compute gets no credentials at all rather than an MD5
// response under another name.
TEST(SipAuthDigest, AnswersInTheChallengedAlgorithm) {
  struct Case {
    const char* challenge;
    size_t digits;  // 0: no answer
  } cases[] = {
      {R"(Digest realm="pbx", nonce="4a1f", qop="auth", algorithm=SHA-256)", 64},
      {R"(Digest realm="pbx", nonce="4a1f", qop="auth", algorithm=SHA-512-256)", 64},
      {R"(Digest realm="pbx", nonce="4a1f", qop="auth", algorithm=SHA-256-sess)", 64},
      {R"(Digest realm="pbx", nonce="4a1f", algorithm=sha-256)", 64},
      {R"(Digest realm="pbx", nonce="4a1f", qop="auth", algorithm=MD5)", 32},
      {R"(Digest realm="pbx", nonce="4a1f")", 32},
      {R"(Digest realm="pbx", nonce="4a1f", qop="auth", algorithm=AKAv1-MD5)", 0},
      {R"(Digest realm="pbx", nonce="4a1f", algorithm=SHA-1)", 0},
      {R"(Digest realm="pbx", nonce="4a1f", algorithm="")", 32},
      {R"(Digest realm="pbx", nonce="4a1f", qop="auth-int")", 0},
  };
  for (const Case& c : cases) {
    SIPPacket challenge;
    challenge.parse_www_authenticate(c.challenge);
    SIPPacket answer = Answering(challenge, "REGISTER", "sip:pbx.example.net;transport=UDP");
    const std::string wire = answer.Marshall();
    if (c.digits == 0) {
      EXPECT_EQ(answer.AuthResponse, "") << c.challenge;
      EXPECT_THAT(wire, testing::Not(HasSubstr("Authorization"))) << c.challenge;
      continue;
    }
    ASSERT_EQ(answer.AuthResponse.size(), c.digits) << c.challenge;
    const DigestAlgorithm algorithm = ReadDigestAlgorithm(challenge.AuthAlgorithm);
    EXPECT_EQ(answer.AuthResponse, DigestResponse(algorithm, "alice", "pbx", "secret", "REGISTER",
                                                  "sip:pbx.example.net;transport=UDP", "4a1f", answer.AuthNC,
                                                  answer.AuthCNonce, answer.AuthQOP))
        << c.challenge;
    if (!challenge.AuthAlgorithm.empty()) {
      EXPECT_THAT(wire, HasSubstr(",algorithm=" + challenge.AuthAlgorithm)) << c.challenge;
    }
  }
}

// A response may carry several challenges, one per header line (RFC 8760):
// the strongest one this phone computes is answered, the topmost of equals;
// one it cannot compute never wins over one it can.
TEST(SipAuthParameters, StrongestOfSeveralChallenges) {
  struct Case {
    std::vector<std::string> lines;
    const char* nonce;  // of the challenge taken
    const char* algorithm;
    bool proxy;
  } cases[] = {
      {{"WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\", algorithm=MD5",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256"},
       "sha",
       "SHA-256",
       false},
      {{"WWW-Authenticate: Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\", algorithm=MD5"},
       "sha",
       "SHA-256",
       false},
      {{"WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\"",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"512\", algorithm=SHA-512-256",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"256\", algorithm=SHA-256"},
       "512",
       "SHA-512-256",
       false},
      {{"WWW-Authenticate: Digest realm=\"r\", nonce=\"first\", algorithm=SHA-256",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"second\", algorithm=SHA-256-sess"},
       "first",
       "SHA-256",
       false},
      {{"WWW-Authenticate: Digest realm=\"r\", nonce=\"aka\", algorithm=AKAv1-MD5",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\", algorithm=MD5"},
       "md5",
       "MD5",
       false},
      {{"WWW-Authenticate: Digest realm=\"r\", nonce=\"int\", qop=\"auth-int\", algorithm=SHA-256",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\", qop=\"auth\""},
       "md5",
       "",
       false},
      {{"WWW-Authenticate: Digest realm=\"r\", nonce=\"none\", algorithm=AKAv1-MD5",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"also\", algorithm=SHA-1"},
       "none",
       "AKAv1-MD5",
       false},
      {{"WWW-Authenticate: Digest realm=\"r\", algorithm=SHA-256",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\", algorithm=MD5"},
       "md5",
       "MD5",
       false},
      {{"Proxy-Authenticate: Digest realm=\"r\", nonce=\"md5\", algorithm=MD5",
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256"},
       "sha",
       "SHA-256",
       true},
      {{"WWW-Authenticate: Bearer realm=\"r\", nonce=\"bearer\", algorithm=SHA-512-256",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\""},
       "md5",
       "",
       false},
      {{"WWW-Authenticate: Basic realm=\"r\""}, "", "", false},
      {{"WWW-Authenticate: realm=\"r\", nonce=\"bare\", algorithm=SHA-256"}, "bare", "SHA-256", false},
      {{"WWW-Authenticate: DIGEST realm=\"r\", nonce=\"caps\", algorithm=SHA-256"}, "caps", "SHA-256", false},
  };
  for (const Case& c : cases) {
    std::string message = "SIP/2.0 401 Unauthorized\r\nCSeq: 1 REGISTER\r\n";
    for (const std::string& line : c.lines) message += line + "\r\n";
    message += "Content-Length: 0\r\n\r\n";
    SIPPacket p;
    p.Parse(message);
    EXPECT_EQ(p.AuthNonce, c.nonce) << message;
    EXPECT_EQ(p.AuthAlgorithm, c.algorithm) << message;
    EXPECT_EQ(p.AuthProxy, c.proxy) << message;
    EXPECT_EQ(p.AuthRealm, std::string(c.nonce).empty() && c.lines.size() == 1 ? "" : "r") << message;
  }

  // A peer padding its answer with challenges: only the first few count.
  std::string padded = "SIP/2.0 401 Unauthorized\r\nCSeq: 1 REGISTER\r\n";
  for (int i = 0; i < 8; ++i) padded += "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\"\r\n";
  padded += "WWW-Authenticate: Digest realm=\"r\", nonce=\"late\", algorithm=SHA-256\r\n\r\n";
  SIPPacket p;
  p.Parse(padded);
  EXPECT_EQ(p.AuthChallenges.size(), 8u);
  EXPECT_EQ(p.AuthNonce, "md5");
}

}  // namespace
}  // namespace k2v::network_packet::sip
