// Captured-style SIP messages used across the codec tests. Written with bare
// line feeds for readability; Crlf() gives the wire form.
#pragma once

#include <string>
#include <string_view>

namespace k2v::network_packet::sip::testdata {

// Puts a carriage return before each line feed and copies the rest, so "a\nb" grows from three
// characters to four. The text must hold bare line feeds: an existing "\r\n" would become
// "\r\r\n".
inline std::string Crlf(std::string_view text) {
  std::string out;
  // Allows for one line feed in sixteen characters, so 160 characters reserve 170; shorter lines
  // just make the string grow again.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Content-Length counts the body in wire form: its eleven lines take 226 bytes with "\r\n" but 215
// with bare line feeds. An edit to the body must update the number by the Crlf() size. The rport
// in Via has no value, unlike the one in kOk.
inline constexpr std::string_view kInvite =
    "INVITE sip:bob@192.0.2.20:5060 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776asdhds;rport\n"
    "Max-Forwards: 70\n"
    "To: Bob <sip:bob@192.0.2.20>\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:alice@192.0.2.10:5060;transport=udp>\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS\n"
    "User-Agent: Deskphone 4.2\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 226\n"
    "\n"
    "v=0\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\n"
    "s=-\n"
    "c=IN IP4 192.0.2.10\n"
    "t=0 0\n"
    "m=audio 49170 RTP/AVP 8 0 101\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=fmtp:101 0-15\n"
    "a=sendrecv\n";

// Answers kRegister: Via branch, Call-ID, CSeq and From tag are the same in both, so change them
// together. The Contact repeats the host and port given by received and rport in Via.
inline constexpr std::string_view kOk =
    "SIP/2.0 200 OK\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-5b1e0d;received=198.51.100.7;rport=61234\n"
    "From: <sip:alice@pbx.example.net;transport=UDP>;tag=7f3a9c\n"
    "To: <sip:alice@pbx.example.net;transport=UDP>;tag=as5e1c8f0b\n"
    "Call-ID: 3c2b8e1f@192.0.2.10\n"
    "CSeq: 2 REGISTER\n"
    "Server: PBX 16.2\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO\n"
    "Supported: replaces, timer\n"
    "Expires: 300\n"
    "Contact: <sip:alice@198.51.100.7:61234>;expires=300\n"
    "Date: Mon, 06 May 2024 10:12:00 GMT\n"
    "Content-Length: 0\n"
    "\n";

// Comes before kRegister in the same exchange, with CSeq 1 and the nonce and opaque that kRegister
// sends back. The challenge is one header line made of two literals, the first without a line
// feed. Its qop value has a comma inside the quotes, so cutting at every comma would split it.
inline constexpr std::string_view kUnauthorized =
    "SIP/2.0 401 Unauthorized\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-4c1d;received=198.51.100.7;rport=61234\n"
    "From: <sip:alice@pbx.example.net;transport=UDP>;tag=7f3a9c\n"
    "To: <sip:alice@pbx.example.net;transport=UDP>;tag=as3b6d0c1e\n"
    "Call-ID: 3c2b8e1f@192.0.2.10\n"
    "CSeq: 1 REGISTER\n"
    "Server: PBX 16.2\n"
    "WWW-Authenticate: Digest algorithm=MD5, realm=\"pbx.example.net\", "
    "nonce=\"6c3e5e0b8d2f4a1c9b7e\", qop=\"auth,auth-int\", opaque=\"5ccc069c403ebaf9\"\n"
    "Content-Length: 0\n"
    "\n";

// The nonce ends in '=', so a parameter's name ends at its first '=' and not at its last. This
// challenge offers no qop or opaque, and its Via has an rport value but no received.
inline constexpr std::string_view kProxyAuth =
    "SIP/2.0 407 Proxy Authentication Required\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-9a8b;rport=5060\n"
    "From: \"Alice\" <sip:alice@sip.example.org>;tag=18e2\n"
    "To: <sip:bob@sip.example.org>\n"
    "Call-ID: 77aa@192.0.2.10\n"
    "CSeq: 1 INVITE\n"
    "Proxy-Authenticate: Digest realm=\"sip.example.org\", nonce=\"W3m1Yh7QmFh0ZXN0bm9uY2U=\", "
    "algorithm=MD5\n"
    "Content-Length: 0\n"
    "\n";

// The Authorization header spans three literals and only the last ends the line. Its parameters
// are separated by commas without spaces, and algorithm and nc are unquoted among quoted ones.
inline constexpr std::string_view kRegister =
    "REGISTER sip:pbx.example.net SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-5b1e0d;rport\n"
    "Max-Forwards: 70\n"
    "From: <sip:alice@pbx.example.net>;tag=7f3a9c\n"
    "To: <sip:alice@pbx.example.net>\n"
    "Call-ID: 3c2b8e1f@192.0.2.10\n"
    "CSeq: 2 REGISTER\n"
    "Contact: <sip:alice@192.0.2.10:5060>\n"
    "Authorization: Digest username=\"alice\",realm=\"pbx.example.net\",nonce=\"6c3e5e0b8d2f4a1c9b7e\","
    "uri=\"sip:pbx.example.net\",response=\"0b9c5f2e8e9c4d0f7f1cf3f3ac2e9a11\",algorithm=MD5,qop=\"auth\","
    "cnonce=\"6c3e5e0b8d2f4a1c9b7e\",nc=00000001,opaque=\"5ccc069c403ebaf9\"\n"
    "Expires: 300\n"
    "User-Agent: k2v\n"
    "Content-Length: 0\n"
    "\n";

// Mixes SIP's one-letter header names (v, f, t, i, o, c) with long ones, so lookups must accept
// both. Content-Length 91 is again the wire size; with bare line feeds the body has 88 bytes.
inline constexpr std::string_view kNotify =
    "NOTIFY sip:alice@192.0.2.10:5060 SIP/2.0\n"
    "v: SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK3f1a2b\n"
    "f: <sip:alice@pbx.example.net>;tag=as1f2e3d4c\n"
    "t: <sip:alice@192.0.2.10:5060>\n"
    "i: 1b2c3d4e@pbx.example.net\n"
    "CSeq: 102 NOTIFY\n"
    "o: message-summary\n"
    "Subscription-State: active\n"
    "c: application/simple-message-summary\n"
    "Content-Length: 91\n"
    "\n"
    "Messages-Waiting: yes\n"
    "Message-Account: sip:*97@pbx.example.net\n"
    "Voice-Message: 2/8 (0/2)\n";

// Has two Via headers whose order matters: in SIP the top one is the latest hop, and a response
// repeats them in the same order. Here the top one has a bare rport and the second a received
// value.
inline constexpr std::string_view kOptions =
    "OPTIONS sip:alice@192.0.2.10:5060 SIP/2.0\n"
    "Via: SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK0a1b2c3d;rport\n"
    "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bKproxy1;received=203.0.113.9\n"
    "Record-Route: <sip:203.0.113.5;lr>\n"
    "From: \"sipgate\" <sip:ping@203.0.113.5>;tag=as4b5c6d7e\n"
    "To: <sip:alice@192.0.2.10:5060>\n"
    "Contact: <sip:ping@203.0.113.5:5060>\n"
    "Call-ID: 0f1e2d3c4b5a@203.0.113.5\n"
    "CSeq: 102 OPTIONS\n"
    "User-Agent: FPBX-16.0\n"
    "Date: Mon, 06 May 2024 10:12:00 GMT\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE\n"
    "Content-Length: 0\n"
    "\n";

// Asks for automatic answer in three ways at once: Answer-Mode, the info parameter of Alert-Info
// and answer-after in Call-Info. The info value is followed by another parameter, so it ends at a
// semicolon and not at the line end. This INVITE has no body.
inline constexpr std::string_view kAutoAnswerInvite =
    "INVITE sip:alice@192.0.2.10 SIP/2.0\n"
    "Via: SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bKpage1\n"
    "From: Paging <sip:page@203.0.113.5>;tag=p1\n"
    "To: <sip:alice@192.0.2.10>\n"
    "Call-ID: page-1@203.0.113.5\n"
    "CSeq: 1 INVITE\n"
    "Answer-Mode: Auto;require\n"
    "Alert-Info: <http://www.notused.com>;info=alert-autoanswer;delay=0\n"
    "Call-Info: <sip:203.0.113.5>;answer-after=0\n"
    "Retry-After: 120;duration=3600\n"
    "Content-Length: 0\n"
    "\n";

}  // namespace k2v::network_packet::sip::testdata
