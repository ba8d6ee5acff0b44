// SDES keys (RFC 4568): the a=crypto attributes that carry a call's SRTP
// master keys inside its session descriptions, and the per-account choice of
// whether media is encrypted.
//
// Everything here reads text that comes from the network, so it is strict:
// one attribute is at most kMaxCryptoLength bytes, the key is exactly 30
// bytes of base64 (16 key and 14 salt), a tag has at most 9 digits, and an
// attribute with anything this phone does not do (another suite, an MKI,
// several keys, session parameters) is not an error but simply not usable.
//
// Key material never leaves memory: SrtpKey wipes itself when it goes, and
// ScrubKeys wipes the keys of a message text before it is thrown away (the
// logger masks them in every dump of its own, xlog::Dump).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k2v::rtp_server {

// Whether an account's calls are encrypted.
//   kOff: plain RTP/AVP offers, an RTP/SAVP offer is refused (488);
//   kOffered: RTP/AVP offers with a=crypto; the far side decides;
//   kRequired: RTP/SAVP offers; a call that cannot be encrypted fails.
enum class MediaEncryption : uint8_t { kOff = 0, kOffered = 1, kRequired = 2 };
// "off", "offered", "required".
const char* MediaEncryptionName(MediaEncryption mode);
std::optional<MediaEncryption> MediaEncryptionByName(std::string_view name);

enum class SrtpSuite : uint8_t { kNone = 0, kAesCm128HmacSha1_80 = 1, kAesCm128HmacSha1_32 = 2 };
// "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32", "" for kNone.
const char* SrtpSuiteName(SrtpSuite suite);
// The suites we offer, in our order of preference.
inline constexpr std::array<SrtpSuite, 2> kOfferedSuites{SrtpSuite::kAesCm128HmacSha1_80,
                                                         SrtpSuite::kAesCm128HmacSha1_32};

// 16 bytes of master key followed by 14 of master salt.
inline constexpr size_t kSrtpKeySaltSize = 30;
// The longest a=crypto value we read; a real one is about 70 bytes.
inline constexpr size_t kMaxCryptoLength = 256;
// The most a=crypto lines of one stream we look at.
inline constexpr size_t kMaxCryptoLines = 16;

// One master key with its salt. Wiped when destroyed or overwritten.
struct SrtpKey {
  std::array<uint8_t, kSrtpKeySaltSize> bytes{};

  SrtpKey() = default;
  SrtpKey(const SrtpKey& other) = default;
  SrtpKey& operator=(const SrtpKey& other);
  ~SrtpKey();
  // Compares without an early exit, so a time difference tells nothing.
  bool operator==(const SrtpKey& other) const;
  // A fresh key from the kernel's random source; false when it gave none.
  static bool Fresh(SrtpKey& key);
};

// One a=crypto attribute: "<tag> <suite> inline:<base64 key||salt>[|lifetime]".
struct SdesCrypto {
  uint32_t tag = 0;
  SrtpSuite suite = SrtpSuite::kNone;
  SrtpKey key;
};

// Reads the value of one a=crypto attribute (the text after "a=crypto:").
// Empty when it is malformed or asks for what we do not do: an unknown
// suite, a key that is not 30 bytes of base64, an MKI, more than one key,
// any session parameter, a lifetime that is not a number or 2^n.
std::optional<SdesCrypto> ParseCrypto(std::string_view value);
// The attribute value for `crypto` (no lifetime, no MKI).
std::string MarshalCrypto(const SdesCrypto& crypto);

// The first attribute of `values` (in their order) that ParseCrypto accepts.
std::optional<SdesCrypto> FirstUsableCrypto(const std::vector<std::string>& values);

// Overwrites the keys of every "inline:" parameter of `text` in place, for
// a copy of a message that is about to be dropped.
void ScrubKeys(std::string& text);

// Strict base64 (RFC 4648, with padding, no white space) of exactly
// `out.size()` bytes, decoded straight into `out` so that no copy of a key
// is left behind; false on any other character or length.
bool DecodeBase64(std::string_view text, std::span<uint8_t> out);
std::string EncodeBase64(std::span<const uint8_t> data);

}  // namespace k2v::rtp_server
