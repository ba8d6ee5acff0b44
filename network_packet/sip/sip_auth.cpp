#include "network_packet/sip/sip_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <memory>

#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/sip_scan.h"
#include "network_packet/sip/sip_text.h"

namespace k2v::network_packet::sip {
namespace {

using std::string_view;

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* bytes, size_t length) {
  std::string hex(2 * length, '0');
  for (size_t i = 0; i < length; ++i) {
    hex[2 * i] = kHex[bytes[i] >> 4];
    hex[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return hex;
}

// Fetched once: an implicit fetch on every digest would take a lock and a
// provider lookup each time. nullptr when the provider lacks one.
const EVP_MD* Md(DigestHash hash) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* const sha512_256 = EVP_MD_fetch(nullptr, "SHA2-512/256", nullptr);
  switch (hash) {
    case DigestHash::kMD5:
      return md5;
    case DigestHash::kSHA256:
      return sha256;
    case DigestHash::kSHA512_256:
      return sha512_256;
    case DigestHash::kUnknown:
      break;
  }
  return nullptr;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One reusable context per thread.
EVP_MD_CTX* Context() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  return context.get();
}

// The parts of one digest input joined by colons, hashed.
template <typename... Parts>
std::string HashJoined(DigestHash hash, const Parts&... parts) {
  const EVP_MD* md = Md(hash);
  EVP_MD_CTX* context = Context();
  if (md == nullptr || context == nullptr || EVP_DigestInit_ex2(context, md, nullptr) != 1) return {};
  bool ok = true;
  bool first = true;
  auto feed = [&](string_view part) {
    if (!first) ok = ok && EVP_DigestUpdate(context, ":", 1) == 1;
    first = false;
    ok = ok && EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  };
  (feed(string_view(parts)), ...);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context, digest, &length) != 1) return {};
  return Hex(digest, length);
}

// A qop list offers choices; "auth" is the one this client computes, so it
// is taken whenever offered, otherwise the first entry is echoed.
string_view ChooseQop(string_view list) {
  string_view first;
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && (list[pos] == ',' || scan::IsSpace(list[pos]))) ++pos;
    size_t end = pos;
    while (end < list.size() && list[end] != ',' && !scan::IsSpace(list[end])) ++end;
    const string_view token = list.substr(pos, end - pos);
    if (token == "auth") return token;
    if (first.empty()) first = token;
    pos = end;
  }
  return first;
}

// The auth-scheme in front of a challenge's parameters: its first token,
// empty when the line starts with a parameter straight away.
string_view Scheme(string_view value) {
  size_t pos = 0;
  while (pos < value.size() && scan::IsSpace(value[pos])) ++pos;
  size_t end = pos;
  while (end < value.size() && !scan::IsSpace(value[end]) && value[end] != '=' && value[end] != ',') ++end;
  if (end < value.size() && value[end] == '=') return {};
  return value.substr(pos, end - pos);
}

}  // namespace

DigestAlgorithm ReadDigestAlgorithm(string_view name) {
  DigestAlgorithm algorithm;
  constexpr string_view kSess = "-sess";
  if (name.size() > kSess.size() && text::EqualsLower(name.substr(name.size() - kSess.size()), kSess)) {
    algorithm.session = true;
    name.remove_suffix(kSess.size());
  }
  if (name.empty() && !algorithm.session) {
    algorithm.hash = DigestHash::kMD5;
  } else if (text::EqualsLower(name, "md5")) {
    algorithm.hash = DigestHash::kMD5;
  } else if (text::EqualsLower(name, "sha-256")) {
    algorithm.hash = DigestHash::kSHA256;
  } else if (text::EqualsLower(name, "sha-512-256")) {
    algorithm.hash = DigestHash::kSHA512_256;
  } else {
    algorithm = {};
  }
  return algorithm;
}

std::string DigestHex(DigestHash hash, string_view data) { return HashJoined(hash, data); }

std::string MD5Hex(string_view data) { return HashJoined(DigestHash::kMD5, data); }

std::string DigestResponse(DigestAlgorithm algorithm, string_view username, string_view realm,
                           string_view password, string_view method, string_view uri, string_view nonce,
                           uint32_t nc, string_view cnonce, string_view qop) {
  const DigestHash hash = algorithm.hash;
  if (Md(hash) == nullptr) return {};
  std::string ha1 = HashJoined(hash, username, realm, password);
  if (algorithm.session) ha1 = HashJoined(hash, ha1, nonce, cnonce);
  const std::string ha2 = HashJoined(hash, method, uri);
  if (qop.empty()) return HashJoined(hash, ha1, nonce, ha2);
  char count[16];
  auto [end, ec] = std::to_chars(count, count + sizeof count, nc);
  (void)ec;
  std::string padded(end - count < 8 ? static_cast<size_t>(8 - (end - count)) : 0, '0');
  padded.append(count, end);
  return HashJoined(hash, ha1, nonce, padded, cnonce, qop, ha2);
}

std::string DigestResponse(string_view username, string_view realm, string_view password, string_view method,
                           string_view uri, string_view nonce, uint32_t nc, string_view cnonce,
                           string_view qop) {
  return DigestResponse(DigestAlgorithm{DigestHash::kMD5, false}, username, realm, password, method, uri,
                        nonce, nc, cnonce, qop);
}

std::string NewCNonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return Hex(bytes, sizeof bytes);
}

bool IsAnswerable(const DigestChallenge& challenge) {
  return !challenge.Nonce.empty() && Md(ReadDigestAlgorithm(challenge.Algorithm).hash) != nullptr &&
         (challenge.QOP.empty() || challenge.QOP == "auth");
}

const DigestChallenge* StrongestChallenge(const std::vector<DigestChallenge>& challenges,
                                          const std::function<bool(const DigestChallenge&)>& usable) {
  const DigestChallenge* best = nullptr;
  const DigestChallenge* refusable = nullptr;
  for (const DigestChallenge& challenge : challenges) {
    if (challenge.Nonce.empty() || (usable && !usable(challenge))) continue;
    if (!IsAnswerable(challenge)) {
      if (refusable == nullptr) refusable = &challenge;
      continue;
    }
    if (best == nullptr ||
        ReadDigestAlgorithm(challenge.Algorithm).hash > ReadDigestAlgorithm(best->Algorithm).hash) {
      best = &challenge;
    }
  }
  return best != nullptr ? best : refusable;
}

void SIPPacket::parse_authorization(string_view value) {
  scan::DigestParam params[12];
  const size_t count = scan::DigestParams(value, params, 12);
  for (size_t i = 0; i < count; ++i) {
    const string_view name = params[i].name;
    const string_view param = params[i].value;
    if (name == "nc") {
      AuthNC = text::ReadDecimal<uint32_t>(param);
    } else if (name == "qop") {
      AuthQOP.assign(ChooseQop(param));
    } else if (name == "uri") {
      AuthURI.assign(param);
    } else if (name == "nonce") {
      AuthNonce.assign(param);
    } else if (name == "realm") {
      AuthRealm.assign(param);
    } else if (name == "cnonce") {
      AuthCNonce.assign(param);
    } else if (name == "opaque") {
      AuthOpaque.assign(param);
    } else if (name == "response") {
      AuthResponse.assign(param);
    } else if (name == "username") {
      AuthUsername.assign(param);
    } else if (name == "algorithm") {
      AuthAlgorithm.assign(param);
    }
  }
}

namespace {

// Enough for every algorithm offered in both header kinds; more lines are
// only a peer padding its challenge.
constexpr size_t kMaxChallenges = 8;

DigestChallenge ReadChallenge(string_view value, bool proxy) {
  DigestChallenge challenge;
  challenge.Proxy = proxy;
  scan::DigestParam params[12];
  const size_t count = scan::DigestParams(value, params, 12);
  for (size_t i = 0; i < count; ++i) {
    const string_view name = params[i].name;
    const string_view param = params[i].value;
    if (name == "qop") {
      challenge.QOP.assign(ChooseQop(param));
    } else if (name == "nonce") {
      challenge.Nonce.assign(param);
    } else if (name == "realm") {
      challenge.Realm.assign(param);
    } else if (name == "opaque") {
      challenge.Opaque.assign(param);
    } else if (name == "algorithm") {
      challenge.Algorithm.assign(param);
    }
  }
  return challenge;
}

void AddChallenge(SIPPacket& packet, string_view value, bool proxy) {
  const string_view scheme = Scheme(value);
  // A Basic or Bearer challenge is not one to answer with a digest; a line
  // without a scheme is read as the digest it most likely is.
  if (!scheme.empty() && !text::EqualsLower(scheme, "digest")) return;
  if (packet.AuthChallenges.size() >= kMaxChallenges) return;
  packet.AuthChallenges.push_back(ReadChallenge(value, proxy));
  const DigestChallenge* chosen = StrongestChallenge(packet.AuthChallenges);
  if (chosen == nullptr) chosen = &packet.AuthChallenges.back();
  packet.AuthProxy = chosen->Proxy;
  packet.AuthAlgorithm = chosen->Algorithm;
  packet.AuthRealm = chosen->Realm;
  packet.AuthNonce = chosen->Nonce;
  packet.AuthQOP = chosen->QOP;
  packet.AuthOpaque = chosen->Opaque;
}

}  // namespace

void SIPPacket::parse_www_authenticate(string_view value) { AddChallenge(*this, value, false); }

void SIPPacket::parse_authorization_proxy(string_view value) { AddChallenge(*this, value, true); }

std::string SIPPacket::CreateAuthResponse(string_view nonce, string_view password) {
  const DigestChallenge challenge{AuthProxy,          AuthAlgorithm, AuthRealm,
                                  std::string(nonce), AuthQOP,       AuthOpaque};
  if (!IsAnswerable(challenge)) return {};
  const DigestAlgorithm algorithm = ReadDigestAlgorithm(AuthAlgorithm);
  std::string cnonce;
  if (!AuthQOP.empty() || algorithm.session) {
    cnonce = NewCNonce();
    if (cnonce.empty()) return {};
  }
  const uint32_t nc = AuthQOP.empty() ? 0 : 1;
  std::string response = DigestResponse(algorithm, AuthUsername, AuthRealm, password, RequestMethod, AuthURI,
                                        nonce, nc, cnonce, AuthQOP);
  if (response.empty()) return {};
  AuthCNonce = std::move(cnonce);
  AuthNC = nc;
  return response;
}

}  // namespace k2v::network_packet::sip
