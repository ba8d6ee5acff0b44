#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>

#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/sip_patterns.h"

namespace k2v::network_packet::sip {
namespace {

using std::string_view;

uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t RandomSeed() {
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= reinterpret_cast<uintptr_t>(&seed);
  try {
    std::random_device device;
    seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy device: the clock and the stack address still differ per run.
  }
  return Mix(seed);
}

// SplitMix64 over one atomic counter: lock-free, safe from any thread, and
// since each call takes a distinct counter value through a bijective mix,
// two calls never return the same number.
uint64_t NextRandom() {
  static std::atomic<uint64_t> state{RandomSeed()};
  constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ull;
  return Mix(state.fetch_add(kGamma, std::memory_order_relaxed) + kGamma);
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

// Appends a value that goes inside one header line. A CR or LF in it would
// end the line early and let the rest pass as a header (or body) of its own,
// so each is sent as a space; every other byte goes as it is.
void AppendValue(std::string& out, string_view value) {
  for (;;) {
    size_t i = 0;
    while (i < value.size() && value[i] != '\r' && value[i] != '\n') ++i;
    out.append(value.data(), i);
    if (i == value.size()) return;
    out.push_back(' ');
    value.remove_prefix(i + 1);
  }
}

void AppendHeader(std::string& out, string_view name, string_view value) {
  out.append(name);
  AppendValue(out, value);
  out.append("\r\n");
}

// Copies `value` with every match of `pattern` replaced by `replacement`,
// taken literally.
std::string ReplaceAll(string_view value, const RE2& pattern, string_view replacement) {
  std::string out;
  const re2::StringPiece text(value.data(), value.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= value.size() && pattern.Match(text, pos, value.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t begin = static_cast<size_t>(match.data() - value.data());
    out.append(value.substr(pos, begin - pos));
    out.append(replacement);
    pos = begin + match.size();
    if (match.empty()) {  // cannot happen with the Via patterns, but never loop
      if (pos < value.size()) out.push_back(value[pos]);
      ++pos;
    }
  }
  if (pos < value.size()) out.append(value.substr(pos));
  return out;
}

// The methods the agent answers; offered in Allow unless the caller set its own.
constexpr string_view kDefaultAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, INFO, NOTIFY";

bool WithoutAllowAndContact(uint16_t type) {
  return type == kRequestAck || type == kRequestCancel || type == kRequestBye;
}

constexpr bool IsViaBlank(char c) { return c == ' ' || c == '\t'; }

string_view TrimVia(string_view s) {
  while (!s.empty() && IsViaBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsViaBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameLower(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The host of a Via's sent-by ("10.0.0.2" of "SIP/2.0/UDP 10.0.0.2:5060").
string_view SentByHost(string_view protocol_and_sent_by) {
  string_view rest = TrimVia(protocol_and_sent_by);
  const size_t blank = rest.find_last_of(" \t");
  if (blank != string_view::npos) rest.remove_prefix(blank + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::string AnsweredVia(string_view via, uint32_t source_address, uint16_t source_port) {
  const std::string source = AddressToString(source_address);
  std::string out;
  out.reserve(via.size() + 40);
  bool rport = false;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t semicolon = via.find(';', start);
    const string_view segment =
        via.substr(start, semicolon == string_view::npos ? string_view::npos : semicolon - start);
    if (first) {
      out.append(segment);
      first = false;
    } else {
      const size_t equals = segment.find('=');
      const string_view name = TrimVia(segment.substr(0, equals));
      const string_view value =
          equals == string_view::npos ? string_view{} : TrimVia(segment.substr(equals + 1));
      if (SameLower(name, "received")) {
        // Ours is added below: only the receiving side knows the source.
      } else if (SameLower(name, "rport")) {
        rport = true;
        out.push_back(';');
        if (value.empty()) {
          out.append("rport=");
          AppendNumber(out, source_port);
        } else {
          out.append(segment);
        }
      } else {
        out.push_back(';');
        out.append(segment);
      }
    }
    if (semicolon == string_view::npos) break;
    start = semicolon + 1;
  }
  // With rport the sender asks for both (RFC 3581 section 4); without it the
  // address is added only where it is not the one the sender named.
  if (rport || SentByHost(via.substr(0, via.find(';'))) != source) {
    out.append(";received=");
    out.append(source);
  }
  return out;
}

std::string NewTag() {
  const uint64_t value = NextRandom() + 65535u;  // wraps modulo 2^64
  char buffer[17];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  return std::string(buffer, end);
}

SIPPacket NewRequest(uint16_t type, string_view source_address, uint16_t source_port,
                     string_view destination_address, uint16_t destination_port) {
  SIPPacket packet(StringToAddress(source_address), source_port, StringToAddress(destination_address),
                   destination_port);
  packet.RequestMethod = RequestTypeS(type);
  packet.ContactPeerAddress.assign(source_address);
  packet.ContactPort = source_port;
  packet.FromPeerAddress.assign(source_address);
  packet.FromPeerTag = NewTag();
  packet.ToPeerAddress.assign(destination_address);
  packet.UserAgent = "k2v";
  packet.CallId = NewTag();
  packet.CallId.push_back('@');
  packet.CallId.append(source_address);
  packet.Branch = "z9hG4bK-" + NewTag();

  std::string via = "SIP/2.0/UDP ";
  via.append(source_address);
  via.push_back(':');
  AppendNumber(via, source_port);
  via.append(";branch=");
  via.append(packet.Branch);
  packet.Vias.push_back(std::move(via));
  return packet;
}

void SIPPacket::CreateResponse(const SIPPacket& request) {
  PacketType = 100;
  FromPeer = request.FromPeer;
  FromPeerDisplayName = request.FromPeerDisplayName;
  FromPeerAddress = request.FromPeerAddress;
  FromPeerTag = request.FromPeerTag;
  ToPeer = request.ToPeer;
  ToPeerDisplayName = request.ToPeerDisplayName;
  ToPeerAddress = request.ToPeerAddress;
  ToPeerTag = request.ToPeerTag.empty() ? NewTag() : request.ToPeerTag;
  // From and To go back as they came (RFC 3261 8.2.6.2): display name, URI
  // parameters and all; Marshall adds our tag to a To without one.
  From = request.From;
  To = request.To;
  CallId = request.CallId;
  Cseq = request.Cseq;
  Vias = request.Vias;
  // The answer goes to where the request came from, and the top Via says so.
  if (!Vias.empty() && request.SourceAddress != 0) {
    Vias.front() = AnsweredVia(Vias.front(), request.SourceAddress, request.SourcePort);
  }
  Routes = request.Routes;
  Transport = request.Transport;
  Connection = request.Connection;
}

void SIPPacket::CreateRequest(const SIPPacket& source) {
  FromPeer = source.FromPeer;
  FromPeerDisplayName = source.FromPeerDisplayName;
  FromPeerAddress = source.FromPeerAddress;
  ToPeer = source.ToPeer;
  ToPeerDisplayName = source.ToPeerDisplayName;
  ToPeerAddress = source.ToPeerAddress;
  CallId = source.CallId;
  Event = source.Event;
  Routes = source.Routes;
  CseqSequence = source.CseqSequence;
  Vias = CleanupRequestVia(source.Vias);
}

std::vector<std::string> SIPPacket::CleanupRequestVia(const std::vector<std::string>& vias) const {
  const SipPatterns& patterns = Patterns();
  const std::string branch = "branch=" + Branch;
  std::vector<std::string> result;
  result.reserve(vias.size());
  for (const std::string& via : vias) {
    result.push_back(
        ReplaceAll(ReplaceAll(via, patterns.via_branch_regexp, branch), patterns.via_received_regexp, ""));
  }
  return result;
}

std::string SIPPacket::BuildURI(string_view peer, string_view address, string_view tag) const {
  std::string uri = "<sip:";
  if (!peer.empty()) {
    uri.append(peer);
    uri.push_back('@');
  }
  uri.append(address);
  uri.append(";transport=");
  uri.append(Transport);
  uri.push_back('>');
  if (!tag.empty()) {
    uri.append(";tag=");
    uri.append(tag);
  }
  return uri;
}

std::string SIPPacket::Marshall() {
  // Completion: the defaults go back into the packet, so a packet kept after
  // sending shows what went on the wire.
  if (PacketType == 0 && !RequestMethod.empty()) PacketType = RequestType(RequestMethod);
  if (PacketType >= 2 && PacketType <= 999) Response = true;
  if (Response) {
    if (ResponseCode == 0) ResponseCode = PacketType;
    if (ResponseText.empty()) ResponseText = RequestTypeS(PacketType);
  } else {
    if (RequestMethod.empty()) RequestMethod = RequestTypeS(PacketType);
    if (RequestURI.empty()) {
      RequestURI = "sip:";
      if (!ToPeer.empty()) {
        RequestURI.append(ToPeer);
        RequestURI.push_back('@');
      }
      RequestURI.append(ToPeerAddress);
      RequestURI.append(";transport=");
      RequestURI.append(Transport);
    }
    if (AuthURI.empty()) AuthURI = RequestURI;
    if (CallId.empty()) CallId = NewTag() + "@" + FromPeerAddress;
  }

  std::string out;
  out.reserve(640 + Payload.size());

  if (Response) {
    AppendValue(out, RequestVersion);
    out.push_back(' ');
    AppendNumber(out, ResponseCode);
    out.push_back(' ');
    AppendValue(out, ResponseText);
  } else {
    AppendValue(out, RequestMethod);
    out.push_back(' ');
    AppendValue(out, RequestURI);
    out.push_back(' ');
    AppendValue(out, RequestVersion);
  }
  out.append("\r\n");

  for (const std::string& via : Vias) AppendHeader(out, "Via: ", via);
  const string_view route_name = Response ? "Record-Route: " : "Route: ";
  for (const std::string& route : Routes) AppendHeader(out, route_name, route);

  if (!From.empty()) {
    AppendHeader(out, "From: ", From);
  } else if (!FromPeer.empty() || !FromPeerAddress.empty()) {
    AppendHeader(out, "From: ", BuildURI(FromPeer, FromPeerAddress, FromPeerTag));
  }
  if (Response && !To.empty() && !ToPeerTag.empty() && ExtractTag(To).empty()) {
    To.append(";tag=");
    To.append(ToPeerTag);
  }
  if (!To.empty()) {
    AppendHeader(out, "To: ", To);
  } else if (!ToPeer.empty() || !ToPeerAddress.empty()) {
    AppendHeader(out, "To: ", BuildURI(ToPeer, ToPeerAddress, ToPeerTag));
  }
  AppendHeader(out, "Call-ID: ", CallId);

  if (CseqMethod.empty()) CseqMethod = RequestMethod;
  if (CseqSequence != 0 && Cseq.empty()) {
    AppendNumber(Cseq, CseqSequence);
    Cseq.push_back(' ');
    Cseq.append(CseqMethod);
  }
  AppendHeader(out, "CSeq: ", Cseq);

  if (!Server.empty()) AppendHeader(out, "Server: ", Server);
  const bool plain = !WithoutAllowAndContact(PacketType);
  if (plain) {
    if (Allow.empty()) Allow = kDefaultAllow;
    AppendHeader(out, "Allow: ", Allow);
  }

  if (ContactPort == 0) ContactPort = SourcePort;
  if (ContactPeerAddress.empty()) ContactPeerAddress = AddressToString(SourceAddress);
  if (Contact.empty() && !ContactPeer.empty()) {
    Contact = "<sip:" + ContactPeer + "@" + ContactPeerAddress;
    if (ContactPort != 0) {
      Contact.push_back(':');
      AppendNumber(Contact, ContactPort);
    }
    Contact.push_back('>');
  }
  if (plain && !Contact.empty()) AppendHeader(out, "Contact: ", Contact);

  // Extensions and session timers, each only when set, so messages that do
  // not use them read as they always did.
  if (!Require.empty()) AppendHeader(out, "Require: ", Require);
  if (!Supported.empty()) AppendHeader(out, "Supported: ", Supported);
  if (!Unsupported.empty()) AppendHeader(out, "Unsupported: ", Unsupported);
  if (SessionExpires != 0) {
    out.append("Session-Expires: ");
    AppendNumber(out, SessionExpires);
    if (!SessionRefresher.empty()) {
      out.append(";refresher=");
      AppendValue(out, SessionRefresher);
    }
    out.append("\r\n");
  }
  if (MinSE != 0) {
    out.append("Min-SE: ");
    AppendNumber(out, MinSE);
    out.append("\r\n");
  }

  if (AuthAlgorithm.empty()) AuthAlgorithm = "MD5";
  if (!Response && !AuthNonce.empty() && !AuthResponse.empty()) {
    if (AuthProxy) out.append("Proxy-");
    out.append("Authorization: Digest username=\"");
    AppendValue(out, AuthUsername);
    out.append("\",realm=\"");
    AppendValue(out, AuthRealm);
    out.append("\",nonce=\"");
    AppendValue(out, AuthNonce);
    out.append("\",uri=\"");
    AppendValue(out, AuthURI);
    out.append("\",response=\"");
    AppendValue(out, AuthResponse);
    out.append("\",algorithm=");
    AppendValue(out, AuthAlgorithm);
    if (AuthNC != 0) {
      out.append(",qop=\"");
      AppendValue(out, AuthQOP);
      out.append("\",cnonce=\"");
      AppendValue(out, AuthCNonce);
      out.append("\",nc=");
      char nc[16];
      auto [end, ec] = std::to_chars(nc, nc + sizeof nc, AuthNC);
      (void)ec;
      out.append(end - nc < 8 ? static_cast<size_t>(8 - (end - nc)) : 0, '0');
      out.append(nc, end);
    } else if (!AuthCNonce.empty()) {
      // A -sess algorithm hashes the client nonce into HA1 even without a
      // qop: the server needs it to check the response.
      out.append(",cnonce=\"");
      AppendValue(out, AuthCNonce);
      out.push_back('"');
    }
    // The server's opaque comes back unchanged, qop or not (RFC 2617
    // 3.2.2, RFC 7616 3.4): a server that sent one checks it.
    if (!AuthOpaque.empty()) {
      out.append(",opaque=\"");
      AppendValue(out, AuthOpaque);
      out.push_back('"');
    }
    out.append("\r\n");
  }

  if (Expires != 0 || ExpiresPresent) {
    out.append("Expires: ");
    AppendNumber(out, Expires);
    out.append("\r\n");
  }
  if (MaxForwards != 0) {
    out.append("Max-Forwards: ");
    AppendNumber(out, MaxForwards);
    out.append("\r\n");
  }
  if (!UserAgent.empty()) AppendHeader(out, "User-Agent: ", UserAgent);
  if (!Event.empty()) AppendHeader(out, "Event: ", Event);
  if (!SubscriptionState.empty()) AppendHeader(out, "Subscription-State: ", SubscriptionState);
  if (RetryAfterSeconds != 0) {
    out.append("Retry-After: ");
    AppendNumber(out, RetryAfterSeconds);
    if (!RetryAfterComment.empty()) {
      out.append(" (");
      AppendValue(out, RetryAfterComment);
      out.push_back(')');
    } else if (RetryAfterDuration != 0) {
      out.append(";duration=");
      AppendNumber(out, RetryAfterDuration);
    }
    out.append("\r\n");
  }
  if (!Payload.empty() && !ContentType.empty()) AppendHeader(out, "Content-Type: ", ContentType);
  out.append("Content-Length: ");
  AppendNumber(out, Payload.size());
  out.append("\r\n");

  // Bodies come with their own leading CR LF, which is the empty line that
  // ends the header block. One without it would run into the headers, so the
  // empty line is supplied; Content-Length counts the body as given either way.
  if (!Payload.empty() && string_view(Payload).substr(0, 2) != "\r\n") out.append("\r\n");
  out.append(Payload);
  out.append("\r\n");
  return out;
}

}  // namespace k2v::network_packet::sip
