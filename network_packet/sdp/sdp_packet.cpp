#include "network_packet/sdp/sdp_packet.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>

namespace k2v::network_packet::sdp {

namespace {

// Splits s at every sep into at most out.size() fields; the last field keeps
// the rest of the text, separators included. Returns the number of fields
// (at least 1: an empty text is one empty field).
size_t SplitN(std::string_view s, char sep, std::span<std::string_view> out) {
  size_t count = 0;
  while (count + 1 < out.size()) {
    const size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out[count++] = s.substr(0, pos);
    s.remove_prefix(pos + 1);
  }
  out[count++] = s;
  return count;
}

// Splits s at the first sep; no value when sep does not occur.
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s, char sep) {
  const size_t pos = s.find(sep);
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, pos), s.substr(pos + 1)};
}

// A non-empty run of decimal digits whose value is at most max. Values past
// max do not read at all rather than wrap, so "65536" is no port.
std::optional<uint64_t> ReadUnsigned(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Decimal with an optional sign, within the range of int64_t.
std::optional<int64_t> ReadSigned64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  const auto magnitude = ReadUnsigned(s, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!magnitude) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - *magnitude);  // two's complement, covers INT64_MIN
  return static_cast<int64_t>(*magnitude);
}

template <typename Int>
void AppendNumber(std::string& out, Int value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// Appends a field value without CR and LF, which would otherwise end the
// line early and let the value add lines of its own to the body.
void AppendValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const size_t stop = value.find_first_of("\r\n");
    out.append(value.substr(0, stop));
    if (stop == std::string_view::npos) break;
    value.remove_prefix(stop + 1);
  }
}

constexpr uint8_t kTelephoneEventType = 101;

// Fields of an m= line: media, port, protocol and up to 124 payload types;
// anything beyond stays in the last field, which then reads as no number.
constexpr size_t kMediaFields = 127;

class Parser {
 public:
  explicit Parser(SDPPacket& packet) : p_(packet) {}

  void Line(char key, std::string_view value) {
    switch (key) {
      case 'v':
        p_.Session.ProtocolVersion = value;
        break;
      case 'o':
        Origin(value);
        break;
      case 's':
        p_.Session.SessionName = value;
        break;
      case 'c':
        Connection(value);
        break;
      case 't':
        Timing(value);
        break;
      case 'm':
        Media(value);
        break;
      case 'a':
        if (in_audio_) Attribute(value);
        break;
      default:
        break;
    }
  }

 private:
  void Origin(std::string_view value) {
    std::array<std::string_view, 6> f;
    if (SplitN(value, ' ', f) != f.size()) return;
    Session& s = p_.Session;
    s.Username = f[0];
    s.SessionID = f[1];
    s.SessionVersion = f[2];
    s.NetworkType = f[3];
    s.AddressType = f[4];
    s.NetworkAddress = f[5];
  }

  void Connection(std::string_view value) {
    std::array<std::string_view, 3> f;
    if (SplitN(value, ' ', f) != f.size()) return;
    Session& s = p_.Session;
    // A session-level address applies to every stream; a media-level one
    // only counts when the session gave none.
    if (media_seen_ && !s.MediaNetworkAddress.empty()) return;
    s.MediaNetworkType = f[0];
    s.MediaAddressType = f[1];
    s.MediaNetworkAddress = f[2];
  }

  void Timing(std::string_view value) {
    std::array<std::string_view, 2> f;
    if (SplitN(value, ' ', f) != f.size()) return;
    p_.Session.StartTime = ReadSigned64(f[0]).value_or(0);
    p_.Session.StopTime = ReadSigned64(f[1]).value_or(0);
  }

  void Media(std::string_view value) {
    media_seen_ = true;
    std::array<std::string_view, kMediaFields> f;
    const size_t count = SplitN(value, ' ', f);
    if (count < 3 || f[0] != "audio") return;
    Audio& a = p_.Audio;
    a.Port = static_cast<uint16_t>(ReadUnsigned(f[1], UINT16_MAX).value_or(0));
    a.Protocol = f[2];
    if (a.Protocol == "RTP/AVP") {
      for (size_t i = 3; i < count; ++i) {
        if (const auto type = ReadUnsigned(f[i], UINT8_MAX))
          a.PayloadTypes.push_back(static_cast<uint8_t>(*type));
      }
    }
    in_audio_ = true;
  }

  void Attribute(std::string_view value) {
    Audio& a = p_.Audio;
    if (value == "sendonly") {
      a.SendOnly = true;
      return;
    }
    if (value == "sendrecv") {
      a.SendReceive = true;
      return;
    }
    const auto attribute = Cut(value, ':');
    if (!attribute || attribute->first != "rtpmap") return;
    const auto map = Cut(attribute->second, ' ');
    if (!map) return;
    const auto type = ReadUnsigned(map->first, UINT8_MAX);
    if (!type) return;
    const auto encoding = Cut(map->second, '/');
    if (!encoding) return;
    const auto rate = ReadUnsigned(encoding->second, UINT16_MAX);
    if (!rate) return;
    const auto pt = static_cast<uint8_t>(*type);
    a.RTPMap[pt] = RTPMapOpject{pt, std::string(encoding->first), static_cast<uint16_t>(*rate)};
  }

  SDPPacket& p_;
  bool media_seen_ = false;
  bool in_audio_ = false;
};

}  // namespace

SDPPacket SDPPacket::New() { return SDPPacket{}; }

void SDPPacket::Defaults() {
  // Literals as strings: assigning char arrays trips a false -Wrestrict in GCC 12 at -O3.
  using namespace std::string_literals;
  Session.ProtocolVersion = "0"s;
  Session.Username = "k2v"s;
  Session.SessionID = "1"s;
  Session.SessionVersion = "1"s;
  Session.NetworkType = "IN"s;
  Session.AddressType = "IP4"s;
  Session.NetworkAddress = "127.0.0.1"s;
  Session.SessionName = "k2v"s;
  Audio.Protocol = "RTP/AVP"s;
  Audio.Port = 10000;
  Audio.SendReceive = true;
  Audio.Ptime = 20;
  Audio.PayloadTypes = {0, 8, kTelephoneEventType};
  Audio.RTPMap[0] = RTPMapOpject{0, "PCMU", 8000};
  Audio.RTPMap[8] = RTPMapOpject{8, "PCMA", 8000};
  Audio.RTPMap[kTelephoneEventType] = RTPMapOpject{kTelephoneEventType, "telephone-event", 8000};
}

void SDPPacket::Parse(std::string_view data) {
  Buffer = data;
  Parser parser(*this);
  std::string_view rest = data;
  for (bool more = true; more;) {
    std::string_view line;
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      line = rest;
      more = false;
    } else {
      line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto field = Cut(line, '=');
    if (!field || field->first.size() != 1) continue;
    parser.Line(field->first.front(), field->second);
  }
}

std::string SDPPacket::Marshall() const {
  std::string out;
  out.reserve(256);
  const sdp::Session& s = Session;
  out += "\r\nv=";
  AppendValue(out, s.ProtocolVersion);
  out += "\r\no=";
  for (const std::string* field :
       {&s.Username, &s.SessionID, &s.SessionVersion, &s.NetworkType, &s.AddressType}) {
    AppendValue(out, *field);
    out += ' ';
  }
  AppendValue(out, s.NetworkAddress);
  out += "\r\ns=";
  AppendValue(out, s.SessionName);
  out += "\r\nc=";
  AppendValue(out, s.NetworkType);
  out += ' ';
  AppendValue(out, s.AddressType);
  out += ' ';
  AppendValue(out, s.NetworkAddress);
  out += "\r\nt=";
  AppendNumber(out, s.StartTime);
  out += ' ';
  AppendNumber(out, s.StopTime);
  out += "\r\nm=audio ";
  AppendNumber(out, Audio.Port);
  out += ' ';
  AppendValue(out, Audio.Protocol);
  bool telephone_event = false;
  for (const uint8_t type : Audio.PayloadTypes) {
    out += ' ';
    AppendNumber(out, type);
    telephone_event = telephone_event || type == kTelephoneEventType;
  }
  out += "\r\n";
  for (const uint8_t type : Audio.PayloadTypes) {
    const auto entry = Audio.RTPMap.find(type);
    if (entry == Audio.RTPMap.end()) continue;
    out += "a=rtpmap:";
    AppendNumber(out, entry->second.PayloadType);
    out += ' ';
    AppendValue(out, entry->second.Name);
    out += '/';
    AppendNumber(out, entry->second.ClockRate);
    out += "\r\n";
  }
  if (Audio.Ptime != 0) {
    out += "a=ptime:";
    AppendNumber(out, Audio.Ptime);
    out += "\r\n";
  }
  if (telephone_event) out += "a=fmtp:101 0-15\r\n";  // DTMF events 0 to 15 (RFC 4733)
  if (Audio.SendOnly) {
    out += "a=sendonly";
  } else if (Audio.SendReceive) {
    out += "a=sendrecv";
  }
  return out;
}

std::string SDPPacket::String() const {
  std::string out = Session.NetworkAddress;
  out += ':';
  AppendNumber(out, Audio.Port);
  out += " (";
  out += AudioTypesS();
  out += ')';
  return out;
}

std::string SDPPacket::AudioTypesS() const {
  std::string out;
  for (size_t i = 0; i < Audio.PayloadTypes.size(); ++i) {
    if (i != 0) out += ',';
    const uint8_t type = Audio.PayloadTypes[i];
    const auto entry = Audio.RTPMap.find(type);
    out += entry != Audio.RTPMap.end() ? AudioTypeNameToS(entry->second.Name) : AudioTypeIdToS(type);
  }
  return out;
}

std::string AudioTypeNameToS(std::string_view name) {
  if (name == "PCMU") return "ulaw";
  if (name == "PCMA") return "alaw";
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string AudioTypeIdToS(uint8_t type) {
  static constexpr auto kNames = [] {
    std::array<const char*, 128> names{};
    names[0] = "ulaw";
    names[3] = "gsm";
    names[4] = "g723";
    names[5] = "dvi4";
    names[6] = "dvi4";
    names[7] = "lpc";
    names[8] = "alaw";
    names[9] = "g722";
    names[10] = "l16";
    names[11] = "l16";
    names[12] = "qcelp";
    names[13] = "cn";
    names[14] = "mpa";
    names[15] = "g728";
    names[16] = "dvi4";
    names[17] = "dvi4";
    names[18] = "g729";
    names[25] = "celb";
    names[26] = "jpeg";
    names[28] = "nv";
    names[31] = "h261";
    names[32] = "mpv";
    names[33] = "mp2t";
    names[34] = "h263";
    names[100] = "telephone-event";
    names[101] = "tone";
    return names;
  }();
  if (type < kNames.size() && kNames[type] != nullptr) return kNames[type];
  std::string out = "rtp";
  AppendNumber(out, type);
  return out;
}

}  // namespace k2v::network_packet::sdp
