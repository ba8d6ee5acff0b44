#include "sip_server/bus_text.h"

namespace k2v::sip_server {

std::string ValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead == 0) {
        out += kReplacement;
      } else {
        out += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    // The well-formed sequences (Unicode table 3-7): the second byte's range
    // depends on the lead and rules out overlong forms, surrogates and
    // anything above U+10FFFF; the bytes after it are 80..BF.
    size_t trail = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
    } else if (lead == 0xE0) {
      trail = 2;
      low = 0xA0;
    } else if (lead == 0xED) {
      trail = 2;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      trail = 2;
    } else if (lead == 0xF0) {
      trail = 3;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      trail = 3;
    } else if (lead == 0xF4) {
      trail = 3;
      high = 0x8F;
    } else {
      // 80..C1 and F5..FF never start a character.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t next = i + 1;
    size_t taken = 0;
    while (taken < trail && next < text.size()) {
      const auto byte = static_cast<unsigned char>(text[next]);
      if (byte < (taken == 0 ? low : 0x80) || byte > (taken == 0 ? high : 0xBF)) break;
      ++taken;
      ++next;
    }
    if (taken == trail) {
      out.append(text.substr(i, trail + 1));
    } else {
      // The part read so far is one maximal subpart; the byte that broke it
      // off is read again as the start of what follows.
      out += kReplacement;
    }
    i = next;
  }
  return out;
}

}  // namespace k2v::sip_server
