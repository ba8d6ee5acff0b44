// Text on its way out to the bus. A D-Bus string must be valid UTF-8 without
// NUL, or the library refuses to send the whole message: one display name
// from the network that is not would lose the signal or reply it is in.
// Every signal and method reply passes through here, so the text in it may
// come from anywhere.
#pragma once

#include <sdbus-c++/Types.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace k2v::sip_server {

// `text` with every ill-formed part replaced by U+FFFD, one for each
// maximal subpart (the Unicode standard's recommended practice, so a
// truncated sequence costs one replacement, a stray byte one each). NUL,
// valid UTF-8 but not allowed in a bus string, is replaced too. Valid text
// comes back unchanged.
std::string ValidUtf8(std::string_view text);

// Makes every string in `value` (a number, a string, or vectors, tuples and
// structs of them) valid bus text in place. Declared first, defined below:
// the templates find each other whatever the nesting.
inline void MakeBusText(std::string& text);
template <typename T>
requires std::is_arithmetic_v<T>
void MakeBusText(T& value);
template <typename T>
void MakeBusText(std::vector<T>& values);
template <typename... T>
void MakeBusText(std::tuple<T...>& values);
template <typename... T>
void MakeBusText(sdbus::Struct<T...>& values);

inline void MakeBusText(std::string& text) { text = ValidUtf8(text); }

template <typename T>
requires std::is_arithmetic_v<T>
void MakeBusText(T&) {}

template <typename T>
void MakeBusText(std::vector<T>& values) {
  for (auto& value : values) MakeBusText(value);
}

template <typename... T>
void MakeBusText(std::tuple<T...>& values) {
  std::apply([](auto&... fields) { (MakeBusText(fields), ...); }, values);
}

template <typename... T>
void MakeBusText(sdbus::Struct<T...>& values) {
  MakeBusText(static_cast<std::tuple<T...>&>(values));
}

// A copy of `value` made valid bus text.
template <typename T>
T BusText(T value) {
  MakeBusText(value);
  return value;
}

}  // namespace k2v::sip_server
