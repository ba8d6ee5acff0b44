#include "network_packet/sdp/sdp_packet.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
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

// m= lines listed in Medias; a description with more is not one a phone
// takes part in, and the rest of it is not read.
constexpr size_t kMaxMedias = 16;

// Format tokens kept per m= line.
constexpr size_t kMaxFormats = 128;
// a=crypto lines of the audio stream kept, and the longest one kept.
constexpr size_t kMaxCryptoLines = 16;
constexpr size_t kMaxCryptoLength = 256;

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<Audio::Direction> DirectionAttribute(std::string_view value) {
  if (value == "sendrecv") return Audio::Direction::SendRecv;
  if (value == "sendonly") return Audio::Direction::SendOnly;
  if (value == "recvonly") return Audio::Direction::RecvOnly;
  if (value == "inactive") return Audio::Direction::Inactive;
  return std::nullopt;
}

// The address of a c= line's address field, without a multicast "/ttl" or
// "/count" and anything after a space.
std::string_view BareAddress(std::string_view field) {
  return field.substr(0, std::min(field.find(' '), field.find('/')));
}

class Parser {
 public:
  explicit Parser(SDPPacket& packet) : p_(packet) {}

  void Line(char key, std::string_view value) {
    if (done_) return;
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
        if (!media_seen_) {
          SessionAttribute(value);
        } else if (in_audio_) {
          Attribute(value);
        }
        break;
      default:
        break;
    }
  }

  // Settles what depends on the whole text: direction, address and the
  // telephone-event type of the audio stream.
  void Finish() {
    Audio& a = p_.Audio;
    const std::optional<Audio::Direction> stated = audio_direction_ ? audio_direction_ : session_direction_;
    a.Dir = stated.value_or(Audio::Direction::SendRecv);
    if (stated) {
      a.SendReceive = *stated == Audio::Direction::SendRecv;
      a.SendOnly = *stated == Audio::Direction::SendOnly;
    }
    if (!audio_found_) return;
    if (!audio_address_.empty()) {
      a.ConnectionAddress = audio_address_;
    } else if (!session_address_.empty()) {
      a.ConnectionAddress = session_address_;
    } else {
      a.ConnectionAddress = BareAddress(p_.Session.NetworkAddress);
    }
    a.TelephoneEvent = -1;
    for (const uint8_t type : a.PayloadTypes) {
      const auto entry = a.RTPMap.find(type);
      if (entry != a.RTPMap.end() && entry->second.ClockRate == 8000 &&
          EqualsLower(entry->second.Name, "telephone-event")) {
        a.TelephoneEvent = type;
        break;
      }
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
    const std::string_view address = BareAddress(f[2]);
    if (!media_seen_) {
      session_address_ = address;
    } else if (!p_.Medias.empty() && p_.Medias.back().ConnectionAddress.empty()) {
      // Several c= lines in one section are multicast layers; the first is
      // the one to send to.
      p_.Medias.back().ConnectionAddress = address;
      if (in_audio_) audio_address_ = address;
    }
    Session& s = p_.Session;
    // Kept as older callers know it: a session-level address applies to
    // every stream; a media-level one (of any stream) only counts when the
    // session gave none.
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
    in_audio_ = false;
    if (p_.Medias.size() == kMaxMedias) {
      done_ = true;
      return;
    }
    std::array<std::string_view, kMediaFields> f;
    const size_t count = SplitN(value, ' ', f);
    sdp::Media& m = p_.Medias.emplace_back();
    m.Type = f[0];
    if (count >= 2) m.Port = static_cast<uint16_t>(ReadUnsigned(f[1], UINT16_MAX).value_or(0));
    if (count >= 3) {
      m.Protocol = f[2];
      // The formats are read on their own rather than from the fields, so
      // that a line longer than the fields still lists them one by one.
      std::string_view rest = value;
      for (int skip = 0; skip < 3 && !rest.empty(); ++skip) {
        const size_t space = rest.find(' ');
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      }
      while (!rest.empty() && m.Formats.size() < kMaxFormats) {
        const size_t space = rest.find(' ');
        if (space != 0) m.Formats.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
    }
    if (audio_found_ || count < 3 || f[0] != "audio") return;

    audio_found_ = true;
    in_audio_ = true;
    Audio& a = p_.Audio;
    a.Present = true;
    a.MediaIndex = p_.Medias.size() - 1;
    a.Port = m.Port;
    a.Protocol = f[2];
    if (a.Protocol == "RTP/AVP" || a.Protocol == "RTP/SAVP") {
      for (size_t i = 3; i < count; ++i) {
        if (const auto type = ReadUnsigned(f[i], UINT8_MAX))
          a.PayloadTypes.push_back(static_cast<uint8_t>(*type));
      }
    }
  }

  void SessionAttribute(std::string_view value) {
    if (const auto direction = DirectionAttribute(value)) session_direction_ = direction;
  }

  void Attribute(std::string_view value) {
    Audio& a = p_.Audio;
    if (const auto direction = DirectionAttribute(value)) {
      audio_direction_ = direction;
      return;
    }
    if (value == "rtcp-mux") {
      a.RtcpMux = true;
      return;
    }
    const auto attribute = Cut(value, ':');
    if (!attribute) return;
    if (attribute->first == "crypto") {
      if (a.Crypto.size() < kMaxCryptoLines && attribute->second.size() <= kMaxCryptoLength) {
        a.Crypto.emplace_back(attribute->second);
      }
      return;
    }
    if (attribute->first == "rtcp") {
      // a=rtcp:<port> [IN IP4 <address>]
      const std::string_view port = attribute->second.substr(0, attribute->second.find(' '));
      a.RtcpPort = static_cast<uint16_t>(ReadUnsigned(port, UINT16_MAX).value_or(0));
      return;
    }
    if (attribute->first != "rtpmap") return;
    const auto map = Cut(attribute->second, ' ');
    if (!map) return;
    const auto type = ReadUnsigned(map->first, UINT8_MAX);
    if (!type) return;
    const auto encoding = Cut(map->second, '/');
    if (!encoding) return;
    // <name>/<clock rate>[/<channels>]: the channel count is not used.
    const auto rate = ReadUnsigned(encoding->second.substr(0, encoding->second.find('/')), UINT16_MAX);
    if (!rate) return;
    const auto pt = static_cast<uint8_t>(*type);
    a.RTPMap[pt] = RTPMapOpject{pt, std::string(encoding->first), static_cast<uint16_t>(*rate)};
  }

  SDPPacket& p_;
  bool media_seen_ = false;
  bool in_audio_ = false;
  bool audio_found_ = false;
  bool done_ = false;  // past the last m= line read
  std::optional<Audio::Direction> session_direction_;
  std::optional<Audio::Direction> audio_direction_;
  std::string_view session_address_;
  std::string_view audio_address_;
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
  Audio.TelephoneEvent = kTelephoneEventType;
}

void SDPPacket::Parse(std::string_view data) {
  Buffer = data;
  Medias.clear();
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
  parser.Finish();
}

void SDPPacket::MirrorStreams(const SDPPacket& offer) {
  mirrored_ = offer.Medias;
  mirrored_audio_.reset();
  if (offer.Audio.Present && offer.Audio.MediaIndex < mirrored_.size())
    mirrored_audio_ = offer.Audio.MediaIndex;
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
  out += "\r\n";
  if (mirrored_.empty()) {
    MarshallAudio(out);
    return out;
  }
  // Each section leaves its last line open, like the body as a whole: the
  // next one closes it first.
  for (size_t i = 0; i < mirrored_.size(); ++i) {
    if (i != 0 && !out.ends_with("\r\n")) out += "\r\n";
    if (mirrored_audio_ == i) {
      MarshallAudio(out);
      continue;
    }
    const Media& m = mirrored_[i];
    out += "m=";
    AppendValue(out, m.Type);
    out += " 0 ";
    AppendValue(out, m.Protocol);
    if (!m.Formats.empty()) {
      out += ' ';
      AppendValue(out, m.Formats.front());
    }
  }
  return out;
}

void SDPPacket::MarshallAudio(std::string& out) const {
  out += "m=audio ";
  AppendNumber(out, Audio.Port);
  out += ' ';
  AppendValue(out, Audio.Protocol);
  bool telephone_event = false;
  for (const uint8_t type : Audio.PayloadTypes) {
    out += ' ';
    AppendNumber(out, type);
    telephone_event = telephone_event || type == Audio.TelephoneEvent;
  }
  out += "\r\n";
  for (const uint8_t type : Audio.PayloadTypes) {
    const auto entry = Audio.RTPMap.find(type);
    if (entry == Audio.RTPMap.end()) {
      if (type != Audio.TelephoneEvent) continue;
      // The events type needs its rtpmap whatever number it has.
      out += "a=rtpmap:";
      AppendNumber(out, type);
      out += " telephone-event/8000\r\n";
      continue;
    }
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
  if (telephone_event) {
    out += "a=fmtp:";  // DTMF events 0 to 15 (RFC 4733)
    AppendNumber(out, Audio.TelephoneEvent);
    out += " 0-15\r\n";
  }
  for (const std::string& crypto : Audio.Crypto) {
    out += "a=crypto:";
    AppendValue(out, crypto);
    out += "\r\n";
  }
  if (Audio.RtcpMux) out += "a=rtcp-mux\r\n";
  switch (Audio.Dir) {
    case Audio::Direction::SendOnly:
      out += "a=sendonly";
      break;
    case Audio::Direction::RecvOnly:
      out += "a=recvonly";
      break;
    case Audio::Direction::Inactive:
      out += "a=inactive";
      break;
    case Audio::Direction::SendRecv:
      if (Audio.SendOnly) {
        out += "a=sendonly";
      } else if (Audio.SendReceive) {
        out += "a=sendrecv";
      }
      break;
  }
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

std::string NewSessionId() {
  // SplitMix64 over one atomic counter, seeded once from the entropy device
  // and the clock: each call takes its own counter value through a
  // bijective mix, so no two calls of a run give the same id, and two runs
  // (or two phones) start far apart.
  static std::atomic<uint64_t> state{[] {
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // No entropy device: the clock alone still differs per run.
    }
    return seed;
  }()};
  constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ull;
  uint64_t z = state.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  // The top 62 bits; distinct mixes may share them, which 2^62 makes moot.
  const uint64_t id = z >> 2;
  return std::to_string(id == 0 ? 1 : id);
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
