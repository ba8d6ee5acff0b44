// Small byte-string helpers shared by the codec's source files.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace k2v::network_packet::sip::text {

// A decimal number made only of digits that fits in T; anything else
// (empty, a sign, a space, a value above T's range) reads as 0.
template <typename T>
T ReadDecimal(std::string_view s) {
  if (s.empty()) return 0;
  T value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Compares s, lower-cased, with a lower-case literal.
constexpr bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (AsciiLower(s[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace k2v::network_packet::sip::text
