// SIP codec speed: parsing the three messages a phone sees most (an INVITE
// with SDP, a 200 OK, a 401 challenge), writing a REGISTER with credentials,
// and the digest computation; plus libosip2 parsing the same bytes, as a
// yardstick.
#include <benchmark/benchmark.h>

#include <string>

#include "network_packet/sip/sip_packet.h"

#ifdef K2V_HAVE_OSIP2
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#endif

namespace {

namespace sip = k2v::network_packet::sip;

// Content-Length has to equal the bytes after the empty line, each CRLF counting as two:
// 5+49+5+21+7+31+22+22+35+17+12 = 226. Recount it when an SDP line changes.
const std::string kInvite =
    "INVITE sip:bob@192.0.2.20:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@192.0.2.20>\r\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060;transport=udp>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS\r\n"
    "User-Agent: Deskphone 4.2\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 226\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 8 0 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n";

// A response without a body: it ends with the empty line after Content-Length: 0. The Contact
// repeats the received address and rport of the Via.
const std::string kOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-5b1e0d;received=198.51.100.7;rport=61234\r\n"
    "From: <sip:alice@pbx.example.net;transport=UDP>;tag=7f3a9c\r\n"
    "To: <sip:alice@pbx.example.net;transport=UDP>;tag=as5e1c8f0b\r\n"
    "Call-ID: 3c2b8e1f@192.0.2.10\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Server: PBX 16.2\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO\r\n"
    "Supported: replaces, timer\r\n"
    "Expires: 300\r\n"
    "Contact: <sip:alice@198.51.100.7:61234>;expires=300\r\n"
    "Date: Mon, 06 May 2024 10:12:00 GMT\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The WWW-Authenticate header spans two literals but is one line, as the first has no CRLF. Its
// qop value holds a comma inside quotes, so splitting at each comma would cut it in two.
const std::string kUnauthorized =
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-4c1d;received=198.51.100.7;rport=61234\r\n"
    "From: <sip:alice@pbx.example.net;transport=UDP>;tag=7f3a9c\r\n"
    "To: <sip:alice@pbx.example.net;transport=UDP>;tag=as3b6d0c1e\r\n"
    "Call-ID: 3c2b8e1f@192.0.2.10\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Server: PBX 16.2\r\n"
    "WWW-Authenticate: Digest algorithm=MD5, realm=\"pbx.example.net\", "
    "nonce=\"6c3e5e0b8d2f4a1c9b7e\", qop=\"auth,auth-int\", opaque=\"5ccc069c403ebaf9\"\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

void Parse(benchmark::State& state, const std::string& message) {
  for (auto _ : state) {
    // The numbers are IPv4 addresses with the first byte highest (0xc6 is 198): the received and
    // sent-by addresses in the Via of the two responses. A new packet per pass keeps one parse
    // from seeing the fields of another, and its construction is timed too.
    sip::SIPPacket packet(0xc6336407, 61234, 0xc000020a, 5060);
    packet.Parse(message);
    benchmark::DoNotOptimize(packet.PacketType);
  }
  // A rate in bytes makes messages of different lengths comparable, here and with Osip2Parse.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK_CAPTURE(Parse, invite_sdp, kInvite);
BENCHMARK_CAPTURE(Parse, ok_200, kOk);
BENCHMARK_CAPTURE(Parse, challenge_401, kUnauthorized);

sip::SIPPacket RegisterWithCredentials() {
  sip::SIPPacket packet = sip::NewRequest(sip::kRequestRegister, "192.0.2.10", 5060, "203.0.113.5", 5060);
  packet.FromPeer = "alice";
  packet.ToPeer = "alice";
  packet.ContactPeer = "alice";
  packet.CseqSequence = 2;
  packet.Expires = 300;
  packet.MaxForwards = 69;
  packet.RequestURI = "sip:pbx.example.net;transport=UDP";
  packet.AuthUsername = "alice";
  packet.AuthRealm = "pbx.example.net";
  packet.AuthNonce = "6c3e5e0b8d2f4a1c9b7e";
  packet.AuthQOP = "auth";
  packet.AuthOpaque = "5ccc069c403ebaf9";
  // The digest covers this URI, and a server may compare it with the request line, so the two are
  // kept equal.
  packet.AuthURI = packet.RequestURI;
  packet.RequestMethod = "REGISTER";
  // Comes last because only the nonce and the password are passed in: the user name, realm, URI
  // and method that a digest also covers have to be in the packet already.
  packet.AuthResponse = packet.CreateAuthResponse(packet.AuthNonce, "secret");
  return packet;
}

// "fresh": copying a prepared packet and writing it once, as the transport
// does with each new request (the copy is included). "again": writing a
// packet whose defaults are already filled in.
void MarshallRegister(benchmark::State& state, bool fresh) {
  const sip::SIPPacket prototype = RegisterWithCredentials();
  sip::SIPPacket written = prototype;
  for (auto _ : state) {
    // Assigning the untouched prototype undoes whatever the previous Marshall filled in. Without
    // it, only the first pass would start from an unwritten packet, which is the "again" case.
    if (fresh) written = prototype;
    std::string wire = written.Marshall();
    benchmark::DoNotOptimize(wire.data());
  }
}
BENCHMARK_CAPTURE(MarshallRegister, fresh, true);
BENCHMARK_CAPTURE(MarshallRegister, again, false);

void CreateAuthResponse(benchmark::State& state) {
  // Building the packet has already computed one response, so the loop times repeated calls with
  // the same nonce on the same packet.
  sip::SIPPacket packet = RegisterWithCredentials();
  for (auto _ : state) {
    std::string response = packet.CreateAuthResponse(packet.AuthNonce, "secret");
    benchmark::DoNotOptimize(response.data());
  }
}
BENCHMARK(CreateAuthResponse);

#ifdef K2V_HAVE_OSIP2
void Osip2Parse(benchmark::State& state, const std::string& message) {
  // libosip2 needs its parser set up before the first message is handled; done outside the loop,
  // this is not timed.
  parser_init();
  for (auto _ : state) {
    osip_message_t* parsed = nullptr;
    // Allocates the message. Allocation and release stay inside the loop to match Parse, which
    // also builds and destroys its packet in each pass.
    osip_message_init(&parsed);
    const int status = osip_message_parse(parsed, message.data(), message.size());
    benchmark::DoNotOptimize(status);
    // Runs whatever the status was, since the message was allocated before parsing and would
    // otherwise leak in each pass.
    osip_message_free(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
// The same strings under the same case names as for Parse, so the results pair up line by line.
BENCHMARK_CAPTURE(Osip2Parse, invite_sdp, kInvite);
BENCHMARK_CAPTURE(Osip2Parse, ok_200, kOk);
BENCHMARK_CAPTURE(Osip2Parse, challenge_401, kUnauthorized);
#endif

}  // namespace

BENCHMARK_MAIN();
