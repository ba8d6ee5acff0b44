// Cuts a byte stream (TCP or TLS) into whole SIP messages by their
// Content-Length (RFC 3261 section 18.3), and recognises the CRLF keep-alive
// of RFC 5626 section 4.4.1 between them.
//
// Pure logic: no socket, clock or log. The connection that owns a framer
// feeds it what it reads and takes out what is complete; an error ends the
// connection, since nothing after a framing fault can be trusted to start a
// message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace k2v::transport {

class Framer {
 public:
  struct Limits {
    // Start line and header fields with the blank line after them.
    size_t max_header_bytes = 16 * 1024;
    // The Content-Length a message may announce.
    size_t max_body_bytes = 64 * 1024;
  };

  enum class Unit {
    kNone,     // nothing whole yet
    kMessage,  // a SIP message: start line, header, body
    kPing,     // CRLFCRLF: the far side asks for a pong
    kPong,     // a single CRLF: the answer to our ping
    kError,    // the stream breaks the framing; close it
  };

  Framer() = default;
  explicit Framer(Limits limits) : limits_(limits) {}

  // Adds bytes read from the stream.
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // Takes the next whole unit off the front of the stream. A message comes
  // in `*message`; a fault's reason in `*error`. After kError the framer is
  // of no further use.
  Unit Next(std::string* message, std::string* error);
  // Whether part of a message is waiting for the rest (a lone CRLF that may
  // become a ping is not a message).
  bool Partial() const;
  size_t Buffered() const { return buffer_.size(); }

 private:
  Limits limits_;
  std::string buffer_;
  // Where the search for the blank line goes on: bytes before it were
  // looked at already, so a header that trickles in is not scanned anew
  // for every byte.
  size_t scanned_ = 0;
  // The length of the message whose header is complete (header and body),
  // 0 while its header is still coming.
  size_t message_length_ = 0;
};

}  // namespace k2v::transport
