// Codec negotiation: remote offers and answers set the engine's peer and
// codec, and the local offers and answers list the right payload types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp_server/sdes.h"
#include "sip_server/sip_server.h"

namespace k2v::sip_server {
namespace {

using Types = std::vector<uint8_t>;

// A SIP message carrying `body` as received from 10.0.0.9.
SIPPacket WithBody(const std::string& body) {
  // The headers are the same for every message and only the body varies. Content-Length is
  // computed from the body, so an empty body yields a well-formed message with length 0.
  const std::string text =
      "INVITE sip:bob@10.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK-1\r\n"
      "From: <sip:alice@example.test>;tag=a1\r\n"
      "To: <sip:bob@example.test>\r\n"
      "Call-ID: call-1@10.0.0.9\r\n"
      "CSeq: 1 INVITE\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  SIPPacket packet = SIPPacket::New(0x0A000009, 5060, 0x0A000001, 5060);
  packet.Parse(text);
  return packet;
}

// `media_line` lands between the s= and t= lines, so a c= line passed here is a session-level one.
// It must bring its own CRLF or be empty, in which case the o= line holds the only address in the
// body. `types` is the space-separated payload list in the offerer's order.
std::string Body(const std::string& origin, const std::string& media_line, const std::string& types) {
  return "v=0\r\no=alice 1 1 IN IP4 " + origin + "\r\ns=call\r\n" + media_line +
         "t=0 0\r\nm=audio 49170 RTP/AVP " + types + "\r\na=sendrecv\r\n";
}

class SdpHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = SIPServer::New(1);
    SIPServer::AddressSettings settings;
    settings.local_address = "10.0.0.1";
    server->SetAddresses(settings);
    server->RTPServer->Setup("10.0.0.1", 12000, "10.0.0.1", 0, 0);
  }
  rtp_server::RTPServer& engine() { return *server->RTPServer; }
  std::unique_ptr<SIPServer> server;
};

// The first type in the offer that is also configured is taken: "0 8 101" against {8, 0} gives 0,
// although 8 is configured first. Without a match the result is 8, whatever the configured list
// holds.
TEST_F(SdpHandlerTest, AgreementFollowsTheRemoteOrder) {
  struct Case {
    Types codecs;
    std::string offer;
    uint8_t codec;
  };
  const Case cases[] = {
      {{8, 0}, "0 8 101", 0},  // the remote order wins
      {{8, 0}, "18 101", 8},   // no agreement: PCMA
      {{8, 0}, "101 8", 8},    // 101 is not a configured codec
      {{0}, "18", 8},          // the fallback even when 8 is not configured
      {{}, "0 8 101", 8},      // an empty codec list agrees on nothing
  };
  for (const Case& c : cases) {
    engine().SetCodecs(c.codecs);
    // No row expects 99, so a negotiation that leaves the codec untouched fails the check instead
    // of passing on the previous row's result.
    engine().Codec = 99;
    server->HandleSDP(WithBody(Body("10.0.0.9", "c=IN IP4 10.0.0.9\r\n", c.offer)));
    EXPECT_EQ(engine().Codec, c.codec) << c.offer;
  }
}

TEST_F(SdpHandlerTest, PeerAddressAndCallIdentityComeFromTheBody) {
  struct Case {
    const char* name;
    std::string body;
    uint32_t address;
    uint16_t port;
  };
  const Case cases[] = {
      {"session c= line", Body("10.0.0.9", "c=IN IP4 10.0.0.7\r\n", "8"), 0x0A000007, 49170},
      {"media-level c= only",
       "v=0\r\no=alice 1 1 IN IP4 10.0.0.9\r\ns=call\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\nc=IN IP4 "
       "10.0.0.5\r\n",
       0x0A000005, 4000},
      {"origin address only", Body("10.0.0.9", "", "8"), 0x0A000009, 49170},
      {"no body", "", 0, 0},
  };
  for (const Case& c : cases) {
    auto [remote, local] = server->HandleSDP(WithBody(c.body));
    EXPECT_EQ(engine().RemoteAddress, c.address) << c.name;
    EXPECT_EQ(engine().RemotePort, c.port) << c.name;
    // The local side does not depend on the remote body: even the row without one gets our
    // address, our port and the full default list of types.
    EXPECT_EQ(local.Session.NetworkAddress, "10.0.0.1");
    EXPECT_EQ(local.Audio.Port, 12000);
    EXPECT_EQ(local.Audio.PayloadTypes, (Types{0, 8, 101}));
  }
  // These values match the Call-ID, From and To headers that WithBody writes into each message, so
  // it does not matter that the last row had no body.
  auto identity = engine().GetCallIdentity();
  EXPECT_EQ(identity.SipCallId, "call-1@10.0.0.9");
  EXPECT_EQ(identity.SipFrom, "alice");
  EXPECT_EQ(identity.SipTo, "bob");
  EXPECT_EQ(identity.SipDestination, "bob");
}

TEST_F(SdpHandlerTest, AnswerListsTheAgreedCodecAndTelephoneEvents) {
  // The offer "8 0 101" agrees on 8, so the answer keeps 8 and 101 and drops 0. The CRLF on both
  // sides of the m= line in the search text makes sure that no further type follows 101.
  const std::string body = server->SDPAnswer(WithBody(Body("10.0.0.9", "", "8 0 101"))).Marshall();
  EXPECT_NE(body.find("\r\nm=audio 12000 RTP/AVP 8 101\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("a=rtpmap:8 PCMA/8000"), std::string::npos) << body;
  EXPECT_NE(body.find("a=rtpmap:101 telephone-event/8000"), std::string::npos) << body;
  EXPECT_EQ(body.find("a=rtpmap:0 "), std::string::npos) << body;
  EXPECT_NE(body.find("a=ptime:20"), std::string::npos) << body;
  EXPECT_NE(body.find("a=fmtp:101 "), std::string::npos) << body;
  EXPECT_NE(body.find("c=IN IP4 10.0.0.1"), std::string::npos) << body;
}

TEST_F(SdpHandlerTest, FilterCodecs) {
  struct Case {
    Types codecs;
    uint8_t selected;
    Types result;
  };
  // Each result is the selected type followed by those of {0, 8, 101} that are not among the
  // codecs. With {0} configured and 8 selected, only 0 is filtered out, leaving 8 and 101 behind
  // the leading 8, hence {8, 8, 101}.
  const Case cases[] = {
      {{8, 0}, 8, {8, 101}},
      {{0}, 8, {8, 8, 101}},  // a default type missing from the codecs stays
      {{}, 8, {8, 0, 8, 101}},
  };
  for (const Case& c : cases) {
    engine().SetCodecs(c.codecs);
    EXPECT_EQ(server->FilterCodecs({0, 8, 101}, c.selected), c.result);
  }
}

TEST_F(SdpHandlerTest, OfferListsTheCodecsThenTelephoneEvents) {
  struct Case {
    Types codecs;
    Types types;
    uint8_t codec;
  };
  // Building an offer also changes the engine: its codec becomes the first configured one. 101 is
  // appended in each row but never becomes the codec, as the row with no codecs shows.
  const Case cases[] = {
      {{8, 0}, {8, 0, 101}, 8},
      {{0}, {0, 101}, 0},
      {{}, {101}, 42},  // nothing configured: the codec is left as it was
  };
  for (const Case& c : cases) {
    engine().SetCodecs(c.codecs);
    // 42 is in none of the lists, so it tells a codec left alone from one that was set.
    engine().Codec = 42;
    auto offer = server->SDPOffer();
    EXPECT_EQ(offer.Audio.PayloadTypes, c.types);
    EXPECT_EQ(engine().Codec, c.codec);
    EXPECT_EQ(offer.Audio.Port, 12000);
  }
}

// Media encryption: which offers a mode takes, and with which keys.
TEST(SrtpAgreementTest, OffersByMode) {
  using Mode = rtp_server::MediaEncryption;
  using Suite = rtp_server::SrtpSuite;
  // Forty base64 characters are 30 bytes, the 16-byte master key plus 14-byte salt that both
  // AES_CM_128 suites take. Changing the length would make the usable lines below unusable.
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0";
  const std::string line80 = "1 AES_CM_128_HMAC_SHA1_80 inline:" + key;
  const std::string line32 = "2 AES_CM_128_HMAC_SHA1_32 inline:" + key;
  const std::string unknown = "1 AEAD_AES_256_GCM inline:" + key;
  struct Case {
    const char* name;
    std::string profile;
    std::vector<std::string> crypto;
    // Acceptable under off, offered, required; and the suite taken under
    // offered and required when acceptable.
    bool off, offered, required;
    Suite suite;
  };
  // Unusable lines are skipped and the first usable one is taken, so {unknown, line32, line80}
  // gives the 32-bit tag suite. With no usable line, RTP/AVP can still go on in plain under
  // offered, but RTP/SAVP cannot, because that profile demands encryption. Required needs a usable
  // key under either profile.
  const Case cases[] = {
      {"plain", "RTP/AVP", {}, true, true, false, Suite::kNone},
      {"AVP with keys", "RTP/AVP", {line80}, true, true, true, Suite::kAesCm128HmacSha1_80},
      {"AVP, the offerer's order",
       "RTP/AVP",
       {unknown, line32, line80},
       true,
       true,
       true,
       Suite::kAesCm128HmacSha1_32},
      {"AVP with keys we cannot use", "RTP/AVP", {unknown, "garbage"}, true, true, false, Suite::kNone},
      {"SAVP with keys", "RTP/SAVP", {line80}, false, true, true, Suite::kAesCm128HmacSha1_80},
      {"SAVP without keys", "RTP/SAVP", {}, false, false, false, Suite::kNone},
      {"SAVP with keys we cannot use", "RTP/SAVP", {unknown}, false, false, false, Suite::kNone},
      {"another profile", "UDP/TLS/RTP/SAVPF", {line80}, false, false, false, Suite::kNone},
  };
  for (const Case& c : cases) {
    network_packet::sdp::Audio offer;
    offer.Protocol = c.profile;
    offer.Crypto = c.crypto;
    const auto off = SIPServer::AgreeSrtpOffer(Mode::kOff, offer);
    EXPECT_EQ(off.acceptable, c.off) << c.name;
    EXPECT_EQ(off.remote.suite, Suite::kNone) << c.name;  // off never encrypts
    for (const auto& [mode, acceptable] :
         {std::pair{Mode::kOffered, c.offered}, {Mode::kRequired, c.required}}) {
      const auto agreement = SIPServer::AgreeSrtpOffer(mode, offer);
      EXPECT_EQ(agreement.acceptable, acceptable) << c.name << " " << rtp_server::MediaEncryptionName(mode);
      // The suite is compared only for accepted offers; the table makes no promise about it for
      // refused ones.
      if (acceptable) EXPECT_EQ(agreement.remote.suite, c.suite) << c.name;
    }
  }
}

TEST(SrtpAgreementTest, AnswersToOurOffer) {
  using Mode = rtp_server::MediaEncryption;
  using Suite = rtp_server::SrtpSuite;
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0";
  // Only tag and suite are filled in, as an answer is matched to our offer by these two. The rows
  // below rely on tag 1 being the 80-bit suite and tag 2 the 32-bit one.
  std::vector<rtp_server::SdesCrypto> offered(2);
  offered[0] = {.tag = 1, .suite = Suite::kAesCm128HmacSha1_80};
  offered[1] = {.tag = 2, .suite = Suite::kAesCm128HmacSha1_32};
  struct Case {
    const char* name;
    std::string profile;
    std::vector<std::string> crypto;
    bool offered_ok, required_ok;
    Suite suite;
  };
  // An answer is judged more strictly than an offer. Under offered, an RTP/AVP answer without keys
  // means plain media, but one whose key line has an unknown tag, the wrong suite for its tag or
  // an unreadable key is refused, not downgraded to plain.
  const Case cases[] = {
      {"plain answer", "RTP/AVP", {}, true, false, Suite::kNone},
      {"our second tag",
       "RTP/AVP",
       {"2 AES_CM_128_HMAC_SHA1_32 inline:" + key},
       true,
       true,
       Suite::kAesCm128HmacSha1_32},
      {"SAVP, our first tag",
       "RTP/SAVP",
       {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key},
       true,
       true,
       Suite::kAesCm128HmacSha1_80},
      {"a tag we never offered",
       "RTP/AVP",
       {"3 AES_CM_128_HMAC_SHA1_80 inline:" + key},
       false,
       false,
       Suite::kNone},
      {"our tag with another suite",
       "RTP/AVP",
       {"1 AES_CM_128_HMAC_SHA1_32 inline:" + key},
       false,
       false,
       Suite::kNone},
      {"keys we cannot read",
       "RTP/AVP",
       {"1 AES_CM_128_HMAC_SHA1_80 inline:short"},
       false,
       false,
       Suite::kNone},
      {"SAVP without keys", "RTP/SAVP", {}, false, false, Suite::kNone},
  };
  for (const Case& c : cases) {
    network_packet::sdp::Audio answer;
    answer.Protocol = c.profile;
    answer.Crypto = c.crypto;
    // Off offered no keys: whatever comes back is plain.
    const auto off = SIPServer::AgreeSrtpAnswer(Mode::kOff, answer, {});
    EXPECT_TRUE(off.acceptable) << c.name;
    EXPECT_EQ(off.remote.suite, Suite::kNone) << c.name;
    for (const auto& [mode, acceptable] :
         {std::pair{Mode::kOffered, c.offered_ok}, {Mode::kRequired, c.required_ok}}) {
      const auto agreement = SIPServer::AgreeSrtpAnswer(mode, answer, offered);
      EXPECT_EQ(agreement.acceptable, acceptable) << c.name << " " << rtp_server::MediaEncryptionName(mode);
      if (acceptable) EXPECT_EQ(agreement.remote.suite, c.suite) << c.name;
    }
  }
}

// Our offers: the profile by mode, both suites with fresh keys, and the
// same keys again in every later offer of the call.
TEST_F(SdpHandlerTest, OffersCarryFreshKeysByMode) {
  for (auto mode : {rtp_server::MediaEncryption::kOff, rtp_server::MediaEncryption::kOffered,
                    rtp_server::MediaEncryption::kRequired}) {
    // A new dialog for each mode, since the keys stay with the dialog and must not carry over from
    // the previous mode.
    SIPDialog call;
    call.Encryption = mode;
    auto offer = server->SDPOffer();
    server->SecureOffer(call, offer);
    const std::string body = offer.Marshall();
    switch (mode) {
      case rtp_server::MediaEncryption::kOff:
        EXPECT_NE(body.find("m=audio 12000 RTP/AVP "), std::string::npos) << body;
        EXPECT_EQ(body.find("a=crypto"), std::string::npos) << body;
        // This continues the for loop, not just the switch: an offer under off has no key lines,
        // so the checks after the switch would fail.
        continue;
      case rtp_server::MediaEncryption::kOffered:
        EXPECT_NE(body.find("m=audio 12000 RTP/AVP "), std::string::npos) << body;
        break;
      case rtp_server::MediaEncryption::kRequired:
        EXPECT_NE(body.find("m=audio 12000 RTP/SAVP "), std::string::npos) << body;
        break;
    }
    // These have to be ASSERTs: the lines after them index both entries and dereference both parse
    // results.
    ASSERT_EQ(offer.Audio.Crypto.size(), 2u);
    const auto first = rtp_server::ParseCrypto(offer.Audio.Crypto[0]);
    const auto second = rtp_server::ParseCrypto(offer.Audio.Crypto[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->tag, 1u);
    EXPECT_EQ(first->suite, rtp_server::SrtpSuite::kAesCm128HmacSha1_80);
    EXPECT_EQ(second->tag, 2u);
    EXPECT_EQ(second->suite, rtp_server::SrtpSuite::kAesCm128HmacSha1_32);
    EXPECT_FALSE(first->key == second->key);
    // This offer starts without any key lines of its own, so equal lines can only come from what
    // the first SecureOffer left in `call`.
    auto again = server->SDPOffer();
    server->SecureOffer(call, again);
    EXPECT_EQ(again.Audio.Crypto, offer.Audio.Crypto);
    // Same mode, tags and suites but another dialog: the lines must differ, which shows that keys
    // are made per call and not per server.
    SIPDialog other;
    other.Encryption = mode;
    auto elsewhere = server->SDPOffer();
    server->SecureOffer(other, elsewhere);
    EXPECT_NE(elsewhere.Audio.Crypto, offer.Audio.Crypto);
  }
}

}  // namespace
}  // namespace k2v::sip_server
