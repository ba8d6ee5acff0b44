/*
 * Turns message fragments into text and sends finished lines to a file descriptor. The AppendText
 * overloads each append one value's plain form to a caller's string; AppendEscaped then makes
 * control bytes visible, and AppendDump splits a whole message into marked lines, masking keys
 * before escaping. Write puts the level name in front, ensures a final newline and passes the line
 * to the shared LineWriter. Nothing here takes a lock, so prefix and level names must be settled
 * before threads share a logger.
 */
#include "xlog/xlog.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace k2v::xlog {

void AppendText(std::string& out, std::string_view text) { out.append(text); }

void AppendText(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void AppendText(std::string& out, long long value) {
  // 24 bytes hold the longest value, "-9223372036854775808" (20 characters), so the result needs
  // no error check. to_chars adds no terminating zero, hence the append up to result.ptr.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendText(std::string& out, unsigned long long value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendText(std::string& out, double value) {
  char buffer[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 0.1 stays "0.1".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendText(std::string& out, const std::error_code& error) {
  // A zero code means success and reads "<nil>" rather than the category's success message.
  if (!error) return AppendText(out, nullptr);
  out.append(error.message());
}

void AppendText(std::string& out, const std::exception& error) { out.append(error.what()); }

void AppendText(std::string& out, const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  out.append(text);
  out.push_back(':');
  // The port is stored in network byte order. The cast selects one overload; a bare 16-bit value
  // would be ambiguous between the numeric ones.
  AppendText(out, static_cast<unsigned long long>(ntohs(address.sin_port)));
}

void AppendText(std::string& out, std::nullptr_t) { out.append("<nil>"); }

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20` test
    // below; unsigned keeps it intact.
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\\': {
        // Doubled only where a reader could take it for the start of an
        // escape: before r, n, t or x, before anything written as an escape
        // itself, and at the end (the next fragment follows).
        bool ambiguous = i + 1 == text.size();
        if (!ambiguous) {
          const auto next = static_cast<unsigned char>(text[i + 1]);
          // So "\dir" keeps one backslash, while a backslash followed by a literal n becomes "\\n"
          // and stays distinct from an escaped newline.
          ambiguous = next < 0x20 || next == 0x7f || next == '\\' || next == 'r' || next == 'n' ||
                      next == 't' || next == 'x';
        }
        out.append(ambiguous ? "\\\\" : "\\");
        continue;
      }
      default:
        break;
    }
    // For example 0x1b gives "\x1b", high nibble first.
    if (byte < 0x20 || byte == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
}

namespace {

constexpr std::string_view kInlineKey = "inline:";

// The line with the key of every "inline:" parameter (SDES, RFC 4568:
// "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<key>|2^31") replaced by "…".
// A session key in a log would let anyone who reads it decrypt the call.
std::string MaskedKeys(std::string_view line) {
  std::string out;
  size_t at = 0;
  for (size_t found; (found = line.find(kInlineKey, at)) != std::string_view::npos;) {
    const size_t key = found + kInlineKey.size();
    out.append(line.substr(at, key - at));
    out.append("\xE2\x80\xA6");
    // The key runs to the first delimiter or the line's end. For "inline:abc|2^31", key is 7 and
    // at becomes 10, so "|2^31" is kept.
    at = line.find_first_of("|; \t\r", key);
    if (at == std::string_view::npos) at = line.size();
  }
  out.append(line.substr(at));
  return out;
}

}  // namespace

void AppendDump(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    // With no newline left, end is npos and substr takes the whole rest.
    std::string_view line = bytes.substr(0, end);
    bool bare_lf = false;
    if (end == std::string_view::npos) {
      bytes = {};
    } else {
      bytes.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      } else {
        bare_lf = true;
      }
    }
    out.push_back('\n');
    out.append(kDumpMarker);
    if (line.find(kInlineKey) != std::string_view::npos) {
      // Masking comes first because it looks for raw tab and CR as delimiters, which escaping
      // would turn into printable text.
      AppendEscaped(out, MaskedKeys(line));
    } else {
      AppendEscaped(out, line);
    }
    if (bare_lf) out.append("\\n");
  }
}

void FdLineWriter::WriteLine(std::string_view line) {
  // One write per line keeps lines of concurrent threads whole; a short write
  // (pipe full, signal) is finished rather than dropped.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are retried; any other error silently
      // drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Xlog::Xlog() : Xlog(std::make_shared<FdLineWriter>(STDERR_FILENO)) {}

Xlog::Xlog(std::shared_ptr<LineWriter> writer)
    : log_levels{{FATAL, "FATAL"}, {ERROR, "ERROR"}, {WARN, "WARN"},
                 {INFO, "INFO"},   {DEBUG, "DEBUG"}, {TRACE, "TRACE"}},
      log_e(std::move(writer)) {}

void Xlog::SetPrefix(std::string_view format, int number) {
  std::string number_text = std::to_string(number);
  std::string prefix(format);
  // Only the first "%d" is replaced; a format without one is used unchanged.
  if (auto at = prefix.find("%d"); at != std::string::npos) prefix.replace(at, 2, number_text);
  Prefix = std::move(prefix);
}

void Xlog::Write(uint8_t level, std::string text) const {
  auto name = log_levels.find(level);
  std::string line;
  // Eight covers the longest level name (5), the space and the newline.
  line.reserve(text.size() + 8);
  if (name != log_levels.end()) line.append(name->second);
  line.push_back(' ');
  line.append(text);
  // The space pushed above guarantees back() has a character, even with an unknown level and empty
  // text.
  if (line.back() != '\n') line.push_back('\n');
  log_e->WriteLine(line);
}

}  // namespace k2v::xlog
