#include "rtp_server/sdes.h"

#include <string.h>
#include <sys/random.h>

#include <cerrno>

namespace k2v::rtp_server {

namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kInline = "inline:";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool AllDigits(std::string_view text, size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where the key of an "inline:" parameter starting at `at` ends: at '|', at
// the ';' of a next key, or at white space or the line's end.
size_t KeyEnd(std::string_view text, size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '|' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    ++at;
  }
  return at;
}

}  // namespace

const char* MediaEncryptionName(MediaEncryption mode) {
  switch (mode) {
    case MediaEncryption::kOffered:
      return "offered";
    case MediaEncryption::kRequired:
      return "required";
    case MediaEncryption::kOff:
      break;
  }
  return "off";
}

std::optional<MediaEncryption> MediaEncryptionByName(std::string_view name) {
  if (name == "off") return MediaEncryption::kOff;
  if (name == "offered") return MediaEncryption::kOffered;
  if (name == "required") return MediaEncryption::kRequired;
  return std::nullopt;
}

const char* SrtpSuiteName(SrtpSuite suite) {
  switch (suite) {
    case SrtpSuite::kAesCm128HmacSha1_80:
      return "AES_CM_128_HMAC_SHA1_80";
    case SrtpSuite::kAesCm128HmacSha1_32:
      return "AES_CM_128_HMAC_SHA1_32";
    case SrtpSuite::kNone:
      break;
  }
  return "";
}

SrtpKey& SrtpKey::operator=(const SrtpKey& other) {
  if (this != &other) bytes = other.bytes;
  return *this;
}

SrtpKey::~SrtpKey() { explicit_bzero(bytes.data(), bytes.size()); }

bool SrtpKey::operator==(const SrtpKey& other) const {
  uint8_t difference = 0;
  for (size_t i = 0; i < bytes.size(); ++i) difference |= bytes[i] ^ other.bytes[i];
  return difference == 0;
}

bool SrtpKey::Fresh(SrtpKey& key) {
  size_t filled = 0;
  while (filled < key.bytes.size()) {
    const ssize_t got = ::getrandom(key.bytes.data() + filled, key.bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      explicit_bzero(key.bytes.data(), key.bytes.size());
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

bool DecodeBase64(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 4 != 0 || text.size() / 4 * 3 < out.size() || text.size() / 4 * 3 > out.size() + 2) {
    return false;
  }
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  if (text.size() / 4 * 3 - padding != out.size()) return false;
  size_t written = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int value;
      if (c == '=' && i + 4 == text.size() && j >= 4 - padding) {
        value = 0;
      } else {
        value = Base64Value(c);
        if (value < 0) return false;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    for (int shift = 16; shift >= 0 && written < out.size(); shift -= 8) {
      out[written++] = static_cast<uint8_t>(group >> shift);
    }
    group = 0;
  }
  return true;
}

std::string EncodeBase64(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t left = data.size() - i;
    uint32_t group = uint32_t{data[i]} << 16;
    if (left > 1) group |= uint32_t{data[i + 1]} << 8;
    if (left > 2) group |= data[i + 2];
    out.push_back(kBase64[group >> 18 & 63]);
    out.push_back(kBase64[group >> 12 & 63]);
    out.push_back(left > 1 ? kBase64[group >> 6 & 63] : '=');
    out.push_back(left > 2 ? kBase64[group & 63] : '=');
  }
  return out;
}

std::optional<SdesCrypto> ParseCrypto(std::string_view value) {
  if (value.size() > kMaxCryptoLength) return std::nullopt;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // <tag> 1*WSP <suite> 1*WSP <key-params> [1*WSP <session-params>]
  const size_t tag_end = value.find(' ');
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = value.substr(0, tag_end);
  if (!AllDigits(tag, 9)) return std::nullopt;
  std::string_view rest = value.substr(tag_end);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t suite_end = rest.find(' ');
  if (suite_end == std::string_view::npos) return std::nullopt;
  const std::string_view suite_name = rest.substr(0, suite_end);
  rest.remove_prefix(suite_end);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Session parameters (UNENCRYPTED_SRTP, KDR=, ...) change what the key
  // means; one we do not act on would leave the two sides apart.
  if (rest.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  // One key only: several (';') would need MKIs to tell apart.
  if (!rest.starts_with(kInline) || rest.find(';') != std::string_view::npos) return std::nullopt;
  rest.remove_prefix(kInline.size());

  SdesCrypto crypto;
  if (suite_name == SrtpSuiteName(SrtpSuite::kAesCm128HmacSha1_80)) {
    crypto.suite = SrtpSuite::kAesCm128HmacSha1_80;
  } else if (suite_name == SrtpSuiteName(SrtpSuite::kAesCm128HmacSha1_32)) {
    crypto.suite = SrtpSuite::kAesCm128HmacSha1_32;
  } else {
    return std::nullopt;
  }
  const size_t key_end = rest.find('|');
  if (!DecodeBase64(rest.substr(0, key_end), crypto.key.bytes)) return std::nullopt;
  if (key_end != std::string_view::npos) {
    std::string_view extra = rest.substr(key_end + 1);
    // An MKI (n:len) would prefix every packet with an index we do not
    // write or read.
    if (extra.find(':') != std::string_view::npos || extra.find('|') != std::string_view::npos) {
      return std::nullopt;
    }
    // The lifetime: decimal or 2^n. A call never comes near 2^31 packets,
    // and libsrtp refuses to go past the suite's own limit anyway.
    if (extra.starts_with("2^")) extra.remove_prefix(2);
    if (!AllDigits(extra, 20)) return std::nullopt;
  }
  uint32_t number = 0;
  for (char c : tag) number = number * 10 + static_cast<uint32_t>(c - '0');
  crypto.tag = number;
  return crypto;
}

std::string MarshalCrypto(const SdesCrypto& crypto) {
  std::string out = std::to_string(crypto.tag);
  out += ' ';
  out += SrtpSuiteName(crypto.suite);
  out += ' ';
  out += kInline;
  out += EncodeBase64(crypto.key.bytes);
  return out;
}

std::optional<SdesCrypto> FirstUsableCrypto(const std::vector<std::string>& values) {
  size_t seen = 0;
  for (const std::string& value : values) {
    if (++seen > kMaxCryptoLines) break;
    if (auto crypto = ParseCrypto(value)) return crypto;
  }
  return std::nullopt;
}

void ScrubKeys(std::string& text) {
  size_t at = 0;
  while ((at = text.find(kInline, at)) != std::string::npos) {
    at += kInline.size();
    const size_t end = KeyEnd(text, at);
    explicit_bzero(text.data() + at, end - at);
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(end),
              '*');
    at = end;
  }
}

}  // namespace k2v::rtp_server
