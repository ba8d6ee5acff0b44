// One SIP message, received or to be sent: the record every SIP handler reads
// and fills, its parser, its serializer and the request/response builders.
//
// The codec never fails and never throws: what it cannot read stays empty or
// 0, malformed lines are skipped, and every field can be written whatever it
// holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network_packet/sip/sip_auth.h"

namespace k2v::network_packet::sip {

// Lower-cased header name to the raw value of the last line with that name.
// A compact form is stored under its full name ("c" as "content-type").
using SIPHeader = std::map<std::string, std::string, std::less<>>;

// Request type codes: the PacketType of a request. A response is typed by its
// status code instead, so both ranges share one number space.
inline constexpr uint16_t kRequestRegister = 1100;
inline constexpr uint16_t kRequestInvite = 1200;
inline constexpr uint16_t kRequestAck = 1300;
inline constexpr uint16_t kRequestCancel = 1400;
inline constexpr uint16_t kRequestSubscribe = 1500;
inline constexpr uint16_t kRequestNotify = 1600;
inline constexpr uint16_t kRequestPublish = 1700;
inline constexpr uint16_t kRequestOptions = 1800;
inline constexpr uint16_t kRequestBye = 1900;
inline constexpr uint16_t kRequestUpdate = 2000;
inline constexpr uint16_t kRequestInfo = 2100;
inline constexpr uint16_t kRequestPrack = 2200;
inline constexpr uint16_t kRequestMessage = 2300;
inline constexpr uint16_t kRequestRefer = 2400;

// Request type code of a method name (exact, case-sensitive); 0 for any other.
uint16_t RequestType(std::string_view method);

// Reason phrase of a known status code, or method name of a request type
// code; empty for any other code.
std::string RequestTypeS(uint16_t code);

// The parts of a From, To or Contact value.
struct PeerParts {
  std::string Peer;         // user part of the SIP URI
  std::string Address;      // host part, with ":port" when present
  std::string DisplayName;  // text in front of "<", without surrounding quotes
};

// A URI parameter looked up in a header value.
struct ParamMatch {
  std::string Value;   // may be empty even when Found (";rport")
  bool Found = false;  // the parameter name was present
};

// The full lower-case name of a compact header name ("m" gives "contact");
// any other name comes back as it is.
std::string_view FullHeaderName(std::string_view lower_name);

// The URI of a From, To, Contact, Route or Record-Route value (RFC 3261
// name-addr or bare URI): the text inside <...> when there is one, its own
// parameters kept and the header parameters after ">" dropped; otherwise the
// text up to the first ";" (where header parameters start). Trimmed. A quoted
// display name may hold "<", ",", ";" and escaped quotes. sip:, sips:, tel:
// and any other URI come back as written; empty when there is none.
std::string ExtractURI(std::string_view value);

// Splits a From/To/Contact value into user part, host part and display name.
// The user and host come from a sip: or sips: URI (a tel: URI yields none);
// a quoted display name comes without its quotes and escapes.
PeerParts ExtractPeer(std::string_view value);

// The tag parameter of a From/To value (a header parameter after the URI),
// or empty.
std::string ExtractTag(std::string_view value);

// The expires parameter of a Contact value (a header parameter after the
// URI), in seconds; nullopt when absent or not a number. Values beyond
// 32 bits are held at the largest.
std::optional<uint32_t> ExtractContactExpires(std::string_view value);

// Whether a comma-separated list of option tags (a Require, Supported or
// Unsupported value) holds `tag`, compared without regard to case or the
// white space around the items.
bool HasOptionTag(std::string_view list, std::string_view tag);

// The received parameter of a Via value.
ParamMatch ExtractReceivedTag(std::string_view value);

// The rport parameter of a Via value (empty value for a bare ";rport").
ParamMatch ExtractRportTag(std::string_view value);

// The info parameter of an Alert-Info value.
ParamMatch ExtractInfoTag(std::string_view value);

// Packed IPv4 address (first octet in the top byte) as dotted text.
std::string AddressToString(uint32_t address);

// Dotted IPv4 text packed into 32 bits. Lenient: a field that is not a
// number counts as 0, one above 255 as 255, missing fields as 0.
uint32_t StringToAddress(std::string_view text);

// A request's top Via as its response carries it (RFC 3261 18.2.1, RFC 3581
// section 4): an rport without a value gets the source port, and received
// the source address when the Via asks for rport or names another host;
// any received the request brought is replaced.
std::string AnsweredVia(std::string_view via, uint32_t source_address, uint16_t source_port);

// A fresh random token (lower-case hex, never empty) for tags, Call-IDs and
// branches. Safe to call from any thread; consecutive calls differ.
std::string NewTag();

// One SIP message. Fields keep their wire names; strings are byte strings and
// an empty string means the value is absent.
class SIPPacket {
 public:
  // A packet with no addresses: same as New(0, 0, 0, 0).
  SIPPacket() = default;
  // A packet between the given packed addresses and ports, otherwise empty.
  SIPPacket(uint32_t SourceAddress, uint16_t SourcePort, uint32_t DestinationAddress,
            uint16_t DestinationPort);
  // Named constructor, the same as the four-argument constructor.
  static SIPPacket New(uint32_t SourceAddress, uint16_t SourcePort, uint32_t DestinationAddress,
                       uint16_t DestinationPort);

  uint32_t SourceAddress = 0;
  uint32_t DestinationAddress = 0;
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;

  SIPHeader Header;     // raw values of every header line, last one wins
  std::string Payload;  // every byte after the header/body separator

  uint16_t PacketType = 0;  // request type code, or status code of a response
  bool Response = false;
  std::string RequestMethod;
  std::string RequestURI;
  std::string RequestVersion = "SIP/2.0";  // first token of a parsed status line
  uint16_t ResponseCode = 0;
  std::string ResponseText;
  std::string Transport = "UDP";  // written into built URIs; "tcp" or "tls" on a stream
  // The stream connection a received message came in on, and that its
  // answers go back on (RFC 3261 18.2.2); 0 for a datagram.
  uint64_t Connection = 0;
  // The account whose own connection to its server that is (one this side
  // opened, and for TLS verified); -1 for an accepted connection or a
  // datagram.
  int ConnectionOwner = -1;
  std::string Branch;  // branch of the Via this packet adds itself

  std::string From;
  std::string FromPeer;
  std::string FromPeerDisplayName;
  std::string FromPeerAddress;
  std::string FromPeerTag;
  std::string To;
  std::string ToPeer;
  std::string ToPeerDisplayName;
  std::string ToPeerAddress;
  std::string ToPeerTag;
  std::string Contact;
  std::string ContactPeer;
  std::string ContactPeerAddress;
  std::string ContactURI;    // URI of the first value of the Contact line; empty for "*"
  uint16_t ContactPort = 0;  // only used when building a Contact
  // Every Contact value received, in order, one per value (a registrar
  // lists all bindings of the address-of-record; at most 64).
  std::vector<std::string> Contacts;

  std::string UserAgent;
  std::string Server;
  std::string ContentType;
  std::string CallId;
  std::string Cseq;
  uint64_t CseqSequence = 0;
  std::string CseqMethod;

  // Raw Via values in order, one per value: a line carrying several
  // comma-separated values gives one entry each (at most 64 per line).
  std::vector<std::string> Vias;
  std::string RportTag;
  bool RportTagPresent = false;
  uint16_t Rport = 0;
  std::string ReceivedTag;
  bool ReceivedTagPresent = false;
  // Record-Route values, one per value as with Vias; the route set when sending.
  std::vector<std::string> Routes;

  // The Auth fields below hold one challenge of a received response: the
  // one StrongestChallenge picks out of AuthChallenges, else the last one
  // received. In a request they are its credentials.
  bool AuthProxy = false;  // Proxy-Authenticate / Proxy-Authorization variant
  std::string AuthAlgorithm;
  std::string AuthRealm;
  std::string AuthURI;
  std::string AuthUsername;
  std::string AuthNonce;
  std::string AuthResponse;
  std::string AuthCNonce;
  std::string AuthQOP;
  std::string AuthOpaque;
  uint32_t AuthNC = 0;
  // Every digest challenge of a received response, one per WWW-Authenticate
  // or Proxy-Authenticate line in order (at most 8); a line of another
  // scheme (Basic, Bearer) is none.
  std::vector<DigestChallenge> AuthChallenges;

  std::string Event;
  std::string SubscriptionState;  // only written
  uint64_t RetryAfterSeconds = 0;
  uint64_t RetryAfterDuration = 0;
  std::string RetryAfterComment;
  uint16_t Expires = 0;  // only written
  // A received Expires header in seconds, -1 when there is none (held at
  // 2^32 - 1 when larger).
  int64_t ExpiresReceived = -1;
  // A received Min-Expires header (the answer 423 carries), 0 when none.
  uint32_t MinExpires = 0;
  bool ExpiresPresent = false;  // written even when Expires is 0 (removing a binding)
  uint16_t MaxForwards = 0;     // only written
  bool AnswerModePresent = false;
  bool AnswerModeAutomatic = false;
  bool AnswerModeRequire = false;
  bool AlertInfoPresent = false;
  std::string AlertInfoUrn;
  std::string AlertInfoInfo;
  bool AlertInfoAutoanswer = false;
  bool CallInfoPresent = false;
  std::string CallInfoUrn;
  bool CallInfoAutoanswer = false;

  // Extensions: raw comma lists of option tags, several lines joined with
  // ", ". Each is written when set.
  std::string Require;
  std::string Supported;
  std::string Unsupported;
  // Session timers (RFC 4028). Session-Expires: <SessionExpires>[;refresher=
  // <SessionRefresher>] ("uac", "uas" or empty) and Min-SE: <MinSE>, each
  // written when not 0.
  uint32_t SessionExpires = 0;
  std::string SessionRefresher;
  uint32_t MinSE = 0;
  // Methods accepted, written on every message but ACK, CANCEL and BYE;
  // when empty the methods this agent handles are written (and kept here).
  std::string Allow;

  // Fills the packet from the bytes of one message. Never fails: what it
  // cannot read stays as it was. Resets Header, leaves other fields to be
  // overwritten by what the message carries.
  void Parse(std::string_view data);

  // Completes missing fields with their defaults (written back into the
  // packet) and returns the wire form. Header values are written on one line
  // each: CR and LF inside a value are sent as spaces.
  std::string Marshall();

  // A parsed request line or status line, and the headers every SIP
  // message carries (Via, From, To, Call-ID, CSeq) each with a value.
  // Anything else is not a SIP message to act on or to answer.
  bool IsWellFormed() const;

  // The body is a session description: the media type of Content-Type,
  // without parameters or surrounding white space, is application/sdp in
  // any case.
  bool IsSdp() const;

  // One-line summary for logs.
  std::string String() const;
  std::string SourceIP() const;
  std::string DestinationIP() const;

  // Fills this fresh packet as a 100 response to `request` (the caller sets
  // the final status): peers, tags, Call-ID, raw CSeq, Vias and Routes. The
  // request's From and To are kept as they came, and its top Via gets the
  // request's source (AnsweredVia) when the request has one.
  void CreateResponse(const SIPPacket& request);

  // Copies the dialog identity of `source` into this packet made by
  // NewRequest; the source's Vias come back with this packet's branch.
  void CreateRequest(const SIPPacket& source);

  // The given Via values with this packet's Branch and without received
  // parameters.
  std::vector<std::string> CleanupRequestVia(const std::vector<std::string>& vias) const;

  // "<sip:peer@address;transport=T>" plus ";tag=..." when tag is set.
  std::string BuildURI(std::string_view peer, std::string_view address, std::string_view tag) const;

  // Digest response for this request and the given nonce and password, in
  // the algorithm AuthAlgorithm names. With a qop in force, or a -sess
  // algorithm, it also sets AuthCNonce to a fresh client nonce; with a qop
  // AuthNC to 1 (every nonce is answered once). Empty, with nothing set, for
  // a challenge IsAnswerable refuses or a random source that failed. The
  // caller stores the result in AuthResponse.
  std::string CreateAuthResponse(std::string_view nonce, std::string_view password);

  // Per-header parsers, each fed the value of one header line.
  void parse_from(std::string_view value);
  void parse_to(std::string_view value);
  void parse_user_agent(std::string_view value);
  void parse_server(std::string_view value);
  void parse_content_type(std::string_view value);
  void parse_call_id(std::string_view value);
  void parse_cseq(std::string_view value);
  void parse_via(std::string_view value);
  void parse_event(std::string_view value);
  void parse_contact(std::string_view value);
  void parse_expires(std::string_view value);
  void parse_min_expires(std::string_view value);
  // Digest parameters of an Authorization value.
  void parse_authorization(std::string_view value);
  // One challenge of a WWW-Authenticate or Proxy-Authenticate line, added to
  // AuthChallenges; the Auth fields then hold the one to answer.
  void parse_www_authenticate(std::string_view value);
  void parse_authorization_proxy(std::string_view value);
  void parse_retry_after(std::string_view value);
  void parse_record_route(std::string_view value);
  void parse_answer_mode(std::string_view value);
  void parse_alert_info(std::string_view value);
  void parse_call_info(std::string_view value);
  void parse_require(std::string_view value);
  void parse_supported(std::string_view value);
  void parse_unsupported(std::string_view value);
  void parse_session_expires(std::string_view value);
  void parse_min_se(std::string_view value);
  void parse_allow(std::string_view value);

  using HeaderParser = void (SIPPacket::*)(std::string_view);
  // The parser for a lower-cased header name (compact forms included), or
  // nullptr for a header that is only stored.
  static HeaderParser FindHeaderParser(std::string_view lower_name);
};

// A fresh request of the given type code from source to destination (dotted
// addresses): Contact and From on the source, a random From tag, Call-ID and
// branch, one Via, User-Agent "k2v".
SIPPacket NewRequest(uint16_t type, std::string_view SourceAddress, uint16_t SourcePort,
                     std::string_view DestinationAddress, uint16_t DestinationPort);

}  // namespace k2v::network_packet::sip
