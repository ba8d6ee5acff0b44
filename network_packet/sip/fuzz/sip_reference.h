// Reference behaviour of the hand-written scanners: RE2 running the original
// patterns, plus the split-with-limit algorithm the parser is built around
// (leftmost matches in order; the last part is the unsplit rest). Shared by
// the differential fuzz target and the unit tests.
#pragma once

#include <openssl/evp.h>
#include <re2/re2.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network_packet/sip/sip_patterns.h"
#include "network_packet/sip/sip_scan.h"

namespace k2v::network_packet::sip::reference {

inline re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Group 1 of the first match, as a view into s.
inline std::optional<std::string_view> FindGroup1(const RE2& pattern, std::string_view s) {
  re2::StringPiece match[2];
  if (!pattern.Match(Piece(s), 0, s.size(), RE2::UNANCHORED, match, 2)) return std::nullopt;
  if (match[1].data() == nullptr) return std::string_view{};
  return std::string_view(match[1].data(), match[1].size());
}

// All non-overlapping matches, at most `limit` (empty matches next to the
// previous match are skipped, as a find-all does).
inline std::vector<std::vector<re2::StringPiece>> FindAll(const RE2& pattern, std::string_view s,
                                                          size_t limit) {
  std::vector<std::vector<re2::StringPiece>> all;
  const int groups = 1 + pattern.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(groups);
  size_t pos = 0;
  size_t previous_end = static_cast<size_t>(-1);
  while (all.size() < limit && pos <= s.size()) {
    if (!pattern.Match(Piece(s), pos, s.size(), RE2::UNANCHORED, match.data(), groups)) break;
    const size_t begin = static_cast<size_t>(match[0].data() - s.data());
    const size_t end = begin + match[0].size();
    bool accept = true;
    if (end == pos) {
      if (begin == previous_end) accept = false;
      pos = end + 1;
    } else {
      pos = end;
    }
    previous_end = end;
    if (accept) all.push_back(match);
  }
  return all;
}

// Split with a limit of n parts.
inline std::vector<std::string_view> Split(const RE2& pattern, std::string_view s, size_t n) {
  if (s.empty()) return {s};
  const auto matches = FindAll(pattern, s, n);
  std::vector<std::string_view> parts;
  size_t begin = 0;
  size_t end = 0;
  for (const auto& match : matches) {
    if (parts.size() == n - 1) break;
    end = static_cast<size_t>(match[0].data() - s.data());
    const size_t match_end = end + match[0].size();
    if (match_end != 0) parts.push_back(s.substr(begin, end - begin));
    begin = match_end;
  }
  if (end != s.size()) parts.push_back(s.substr(begin));
  return parts;
}

inline scan::StartLineParts SplitStartLine(std::string_view line) {
  scan::StartLineParts out;
  for (std::string_view part : Split(Patterns().packet_type_regexp, line, 3)) out.part[out.count++] = part;
  return out;
}

inline std::optional<scan::HeaderLineParts> SplitHeaderLine(std::string_view line) {
  const auto parts = Split(Patterns().header_regexp, line, 2);
  if (parts.size() < 2) return std::nullopt;
  return scan::HeaderLineParts{parts[0], parts[1]};
}

inline std::vector<scan::DigestParam> DigestParams(std::string_view s, size_t limit) {
  std::vector<scan::DigestParam> out;
  for (const auto& match : FindAll(Patterns().digest_param_regexp, s, limit)) {
    const re2::StringPiece& value = match[2].data() != nullptr ? match[2] : match[3];
    out.push_back(
        {std::string_view(match[1].data(), match[1].size()),
         value.data() == nullptr ? std::string_view{} : std::string_view(value.data(), value.size())});
  }
  return out;
}

// Same bytes at the same place in s (an empty view compares by content only).
inline bool SameView(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || a.data() == b.data();
}

inline bool SameFind(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameView(*a, *b);
}

// The digest of RFC 7616 section 3.4.1 written out plainly, one whole string
// hashed at a time through OpenSSL's one-shot call: `digest` is OpenSSL's
// name ("MD5", "SHA256", "SHA512-256"), `session` the -sess form.
inline std::string Hash(const char* digest, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), out, &length, EVP_get_digestbyname(digest), nullptr) != 1)
    return {};
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

inline std::string DigestResponse(const char* digest, bool session, const std::string& user,
                                  const std::string& realm, const std::string& password,
                                  const std::string& method, const std::string& uri, const std::string& nonce,
                                  unsigned nc, const std::string& cnonce, const std::string& qop) {
  std::string a1 = Hash(digest, user + ":" + realm + ":" + password);
  if (session) a1 = Hash(digest, a1 + ":" + nonce + ":" + cnonce);
  const std::string a2 = Hash(digest, method + ":" + uri);
  if (qop.empty()) return Hash(digest, a1 + ":" + nonce + ":" + a2);
  char count[16];
  std::snprintf(count, sizeof count, "%08x", nc);
  return Hash(digest, a1 + ":" + nonce + ":" + count + ":" + cnonce + ":" + qop + ":" + a2);
}

}  // namespace k2v::network_packet::sip::reference
