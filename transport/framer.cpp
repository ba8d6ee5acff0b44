#include "transport/framer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace k2v::transport {

namespace {

bool EqualsLower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A request line ends in "SIP/2.0", a status line starts with it.
bool IsStartLine(std::string_view line) {
  return line.starts_with("SIP/2.0 ") || (line.ends_with(" SIP/2.0") && line.find(' ') != 0);
}

// The body length the header announces; false when a Content-Length is
// not a number or two of them disagree. A message without one has no body:
// RFC 3261 makes it mandatory on streams, but a peer that leaves it off a
// bodiless message still frames correctly.
bool BodyLength(std::string_view header, size_t* length, std::string* error) {
  bool seen = false;
  size_t value = 0;
  size_t start = header.find("\r\n");
  while (start != std::string_view::npos && start + 2 < header.size()) {
    start += 2;
    const size_t end = header.find("\r\n", start);
    std::string_view line = header.substr(start, end == std::string_view::npos ? end : end - start);
    start = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    if (!EqualsLower(name, "content-length") && !EqualsLower(name, "l")) continue;
    const std::string_view text = Trim(line.substr(colon + 1));
    size_t number = 0;
    auto [end_of_number, code] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || code != std::errc() || end_of_number != text.data() + text.size()) {
      *error = "Content-Length not a number";
      return false;
    }
    if (seen && number != value) {
      *error = "two different Content-Length values";
      return false;
    }
    seen = true;
    value = number;
  }
  *length = value;
  return true;
}

}  // namespace

Framer::Unit Framer::Next(std::string* message, std::string* error) {
  if (message_length_ == 0) {
    // Keep-alives live between messages only (RFC 5626 4.4.1); any other
    // CRLF there is ignored, as RFC 3261 7.5 asks.
    if (buffer_.starts_with("\r\n\r\n")) {
      buffer_.erase(0, 4);
      scanned_ = 0;
      return Unit::kPing;
    }
    if (buffer_.size() > 2 && buffer_.starts_with("\r\n")) {
      buffer_.erase(0, 2);
      scanned_ = 0;
      return Unit::kPong;
    }
    if (buffer_ == "\r\n" || buffer_.empty()) return Unit::kNone;  // a pong, or half a ping
    const size_t line_end = buffer_.find("\r\n");
    if (line_end != std::string::npos && !IsStartLine(std::string_view(buffer_).substr(0, line_end))) {
      *error = "not a SIP start line";
      return Unit::kError;
    }
    const size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    const size_t blank = buffer_.find("\r\n\r\n", from);
    // Only the header is text for sure: a body, or the next message after
    // it, may hold any byte. What was scanned before was looked at already.
    const std::string_view unseen = std::string_view(buffer_).substr(
        from, blank == std::string::npos ? std::string_view::npos : blank - from);
    if (unseen.find('\0') != std::string_view::npos) {
      *error = "NUL byte in the header";
      return Unit::kError;
    }
    if (blank == std::string::npos) {
      scanned_ = buffer_.size();
      if (buffer_.size() > limits_.max_header_bytes) {
        *error = "header over " + std::to_string(limits_.max_header_bytes) + " bytes";
        return Unit::kError;
      }
      return Unit::kNone;
    }
    const size_t header_length = blank + 4;
    if (header_length > limits_.max_header_bytes) {
      *error = "header over " + std::to_string(limits_.max_header_bytes) + " bytes";
      return Unit::kError;
    }
    size_t body = 0;
    if (!BodyLength(std::string_view(buffer_).substr(0, blank), &body, error)) return Unit::kError;
    if (body > limits_.max_body_bytes) {
      *error = "Content-Length " + std::to_string(body) + " over " + std::to_string(limits_.max_body_bytes) +
               " bytes";
      return Unit::kError;
    }
    message_length_ = header_length + body;
  }
  if (buffer_.size() < message_length_) return Unit::kNone;
  message->assign(buffer_, 0, message_length_);
  buffer_.erase(0, message_length_);
  message_length_ = 0;
  scanned_ = 0;
  return Unit::kMessage;
}

bool Framer::Partial() const { return message_length_ != 0 || (!buffer_.empty() && buffer_ != "\r\n"); }

}  // namespace k2v::transport
