// Digest computation for SIP Digest access authentication: MD5 (RFC 2617)
// and the SHA-2 algorithms SIP added (RFC 7616, RFC 8760), with their -sess
// forms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace k2v::network_packet::sip {

// One digest challenge: the parameters of one WWW-Authenticate or
// Proxy-Authenticate line. Empty strings are absent parameters.
struct DigestChallenge {
  bool Proxy = false;  // came in Proxy-Authenticate
  std::string Algorithm;
  std::string Realm;
  std::string Nonce;
  std::string QOP;  // the qop chosen from the offered list ("auth" when offered)
  std::string Opaque;
};

// The hash functions of the algorithms this agent computes, weakest first:
// the order is the one in which a stronger challenge is preferred.
enum class DigestHash : uint8_t { kUnknown = 0, kMD5, kSHA256, kSHA512_256 };

// A challenge's algorithm parameter read: its hash and whether it is a
// -sess form. Names are compared without regard to case; an empty name is
// MD5 (the default of RFC 2617 and RFC 3261). Any other name ("AKAv1-MD5",
// "SHA-1", garbage) is kUnknown.
struct DigestAlgorithm {
  DigestHash hash = DigestHash::kUnknown;
  bool session = false;
};
DigestAlgorithm ReadDigestAlgorithm(std::string_view name);

// Lower-case hex digits of the hash of `data`; empty for kUnknown, or when
// the crypto library offers no such digest (MD5 in a FIPS-only build).
std::string DigestHex(DigestHash hash, std::string_view data);

// 32 lower-case hex digits of the MD5 of `data`; see DigestHex.
std::string MD5Hex(std::string_view data);

// The RFC 2617 / RFC 7616 request-digest in the hash of `algorithm`. With an
// empty qop it is H(HA1:nonce:HA2); otherwise H(HA1:nonce:nc:cnonce:qop:HA2)
// with nc written as eight digits. HA1 = H(username:realm:password), for a
// -sess algorithm H(H(username:realm:password):nonce:cnonce);
// HA2 = H(method:uri). Empty for an unknown algorithm.
std::string DigestResponse(DigestAlgorithm algorithm, std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, uint32_t nc, std::string_view cnonce,
                           std::string_view qop);

// The same in plain MD5.
std::string DigestResponse(std::string_view username, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce, uint32_t nc,
                           std::string_view cnonce, std::string_view qop);

// A client nonce: 16 bytes of the system's random source as 32 lower-case
// hex digits. The client picks it (RFC 7616 section 3.4) so that the server
// does not choose all of the hashed text; empty only when the random source
// fails.
std::string NewCNonce();

// Whether this agent can answer `challenge` correctly: it has a nonce, an
// algorithm of DigestHash, and no qop or one offering "auth" (an "auth-int"
// response would need the hash of the body).
bool IsAnswerable(const DigestChallenge& challenge);

// The challenge to answer out of those of one response, given in the order
// their header lines came: the strongest answerable one, the topmost of
// equals (RFC 8760 section 2.4), so a weaker one is never taken once a
// stronger was offered; `usable` may refuse some more (a foreign realm).
// When none is answerable: the first with a nonce that `usable` takes, so
// that its refusal can be told. nullptr when there is neither.
const DigestChallenge* StrongestChallenge(const std::vector<DigestChallenge>& challenges,
                                          const std::function<bool(const DigestChallenge&)>& usable = {});

}  // namespace k2v::network_packet::sip
