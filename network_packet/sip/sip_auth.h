// MD5 digest computation for SIP Digest access authentication (RFC 2617).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace k2v::network_packet::sip {

// 32 lower-case hex digits of the MD5 of `data`; empty only if the crypto
// library offers no MD5 at all (a FIPS-only build).
std::string MD5Hex(std::string_view data);

// The RFC 2617 request-digest. With an empty qop it is
// H(HA1:nonce:HA2); otherwise H(HA1:nonce:nc:cnonce:qop:HA2) with nc written
// as eight decimal digits. HA1 = H(username:realm:password),
// HA2 = H(method:uri).
std::string DigestResponse(std::string_view username, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce, uint32_t nc,
                           std::string_view cnonce, std::string_view qop);

}  // namespace k2v::network_packet::sip
