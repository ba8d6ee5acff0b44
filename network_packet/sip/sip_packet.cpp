#include "network_packet/sip/sip_packet.h"

#include <array>
#include <charconv>
#include <cstring>

#include "network_packet/sip/sip_patterns.h"
#include "network_packet/sip/sip_scan.h"
#include "network_packet/sip/sip_text.h"

namespace k2v::network_packet::sip {
namespace {

using std::string_view;
using text::EqualsLower;
using text::ReadDecimal;

struct CodeText {
  uint16_t code;
  string_view text;
};

constexpr std::array<CodeText, 23> kCodeTexts{{
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Session Progress"},
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment required"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {480, "Temporarily unavailable"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {503, "Service Unavailable"},
    {603, "Declined"},
    {kRequestRegister, "REGISTER"},
    {kRequestInvite, "INVITE"},
    {kRequestAck, "ACK"},
    {kRequestCancel, "CANCEL"},
    {kRequestSubscribe, "SUBSCRIBE"},
    {kRequestNotify, "NOTIFY"},
    {kRequestPublish, "PUBLISH"},
    {kRequestOptions, "OPTIONS"},
    {kRequestBye, "BYE"},
}};

// The three parts of a From/To/Contact value, as views into it.
struct PeerViews {
  string_view peer;
  string_view address;
  string_view display_name;
};

PeerViews ExtractPeerViews(string_view value) {
  const auto name = scan::PeerName(value);
  if (!name) return {{}, scan::PeerAddressNoname(value).value_or(string_view{}), {}};
  return {*name, scan::PeerAddress(value).value_or(string_view{}),
          scan::PeerDisplayName(value).value_or(string_view{})};
}

ParamMatch ToParamMatch(std::optional<string_view> found) {
  if (!found) return {};
  return {std::string(*found), true};
}

// One field of a dotted address: digits only, capped at 255.
uint32_t ReadOctet(string_view field) {
  if (field.empty()) return 0;
  uint32_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 255) value = 256;  // saturate: the rest still has to be digits
  }
  return value > 255 ? 255 : value;
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

// Group i of an RE2 match as a view, empty when the group did not take part.
string_view Group(const re2::StringPiece& piece) {
  return piece.data() == nullptr ? string_view{} : string_view(piece.data(), piece.size());
}

// Where the header block ends: the first CR LF CR LF anywhere, or failing
// that the first LF LF; size 0 when there is neither.
struct Separator {
  size_t pos = 0;
  size_t size = 0;
};

Separator FindSeparator(string_view data) {
  // One pass over the line feeds instead of a substring search that stops
  // at every CR of the message.
  Separator bare;
  const char* const begin = data.data();
  const size_t n = data.size();
  for (size_t i = 0; i + 1 < n;) {
    const void* found = std::memchr(begin + i, '\n', n - i - 1);
    if (found == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(found) - begin);
    if (begin[i + 1] == '\n') {
      if (bare.size == 0) bare = {i, 2};
    } else if (i > 0 && begin[i - 1] == '\r' && begin[i + 1] == '\r' && i + 2 < n && begin[i + 2] == '\n') {
      return {i - 1, 4};
    }
    ++i;
  }
  return bare;
}

}  // namespace

uint16_t RequestType(string_view method) {
  for (size_t i = 14; i < kCodeTexts.size(); ++i) {
    if (kCodeTexts[i].text == method) return kCodeTexts[i].code;
  }
  return 0;
}

std::string RequestTypeS(uint16_t code) {
  for (const auto& entry : kCodeTexts) {
    if (entry.code == code) return std::string(entry.text);
  }
  return {};
}

PeerParts ExtractPeer(string_view value) {
  const PeerViews views = ExtractPeerViews(value);
  return {std::string(views.peer), std::string(views.address), std::string(views.display_name)};
}

std::string ExtractTag(string_view value) {
  return std::string(scan::PeerTag(value).value_or(string_view{}));
}
ParamMatch ExtractReceivedTag(string_view value) { return ToParamMatch(scan::ReceivedTag(value)); }
ParamMatch ExtractRportTag(string_view value) { return ToParamMatch(scan::RportTag(value)); }
ParamMatch ExtractInfoTag(string_view value) { return ToParamMatch(scan::InfoTag(value)); }

std::string AddressToString(uint32_t address) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    AppendNumber(out, (address >> shift) & 0xffu);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

uint32_t StringToAddress(string_view text) {
  uint32_t address = 0;
  size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    // The fourth field is the rest of the text, dots included.
    const size_t dot = field < 3 ? text.find('.', start) : string_view::npos;
    address |= ReadOctet(text.substr(start, dot == string_view::npos ? string_view::npos : dot - start))
               << ((3 - field) * 8);
    if (dot == string_view::npos) break;
    start = dot + 1;
  }
  return address;
}

SIPPacket::SIPPacket(uint32_t source_address, uint16_t source_port, uint32_t destination_address,
                     uint16_t destination_port)
    : SourceAddress(source_address),
      DestinationAddress(destination_address),
      SourcePort(source_port),
      DestinationPort(destination_port) {}

SIPPacket SIPPacket::New(uint32_t source_address, uint16_t source_port, uint32_t destination_address,
                         uint16_t destination_port) {
  return SIPPacket(source_address, source_port, destination_address, destination_port);
}

std::string SIPPacket::SourceIP() const { return AddressToString(SourceAddress); }
std::string SIPPacket::DestinationIP() const { return AddressToString(DestinationAddress); }

bool SIPPacket::IsWellFormed() const {
  if (!Response && RequestMethod.empty()) return false;
  // Responses travel back along the topmost Via.
  return !Vias.empty() && !Vias.front().empty() && !From.empty() && !To.empty() && !CallId.empty() &&
         !Cseq.empty();
}

std::string SIPPacket::String() const {
  std::string out = SourceIP();
  out.push_back(':');
  AppendNumber(out, SourcePort);
  out += " => ";
  out += DestinationIP();
  out.push_back(':');
  AppendNumber(out, DestinationPort);
  out += " (";
  if (Response) {
    AppendNumber(out, ResponseCode);
    out.push_back(' ');
    out += ResponseText;
    out.push_back(')');
  } else {
    out += RequestMethod;
    out += ") ";
    out += RequestURI;
  }
  return out;
}

void SIPPacket::Parse(string_view data) {
  string_view head = data;
  const Separator separator = FindSeparator(data);
  if (separator.size != 0) {
    head = data.substr(0, separator.pos);
    Payload.assign(data.substr(separator.pos + separator.size));
  }

  Header.clear();
  std::string name;
  bool start_line = true;
  size_t pos = 0;
  for (;;) {
    const size_t newline = head.find('\n', pos);
    string_view line = head.substr(pos, newline == string_view::npos ? string_view::npos : newline - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (start_line) {
      start_line = false;
      const scan::StartLineParts parts = scan::SplitStartLine(line);
      if (parts.count == 3) {
        if (parts.part[0] == "SIP/2.0") {
          Response = true;
          RequestVersion.assign(parts.part[0]);
          ResponseCode = ReadDecimal<uint16_t>(parts.part[1]);
          ResponseText.assign(parts.part[2]);
          PacketType = ResponseCode;
        } else {
          Response = false;
          RequestMethod.assign(parts.part[0]);
          RequestURI.assign(parts.part[1]);
          RequestVersion.assign(parts.part[2]);
          PacketType = RequestType(RequestMethod);
        }
      }
    } else if (const auto header = scan::SplitHeaderLine(line)) {
      name.assign(header->name);
      for (char& c : name) c = text::AsciiLower(c);
      if (const HeaderParser parser = FindHeaderParser(name)) (this->*parser)(header->value);
      const auto it = Header.lower_bound(name);
      if (it != Header.end() && it->first == name) {
        it->second.assign(header->value);
      } else {
        Header.emplace_hint(it, name, header->value);
      }
    }

    if (newline == string_view::npos) break;
    pos = newline + 1;
  }
}

SIPPacket::HeaderParser SIPPacket::FindHeaderParser(string_view name) {
  switch (name.size()) {
    case 1:
      switch (name[0]) {
        case 'f':
          return &SIPPacket::parse_from;
        case 't':
          return &SIPPacket::parse_to;
        case 'c':
          return &SIPPacket::parse_content_type;
        case 'i':
          return &SIPPacket::parse_call_id;
        case 'v':
          return &SIPPacket::parse_via;
        case 'o':
          return &SIPPacket::parse_event;
        case 'm':
          return &SIPPacket::parse_contact;
        default:
          return nullptr;
      }
    case 2:
      if (name == "to") return &SIPPacket::parse_to;
      break;
    case 3:
      if (name == "via") return &SIPPacket::parse_via;
      break;
    case 4:
      if (name == "from") return &SIPPacket::parse_from;
      if (name == "cseq") return &SIPPacket::parse_cseq;
      break;
    case 5:
      if (name == "event") return &SIPPacket::parse_event;
      break;
    case 6:
      if (name == "server") return &SIPPacket::parse_server;
      break;
    case 7:
      if (name == "call-id") return &SIPPacket::parse_call_id;
      if (name == "contact") return &SIPPacket::parse_contact;
      break;
    case 9:
      if (name == "call-info") return &SIPPacket::parse_call_info;
      break;
    case 10:
      if (name == "user-agent") return &SIPPacket::parse_user_agent;
      if (name == "alert-info") return &SIPPacket::parse_alert_info;
      break;
    case 11:
      if (name == "retry-after") return &SIPPacket::parse_retry_after;
      if (name == "answer-mode") return &SIPPacket::parse_answer_mode;
      break;
    case 12:
      if (name == "content-type") return &SIPPacket::parse_content_type;
      if (name == "record-route") return &SIPPacket::parse_record_route;
      break;
    case 13:
      if (name == "authorization") return &SIPPacket::parse_authorization;
      break;
    case 16:
      if (name == "www-authenticate") return &SIPPacket::parse_authorization;
      break;
    case 18:
      if (name == "proxy-authenticate") return &SIPPacket::parse_authorization_proxy;
      break;
    default:
      break;
  }
  return nullptr;
}

void SIPPacket::parse_from(string_view value) {
  From.assign(value);
  const PeerViews peer = ExtractPeerViews(value);
  FromPeer.assign(peer.peer);
  FromPeerAddress.assign(peer.address);
  FromPeerDisplayName.assign(peer.display_name);
  FromPeerTag.assign(scan::PeerTag(value).value_or(string_view{}));
}

void SIPPacket::parse_to(string_view value) {
  To.assign(value);
  const PeerViews peer = ExtractPeerViews(value);
  ToPeer.assign(peer.peer);
  ToPeerAddress.assign(peer.address);
  ToPeerDisplayName.assign(peer.display_name);
  ToPeerTag.assign(scan::PeerTag(value).value_or(string_view{}));
}

void SIPPacket::parse_user_agent(string_view value) { UserAgent.assign(value); }
void SIPPacket::parse_server(string_view value) { Server.assign(value); }
void SIPPacket::parse_content_type(string_view value) { ContentType.assign(value); }
void SIPPacket::parse_call_id(string_view value) { CallId.assign(value); }
void SIPPacket::parse_event(string_view value) { Event.assign(value); }

void SIPPacket::parse_cseq(string_view value) {
  Cseq.assign(value);
  const size_t space = value.find(' ');
  if (space == string_view::npos) return;
  CseqMethod.assign(value.substr(space + 1));
  CseqSequence = ReadDecimal<uint64_t>(value.substr(0, space));
}

void SIPPacket::parse_via(string_view value) {
  if (const auto received = scan::ReceivedTag(value)) {
    ReceivedTagPresent = true;
    ReceivedTag.assign(*received);
  }
  if (const auto rport = scan::RportTag(value)) {
    RportTagPresent = true;
    RportTag.assign(*rport);
    Rport = ReadDecimal<uint16_t>(*rport);
  }
  Vias.emplace_back(value);
}

void SIPPacket::parse_contact(string_view value) {
  Contact.assign(value);
  const PeerViews peer = ExtractPeerViews(value);
  ContactPeer.assign(peer.peer);
  ContactPeerAddress.assign(peer.address);
}

void SIPPacket::parse_authorization_proxy(string_view value) {
  AuthProxy = true;
  parse_authorization(value);
}

void SIPPacket::parse_retry_after(string_view value) {
  const RE2& pattern = Patterns().retry_after_regexp;
  const re2::StringPiece text(value.data(), value.size());
  re2::StringPiece match[4];
  size_t pos = 0;
  for (int found = 0; found < 12 && pos < value.size(); ++found) {
    if (!pattern.Match(text, pos, value.size(), RE2::UNANCHORED, match, 4)) break;
    RetryAfterSeconds = ReadDecimal<uint64_t>(Group(match[1]));
    RetryAfterDuration = ReadDecimal<uint64_t>(Group(match[2]));
    RetryAfterComment.assign(Group(match[3]));
    pos = static_cast<size_t>(match[0].data() + match[0].size() - value.data());
  }
}

void SIPPacket::parse_record_route(string_view value) { Routes.emplace_back(value); }

void SIPPacket::parse_answer_mode(string_view value) {
  const size_t semicolon = value.find(';');
  const string_view mode = value.substr(0, semicolon);
  const bool automatic = EqualsLower(mode, "auto");
  if (!automatic && !EqualsLower(mode, "manual")) return;
  AnswerModePresent = true;
  AnswerModeAutomatic = automatic;
  if (semicolon != string_view::npos) AnswerModeRequire = EqualsLower(value.substr(semicolon + 1), "require");
}

void SIPPacket::parse_alert_info(string_view value) {
  AlertInfoPresent = true;
  if (const auto urn = scan::Urn(value)) AlertInfoUrn.assign(*urn);
  AlertInfoInfo.assign(scan::InfoTag(value).value_or(string_view{}));
  AlertInfoAutoanswer = EqualsLower(AlertInfoInfo, "alert-autoanswer");
}

void SIPPacket::parse_call_info(string_view value) {
  CallInfoPresent = true;
  if (const auto urn = scan::Urn(value)) CallInfoUrn.assign(*urn);
  re2::StringPiece match[2];
  if (Patterns().answer_after_regexp.Match(re2::StringPiece(value.data(), value.size()), 0, value.size(),
                                           RE2::UNANCHORED, match, 2)) {
    CallInfoAutoanswer = Group(match[1]) == "0";
  }
}

}  // namespace k2v::network_packet::sip
