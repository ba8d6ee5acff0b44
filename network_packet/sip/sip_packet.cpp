#include "network_packet/sip/sip_packet.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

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

// Status codes below 1000, request type codes from 1000 on.
constexpr uint16_t kFirstRequestType = 1000;

constexpr std::array<CodeText, 34> kCodeTexts{{
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Session Progress"},
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment required"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {420, "Bad Extension"},
    {422, "Session Interval Too Small"},
    {480, "Temporarily unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {491, "Request Pending"},
    {503, "Service Unavailable"},
    {505, "Version Not Supported"},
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
    {kRequestUpdate, "UPDATE"},
    {kRequestInfo, "INFO"},
    {kRequestPrack, "PRACK"},
    {kRequestMessage, "MESSAGE"},
    {kRequestRefer, "REFER"},
}};

// Values taken from one header line at most: the rest of a longer list is
// dropped, so a hostile line cannot grow a packet without bound.
constexpr size_t kMaxValuesPerLine = 64;

constexpr bool IsBlank(char c) { return scan::IsSpace(c); }

string_view Trim(string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Where the quoted string opening at s[open] ends: the index of its closing
// quote, or npos when it runs to the end. A backslash escapes the next byte.
size_t QuotedEnd(string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped byte, so in "a\"b" with its outer quotes the quote at index 3 is
      // passed and the one at index 5 is returned. A backslash as the last byte moves i past the
      // end, which ends the loop with npos.
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return string_view::npos;
}

// Splits a header value at the commas that separate its values (RFC 3261
// section 7.3.1); commas inside <...> or a quoted string do not count.
// Values are trimmed, empty ones skipped, and at most `max` are returned.
size_t SplitValues(string_view value, string_view* out, size_t max) {
  size_t count = 0;
  size_t start = 0;
  // Closes the item that runs from start to end. The callers check count against max before
  // calling, since nothing here guards the write to out.
  const auto take = [&](size_t end) {
    const string_view item = Trim(value.substr(start, end - start));
    if (!item.empty()) out[count++] = item;
  };
  for (size_t i = 0; i < value.size() && count < max; ++i) {
    const char c = value[i];
    if (c == '"') {
      const size_t close = QuotedEnd(value, i);
      // An unterminated quote or '<' ends the search for commas. Everything from start to the end
      // of the value is then taken as one last item by the call after the loop.
      if (close == string_view::npos) break;
      i = close;
    } else if (c == '<') {
      const size_t close = value.find('>', i + 1);
      if (close == string_view::npos) break;
      i = close;
    } else if (c == ',') {
      take(i);
      start = i + 1;
    }
  }
  // When max was reached inside the loop the tail is dropped here; otherwise the text after the
  // last comma, or the whole value when it has no comma, becomes the final item.
  if (count < max) take(value.size());
  return count;
}

// A From/To/Contact value taken apart.
struct NameAddr {
  string_view display;  // quoted: inside the quotes, escapes still in; else the text before '<'
  bool quoted = false;
  string_view uri;
  string_view params;  // what follows the URI: ";name=value..." header parameters
};

// Scans for whichever comes first outside quotes, '<' or ';', because that decides the form of the
// value. For "Bob" <sip:bob@host;transport=tcp>;tag=1 the display is Bob, the URI keeps its
// transport parameter and params is ;tag=1. The result is made of views into value, so it must not
// outlive those bytes.
NameAddr SplitNameAddr(string_view value) {
  value = Trim(value);
  NameAddr out;
  // Two passes at most: an unterminated quote is read the second time as an
  // ordinary character, as if the display name were a token.
  for (const bool honour_quotes : {true, false}) {
    // The first pass may have filled in parts before it met the unterminated quote, so the second
    // one starts from nothing.
    out = NameAddr{};
    bool unterminated = false;
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '"' && honour_quotes) {
        const size_t close = QuotedEnd(value, i);
        if (close == string_view::npos) {
          unterminated = true;
          break;
        }
        // Only a quoted string that opens the value is a display name. A later one is merely
        // skipped, so that a '<' or ';' inside it is not taken for structure.
        if (i == 0) {
          out.display = value.substr(1, close - 1);
          out.quoted = true;
        }
        i = close;
      } else if (c == '<') {
        if (!out.quoted) {
          out.display = value.substr(0, i);
          // In the second pass a leading quote has no partner and is dropped from the name, so
          // "Bob <sip:x> with the quote never closed does not show a stray quote.
          if (!honour_quotes && !out.display.empty() && out.display.front() == '"')
            out.display.remove_prefix(1);
        }
        const size_t close = value.find('>', i + 1);
        // Without a closing '>' the rest of the value is the URI and params stays empty, since
        // there is no point at which header parameters could begin.
        out.uri = Trim(value.substr(i + 1, close == string_view::npos ? string_view::npos : close - i - 1));
        if (close != string_view::npos) out.params = value.substr(close + 1);
        return out;
      } else if (c == ';') {
        // A ';' met before any '<' marks the bare form: sip:bob@host;tag=1 gives the URI
        // sip:bob@host and the params ;tag=1. A quoted string noted earlier as display name is
        // then part of the URI text, so display and quoted are reset.
        out.uri = Trim(value.substr(0, i));
        out.params = value.substr(i);
        out.display = {};
        out.quoted = false;
        return out;
      }
    }
    // The second pass treats quotes as ordinary characters and so can never set unterminated; it
    // ends here too.
    if (!unterminated) break;
  }
  // A bare URI without header parameters.
  if (!out.quoted) out.uri = value;
  return out;
}

// The value of the header parameter `name` (lower case) in ";a=1;b=2", or
// nullopt when absent. Quoted values may hold ';'.
std::optional<string_view> FindParam(string_view params, string_view name) {
  size_t i = 0;
  while (i < params.size()) {
    const size_t start = i;
    while (i < params.size() && params[i] != ';') {
      if (params[i] == '"') {
        const size_t close = QuotedEnd(params, i);
        if (close == string_view::npos) {
          // With the closing quote missing, the rest of the list belongs to this parameter.
          i = params.size();
          break;
        }
        i = close;
      }
      ++i;
    }
    const string_view param = params.substr(start, i - start);
    const size_t equals = param.find('=');
    if (EqualsLower(Trim(param.substr(0, equals)), name)) {
      // A parameter without '=' is present but empty, as rport is in ";rport". Callers that must
      // tell this from absence look at the optional, not at the text.
      return equals == string_view::npos ? string_view{} : Trim(param.substr(equals + 1));
    }
    ++i;
  }
  return std::nullopt;
}

bool StartsWithLower(string_view s, string_view lower) {
  return s.size() >= lower.size() && EqualsLower(s.substr(0, lower.size()), lower);
}

// Appends one more value to a comma list built from several lines.
void JoinValue(std::string& list, string_view value) {
  // Skipping empty values keeps stray separators out of the list. Lines "timer" and "100rel" give
  // "timer, 100rel", a form HasOptionTag can split again.
  value = Trim(value);
  if (value.empty()) return;
  if (!list.empty()) list.append(", ");
  list.append(value);
}

// The three parts of a From/To/Contact value, as views into it.
struct PeerViews {
  string_view peer;
  string_view address;
  string_view display_name;
};

// User and host of a sip: or sips: URI. The user part runs to the last '@'
// (one made of nothing is no user part), the host from the first '@' that is
// followed by a host to the next ';', '<', '>' or space.
PeerViews UriPeerViews(string_view uri) {
  string_view rest;
  if (StartsWithLower(uri, "sip:")) {
    rest = uri.substr(4);
  } else if (StartsWithLower(uri, "sips:")) {
    rest = uri.substr(5);
  } else {
    // Other schemes, such as tel:, have no user and host to report, so the peer fields stay empty
    // while the URI itself is still available from SplitNameAddr.
    return {};
  }
  const size_t at = rest.rfind('@');
  if (at == string_view::npos || at == 0) {
    // No user part: the host is read from the front, port included. For sip:host:5060;lr the
    // address is host:5060.
    size_t end = 0;
    while (end < rest.size() && rest[end] != ';' && rest[end] != '<' && rest[end] != '>' && rest[end] != ' ')
      ++end;
    return {{}, rest.substr(0, end), {}};
  }
  return {rest.substr(0, at), scan::PeerAddress(rest).value_or(string_view{}), {}};
}

// The display name as it reads: a quoted one without quotes and escapes.
std::string DisplayName(const NameAddr& parts) {
  if (!parts.quoted) return std::string(parts.display);
  std::string out;
  out.reserve(parts.display.size());
  for (size_t i = 0; i < parts.display.size(); ++i) {
    // Drops the backslash and keeps the byte after it, whatever that is. The bound check keeps a
    // backslash at the very end as an ordinary character.
    if (parts.display[i] == '\\' && i + 1 < parts.display.size()) ++i;
    out.push_back(parts.display[i]);
  }
  return out;
}

// An address value read in full. views, uri and params point into the header value and are valid
// only as long as it is; display_name owns its text because removing escapes produces bytes that
// do not exist in the input.
struct Peer {
  PeerViews views;
  std::string display_name;
  string_view uri;
  string_view params;
};

Peer ReadPeer(string_view value) {
  const NameAddr parts = SplitNameAddr(value);
  Peer peer{UriPeerViews(parts.uri), DisplayName(parts), parts.uri, parts.params};
  return peer;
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
    // Holding the value at 256 keeps it above 255 whatever digits follow, as 256 * 10 is larger
    // still, and stops a long digit run from wrapping around 32 bits.
    if (value > 255) value = 256;  // saturate: the rest still has to be digits
  }
  return value > 255 ? 255 : value;
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  // Room for any 64-bit integer, which needs at most 20 characters with its sign, so to_chars
  // cannot run out of space and the error code can be ignored.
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

// Looks at each line feed and its neighbours. In "a\r\n\r\nb" the feed at index 2 has CR before it
// and CR LF after it, so the result is position 1, size 4: the head is "a" and the body "b".
Separator FindSeparator(string_view data) {
  // One pass over the line feeds instead of a substring search that stops
  // at every CR of the message.
  Separator bare;
  const char* const begin = data.data();
  const size_t n = data.size();
  for (size_t i = 0; i + 1 < n;) {
    // The last byte is left out of the search, so begin[i + 1] is always inside the data when a
    // feed is found.
    const void* found = std::memchr(begin + i, '\n', n - i - 1);
    if (found == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(found) - begin);
    if (begin[i + 1] == '\n') {
      // Only noted, not returned: a CR LF CR LF further on still takes precedence over the first
      // bare pair.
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
  for (const auto& entry : kCodeTexts) {
    // The range check keeps reason phrases out of the answer; without it a method spelled "OK"
    // would be given the code 200.
    if (entry.code >= kFirstRequestType && entry.text == method) return entry.code;
  }
  return 0;
}

std::string RequestTypeS(uint16_t code) {
  for (const auto& entry : kCodeTexts) {
    if (entry.code == code) return std::string(entry.text);
  }
  return {};
}

// Expects the letter already in lower case, as 'F' falls through to the default. An unlisted name
// is returned as the same view that came in, so the result may depend on the caller's storage.
string_view FullHeaderName(string_view name) {
  if (name.size() != 1) return name;
  switch (name[0]) {
    case 'a':
      return "accept-contact";
    case 'b':
      return "referred-by";
    case 'c':
      return "content-type";
    case 'd':
      return "request-disposition";
    case 'e':
      return "content-encoding";
    case 'f':
      return "from";
    case 'i':
      return "call-id";
    case 'j':
      return "reject-contact";
    case 'k':
      return "supported";
    case 'l':
      return "content-length";
    case 'm':
      return "contact";
    case 'o':
      return "event";
    case 'r':
      return "refer-to";
    case 's':
      return "subject";
    case 't':
      return "to";
    case 'u':
      return "allow-events";
    case 'v':
      return "via";
    case 'x':
      return "session-expires";
    default:
      return name;
  }
}

std::string ExtractURI(string_view value) { return std::string(SplitNameAddr(value).uri); }

PeerParts ExtractPeer(string_view value) {
  // The views point into value, so user and host are copied into strings below and the result can
  // outlive the argument.
  Peer peer = ReadPeer(value);
  return {std::string(peer.views.peer), std::string(peer.views.address), std::move(peer.display_name)};
}

std::string ExtractTag(string_view value) {
  // Searches what follows the URI, so a tag parameter inside <...> belongs to the URI and is not
  // found.
  return std::string(FindParam(SplitNameAddr(value).params, "tag").value_or(string_view{}));
}

bool HasOptionTag(string_view list, string_view tag) {
  tag = Trim(tag);
  // An empty tag would otherwise match the empty item that an empty list or a doubled comma
  // produces.
  if (tag.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const string_view item =
        Trim(list.substr(start, comma == string_view::npos ? string_view::npos : comma - start));
    if (item.size() == tag.size()) {
      // Both sides are folded to lower case here because tag, unlike the fixed names given to
      // EqualsLower, may arrive in any case.
      bool same = true;
      for (size_t i = 0; same && i < item.size(); ++i)
        same = text::AsciiLower(item[i]) == text::AsciiLower(tag[i]);
      if (same) return true;
    }
    if (comma == string_view::npos) return false;
    start = comma + 1;
  }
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

bool SIPPacket::IsSdp() const {
  // With no ';' the find gives npos and substr keeps the whole value. "Application/SDP; x=1" is
  // cut to its type, trimmed and then matched.
  const string_view type = Trim(string_view(ContentType).substr(0, ContentType.find(';')));
  return EqualsLower(type, "application/sdp");
}

bool SIPPacket::IsWellFormed() const {
  // Parse leaves both fields alone when the first line does not split into three parts, so on a
  // fresh packet this is how a bad start line shows.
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

// The bytes must not lie inside this packet's own Payload, which is overwritten before the headers
// are read from the same data.
void SIPPacket::Parse(string_view data) {
  string_view head = data;
  const Separator separator = FindSeparator(data);
  if (separator.size != 0) {
    // The cut falls in front of the separator, so the last header line has no line feed of its
    // own. Without a separator the whole input is read as headers and Payload is left untouched.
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
      // The first line is used up as the start line whatever it holds; it is never tried as a
      // header.
      start_line = false;
      const scan::StartLineParts parts = scan::SplitStartLine(line);
      if (parts.count == 3) {
        // A status line opens with the version, a request line ends with it. "SIP/2.0 200 OK" sets
        // PacketType to 200, while a line starting with INVITE sets it to 1200; an unknown method
        // sets it to 0.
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
      // Header names are case-insensitive, and both the compact-name table and FindHeaderParser
      // compare against lower case, so folding has to come first. Expanding the compact form next
      // makes "f" and "From" share one Header entry.
      for (char& c : name) c = text::AsciiLower(c);
      if (name.size() == 1) name.assign(FullHeaderName(name));
      // Runs for every line, so a parser can collect values from repeated headers, whereas the map
      // entry below is replaced and ends up with the last line.
      if (const HeaderParser parser = FindHeaderParser(name)) (this->*parser)(header->value);
      // lower_bound serves both outcomes: it finds the existing entry or gives the insertion hint,
      // so the map is searched once per line.
      const auto it = Header.lower_bound(name);
      if (it != Header.end() && it->first == name) {
        it->second.assign(header->value);
      } else {
        Header.emplace_hint(it, name, header->value);
      }
    }

    // Tested after the line was handled, so a final line without a line feed is still parsed.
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
        case 'k':
          return &SIPPacket::parse_supported;
        case 'x':
          return &SIPPacket::parse_session_expires;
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
      if (name == "allow") return &SIPPacket::parse_allow;
      break;
    case 6:
      if (name == "server") return &SIPPacket::parse_server;
      if (name == "min-se") return &SIPPacket::parse_min_se;
      break;
    case 7:
      if (name == "expires") return &SIPPacket::parse_expires;
      if (name == "call-id") return &SIPPacket::parse_call_id;
      if (name == "contact") return &SIPPacket::parse_contact;
      if (name == "require") return &SIPPacket::parse_require;
      break;
    case 9:
      if (name == "call-info") return &SIPPacket::parse_call_info;
      if (name == "supported") return &SIPPacket::parse_supported;
      break;
    case 10:
      if (name == "user-agent") return &SIPPacket::parse_user_agent;
      if (name == "alert-info") return &SIPPacket::parse_alert_info;
      break;
    case 11:
      if (name == "min-expires") return &SIPPacket::parse_min_expires;
      if (name == "retry-after") return &SIPPacket::parse_retry_after;
      if (name == "answer-mode") return &SIPPacket::parse_answer_mode;
      if (name == "unsupported") return &SIPPacket::parse_unsupported;
      break;
    case 12:
      if (name == "content-type") return &SIPPacket::parse_content_type;
      if (name == "record-route") return &SIPPacket::parse_record_route;
      break;
    case 13:
      if (name == "authorization") return &SIPPacket::parse_authorization;
      break;
    case 15:
      if (name == "session-expires") return &SIPPacket::parse_session_expires;
      break;
    case 16:
      if (name == "www-authenticate") return &SIPPacket::parse_www_authenticate;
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
  Peer peer = ReadPeer(value);
  FromPeer.assign(peer.views.peer);
  FromPeerAddress.assign(peer.views.address);
  FromPeerDisplayName = std::move(peer.display_name);
  // A missing tag is stored as empty, which also clears a tag left by an earlier line of the same
  // header.
  FromPeerTag.assign(FindParam(peer.params, "tag").value_or(string_view{}));
}

void SIPPacket::parse_to(string_view value) {
  To.assign(value);
  Peer peer = ReadPeer(value);
  ToPeer.assign(peer.views.peer);
  ToPeerAddress.assign(peer.views.address);
  ToPeerDisplayName = std::move(peer.display_name);
  ToPeerTag.assign(FindParam(peer.params, "tag").value_or(string_view{}));
}

void SIPPacket::parse_user_agent(string_view value) { UserAgent.assign(value); }
void SIPPacket::parse_server(string_view value) { Server.assign(value); }
void SIPPacket::parse_content_type(string_view value) { ContentType.assign(value); }
void SIPPacket::parse_call_id(string_view value) { CallId.assign(value); }
void SIPPacket::parse_event(string_view value) { Event.assign(value); }

void SIPPacket::parse_cseq(string_view value) {
  Cseq.assign(value);
  const size_t space = value.find(' ');
  // Without a space there is no method to separate, so only the raw text is kept. "314 INVITE"
  // gives the sequence 314 and the method INVITE.
  if (space == string_view::npos) return;
  CseqMethod.assign(value.substr(space + 1));
  CseqSequence = ReadDecimal<uint64_t>(value.substr(0, space));
}

void SIPPacket::parse_via(string_view line) {
  std::array<string_view, kMaxValuesPerLine> values;
  size_t count = SplitValues(line, values.data(), values.size());
  // An empty line still counts as one (empty) Via, which makes the message
  // one not to answer.
  if (count == 0) values[count++] = line;
  for (size_t i = 0; i < count; ++i) {
    const string_view value = values[i];
    if (const auto received = scan::ReceivedTag(value)) {
      // The flag records that the parameter was there, which the text cannot show: a bare ";rport"
      // and no rport at all both leave an empty string.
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
}

void SIPPacket::parse_contact(string_view value) {
  Contact.assign(value);
  std::array<string_view, 64> values;
  const size_t count = SplitValues(value, values.data(), values.size());
  // The limit is on the list as a whole, so several Contact lines together add no more than 64
  // entries. Vias, in contrast, are limited per line.
  for (size_t i = 0; i < count && Contacts.size() < values.size(); ++i) Contacts.emplace_back(values[i]);
  const string_view first = count > 0 ? values[0] : string_view{};
  const Peer peer = ReadPeer(first);
  ContactPeer.assign(peer.views.peer);
  ContactPeerAddress.assign(peer.views.address);
  // "*" stands for all bindings and is no URI, so ContactURI stays empty; the "*" itself is still
  // found in Contact and Contacts.
  ContactURI.assign(first == "*" ? string_view{} : peer.uri);
}

namespace {

// Delta-seconds (RFC 3261 section 25.1): digits only; a value beyond 32 bits
// is held at the largest rather than read as 0.
std::optional<uint32_t> ReadDeltaSeconds(string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at every step keeps the product within 64 bits however many digits follow:
    // 4294967300 is held at 4294967295.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFu);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> ExtractContactExpires(string_view value) {
  const auto found = FindParam(SplitNameAddr(value).params, "expires");
  if (!found) return std::nullopt;
  return ReadDeltaSeconds(*found);
}

void SIPPacket::parse_expires(string_view value) {
  const auto seconds = ReadDeltaSeconds(value);
  // The wider signed type has room for the full 32-bit range beside -1. A header that is present
  // but not a number also reads as -1, so it looks the same as none, while "0" stays a real 0.
  ExpiresReceived = seconds ? int64_t{*seconds} : -1;
}

void SIPPacket::parse_min_expires(string_view value) { MinExpires = ReadDeltaSeconds(value).value_or(0); }

void SIPPacket::parse_retry_after(string_view value) {
  // The plain form, delta-seconds alone, is the one registrars and proxies
  // send most: it must not read as "no wish".
  const string_view plain = Trim(value);
  // Twenty digits is the length of the largest 64-bit number. Anything longer, or with a comment
  // or parameters, goes to the pattern below.
  if (!plain.empty() && plain.size() <= 20 && plain.find_first_not_of("0123456789") == string_view::npos) {
    RetryAfterSeconds = ReadDecimal<uint64_t>(plain);
    return;
  }
  const RE2& pattern = Patterns().retry_after_regexp;
  const re2::StringPiece text(value.data(), value.size());
  re2::StringPiece match[4];
  size_t pos = 0;
  // Later matches overwrite earlier ones, so the last one counts. The limit of 12 bounds the work
  // on a long value and also ends the loop if a match does not advance pos.
  for (int found = 0; found < 12 && pos < value.size(); ++found) {
    if (!pattern.Match(text, pos, value.size(), RE2::UNANCHORED, match, 4)) break;
    RetryAfterSeconds = ReadDecimal<uint64_t>(Group(match[1]));
    RetryAfterDuration = ReadDecimal<uint64_t>(Group(match[2]));
    RetryAfterComment.assign(Group(match[3]));
    // text covers the same bytes as value, so the pointer difference is the offset just past this
    // match, where the next search starts.
    pos = static_cast<size_t>(match[0].data() + match[0].size() - value.data());
  }
}

void SIPPacket::parse_record_route(string_view line) {
  std::array<string_view, kMaxValuesPerLine> values;
  size_t count = SplitValues(line, values.data(), values.size());
  if (count == 0) values[count++] = line;
  for (size_t i = 0; i < count; ++i) Routes.emplace_back(values[i]);
}

void SIPPacket::parse_require(string_view value) { JoinValue(Require, value); }
void SIPPacket::parse_supported(string_view value) { JoinValue(Supported, value); }
void SIPPacket::parse_unsupported(string_view value) { JoinValue(Unsupported, value); }
void SIPPacket::parse_allow(string_view value) { JoinValue(Allow, value); }

void SIPPacket::parse_session_expires(string_view value) {
  const size_t semicolon = value.find(';');
  SessionExpires = ReadDecimal<uint32_t>(Trim(value.substr(0, semicolon)));
  // Cleared before the parameters are read, so a line without a refresher does not keep one from
  // an earlier line. "1800;refresher=UAC" gives 1800 and "uac"; any other refresher value leaves
  // the field empty.
  SessionRefresher.clear();
  if (semicolon == string_view::npos) return;
  const string_view refresher = FindParam(value.substr(semicolon), "refresher").value_or(string_view{});
  if (EqualsLower(refresher, "uac")) SessionRefresher = "uac";
  if (EqualsLower(refresher, "uas")) SessionRefresher = "uas";
}

void SIPPacket::parse_min_se(string_view value) {
  MinSE = ReadDecimal<uint32_t>(Trim(value.substr(0, value.find(';'))));
}

void SIPPacket::parse_answer_mode(string_view value) {
  const size_t semicolon = value.find(';');
  const string_view mode = value.substr(0, semicolon);
  const bool automatic = EqualsLower(mode, "auto");
  // An unknown mode leaves all the answer-mode fields alone, so AnswerModePresent means that the
  // mode was understood.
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
    // Only a captured "0" asks for an immediate answer; a delay such as "5" sets the flag to
    // false, and a value without a match leaves it unchanged.
    CallInfoAutoanswer = Group(match[1]) == "0";
  }
}

}  // namespace k2v::network_packet::sip
