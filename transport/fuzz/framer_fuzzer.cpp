// A stream cut into reads of any sizes must frame without fault: every
// message taken off it starts with a SIP start line and is no longer than
// the limits allow, and what the framer keeps stays within them too. The
// first byte of the input sets the read size, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using k2v::transport::Framer;
  if (size == 0) return 0;
  const size_t step = data[0] % 64 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  // Small limits, so that short inputs reach them.
  const Framer::Limits limits{.max_header_bytes = 256, .max_body_bytes = 128};
  Framer framer(limits);
  std::string message, error;
  while (!stream.empty()) {
    const size_t n = std::min(step, stream.size());
    framer.Append(stream.substr(0, n));
    stream.remove_prefix(n);
    for (;;) {
      const Framer::Unit unit = framer.Next(&message, &error);
      if (unit == Framer::Unit::kError) {
        if (error.empty()) std::abort();
        return 0;
      }
      if (unit == Framer::Unit::kNone) break;
      if (unit != Framer::Unit::kMessage) continue;
      if (message.size() > limits.max_header_bytes + limits.max_body_bytes) std::abort();
      const size_t line_end = message.find("\r\n");
      if (line_end == std::string::npos) std::abort();
      const std::string_view line(message.data(), line_end);
      if (!line.starts_with("SIP/2.0 ") && !line.ends_with(" SIP/2.0")) std::abort();
    }
    // What waits for more is one unfinished message and one read at most.
    if (framer.Buffered() > limits.max_header_bytes + limits.max_body_bytes + step) std::abort();
  }
  return 0;
}
