#include "network_packet/sip/sip_auth.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/sip_scan.h"
#include "network_packet/sip/sip_text.h"

namespace k2v::network_packet::sip {
namespace {

using std::string_view;

// Fetched once: an implicit fetch on every digest would take a lock and a
// provider lookup each time.
const EVP_MD* Md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One reusable context per thread.
EVP_MD_CTX* Context() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  return context.get();
}

// The parts of one digest input joined by colons.
template <typename... Parts>
std::string HashJoined(const Parts&... parts) {
  const EVP_MD* md = Md5();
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return hex;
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

}  // namespace

std::string MD5Hex(string_view data) { return HashJoined(data); }

std::string DigestResponse(string_view username, string_view realm, string_view password, string_view method,
                           string_view uri, string_view nonce, uint32_t nc, string_view cnonce,
                           string_view qop) {
  const std::string ha1 = HashJoined(username, realm, password);
  const std::string ha2 = HashJoined(method, uri);
  if (qop.empty()) return HashJoined(ha1, nonce, ha2);
  char count[16];
  auto [end, ec] = std::to_chars(count, count + sizeof count, nc);
  (void)ec;
  std::string padded(end - count < 8 ? static_cast<size_t>(8 - (end - count)) : 0, '0');
  padded.append(count, end);
  return HashJoined(ha1, nonce, padded, cnonce, qop, ha2);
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

std::string SIPPacket::CreateAuthResponse(string_view nonce, string_view password) {
  if (AuthQOP.empty()) {
    return DigestResponse(AuthUsername, AuthRealm, password, RequestMethod, AuthURI, nonce, 0, {}, {});
  }
  AuthCNonce.assign(nonce);
  AuthNC = 1;
  return DigestResponse(AuthUsername, AuthRealm, password, RequestMethod, AuthURI, nonce, AuthNC, AuthCNonce,
                        AuthQOP);
}

}  // namespace k2v::network_packet::sip
