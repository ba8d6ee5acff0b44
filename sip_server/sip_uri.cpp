#include "sip_server/sip_uri.h"

namespace k2v::sip_server {
namespace {

using std::string_view;

constexpr size_t kMaxHostLength = 253;  // the longest host name DNS allows

bool AsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s[i] starts a %XX escape.
bool EscapeAt(string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) && HexDigit(s[i + 2]);
}

// Whether every byte of `s` is an escape or in `allowed` or alphanumeric.
bool OnlyOf(string_view s, string_view allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (AsciiAlnum(s[i]) || allowed.find(s[i]) != string_view::npos) continue;
    if (EscapeAt(s, i)) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// unreserved marks and the user-unreserved characters IsSipUser keeps.
constexpr string_view kUserMarks = "-_.!~*'()&=+$,";
// A user part given in a full URI may use all of user-unreserved, since the
// dialer wrote that URI on purpose (a phone-context, for one).
constexpr string_view kUriUserMarks = "-_.!~*'()&=+$,;/";
// paramchar: unreserved, param-unreserved (less the brackets of IPv6, which
// this phone does not speak) and escapes.
constexpr string_view kParamMarks = "-_.!~*'()/:&+$";

bool CaselessPrefix(string_view s, string_view lower) {
  if (s.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (AsciiLower(s[i]) != lower[i]) return false;
  }
  return true;
}

// "tel" of "tel:+4930...": a URI scheme (RFC 3986 3.1) before the first ':'.
string_view Scheme(string_view destination) {
  const size_t colon = destination.find(':');
  if (colon == string_view::npos || colon == 0 || !AsciiAlpha(destination[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    const char c = destination[i];
    if (!AsciiAlnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return destination.substr(0, colon);
}

std::optional<DialTarget> Refuse(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
  return std::nullopt;
}

std::optional<DialTarget> ReadUri(string_view uri, size_t scheme_length, transport::Kind kind,
                                  std::string* reason) {
  const bool secure = scheme_length == 4;
  if (secure && kind != transport::Kind::kTls) {
    return Refuse(reason, "a sips: URI needs the account's transport to be TLS");
  }
  string_view rest = uri.substr(scheme_length + 1);
  if (rest.find('?') != string_view::npos) return Refuse(reason, "headers (?...) are not taken in a URI");
  DialTarget target;
  const size_t at = rest.rfind('@');
  if (at != string_view::npos) {
    const string_view user = rest.substr(0, at);
    if (user.empty()) return Refuse(reason, "the URI has an empty user part");
    if (user.find(':') != string_view::npos) return Refuse(reason, "a password in the URI is not taken");
    if (!OnlyOf(user, kUriUserMarks)) return Refuse(reason, "the URI's user part is not valid");
    target.user.assign(user);
    rest.remove_prefix(at + 1);
  }
  const size_t semicolon = rest.find(';');
  const string_view hostport = rest.substr(0, semicolon);
  const size_t colon = hostport.find(':');
  const string_view host = hostport.substr(0, colon);
  if (!IsSipHost(host)) return Refuse(reason, "the URI's host is not a host name or IPv4 address");
  if (colon != string_view::npos) {
    const string_view port = hostport.substr(colon + 1);
    unsigned value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value == 0 || value > 65535) return Refuse(reason, "the URI's port is not 1 to 65535");
  }
  target.host.assign(hostport);
  if (semicolon != string_view::npos) {
    string_view params = rest.substr(semicolon + 1);
    for (;;) {
      const size_t next = params.find(';');
      const string_view param = params.substr(0, next);
      const size_t equals = param.find('=');
      const string_view name = param.substr(0, equals);
      const string_view value = equals == string_view::npos ? string_view{} : param.substr(equals + 1);
      if (name.empty() || !OnlyOf(name, kParamMarks) || !OnlyOf(value, kParamMarks) ||
          (equals != string_view::npos && value.empty())) {
        return Refuse(reason, "the URI's parameters are not valid");
      }
      if (next == string_view::npos) break;
      params.remove_prefix(next + 1);
    }
  }
  // The scheme in the case every peer reads; the rest as the dialer wrote it.
  target.request_uri = secure ? "sips:" : "sip:";
  target.request_uri.append(uri.substr(scheme_length + 1));
  target.to = "<" + target.request_uri + ">";
  return target;
}

}  // namespace

bool IsDialableDestination(string_view destination) {
  if (destination.empty()) return false;
  // Anything that could end the Request-URI or the To header early, or start
  // a header line of its own.
  for (char c : destination) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == ' ' || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

bool IsSipUser(string_view user) { return OnlyOf(user, kUserMarks); }

bool IsSipHost(string_view host) {
  if (host.size() > kMaxHostLength) return false;
  string_view rest = host;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return false;
  for (;;) {
    const size_t dot = rest.find('.');
    const string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!AsciiAlnum(c) && c != '-') return false;
    }
    if (dot == string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

std::string EscapeUser(string_view user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(user.size());
  for (size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    if (AsciiAlnum(c) || kUserMarks.find(c) != string_view::npos || EscapeAt(user, i)) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

std::optional<DialTarget> ReadDestination(string_view destination, string_view domain, transport::Kind kind,
                                          std::string* reason) {
  if (destination.empty()) return Refuse(reason, "no destination");
  if (!IsDialableDestination(destination)) {
    return Refuse(reason, "control characters, white space, quotes or angle brackets");
  }
  const bool sip = CaselessPrefix(destination, "sip:");
  if (sip || CaselessPrefix(destination, "sips:")) {
    std::optional<DialTarget> target = ReadUri(destination, sip ? 3 : 4, kind, reason);
    if (target && target->request_uri.size() > kMaxDestinationBytes) {
      return Refuse(reason, "the URI is " + std::to_string(target->request_uri.size()) + " bytes, at most " +
                                std::to_string(kMaxDestinationBytes) + " are taken");
    }
    return target;
  }
  if (const string_view scheme = Scheme(destination); !scheme.empty()) {
    return Refuse(reason, "only sip: and sips: URIs are taken, not " + std::string(scheme) + ":");
  }
  DialTarget target;
  target.user = EscapeUser(destination);
  if (target.user.size() > kMaxDestinationBytes) {
    return Refuse(reason, std::to_string(target.user.size()) + " bytes once escaped, at most " +
                              std::to_string(kMaxDestinationBytes) + " are taken");
  }
  target.host.assign(domain);
  return target;
}

}  // namespace k2v::sip_server
