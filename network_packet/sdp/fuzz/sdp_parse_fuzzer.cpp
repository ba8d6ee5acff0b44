// Any byte string must parse without fault, and the parsed description must
// encode into a body whose only line breaks are the ones the encoder writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_packet/sdp/sdp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using k2v::network_packet::sdp::SDPPacket;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SDPPacket packet = SDPPacket::New();
  packet.Parse(text);
  const std::string body = packet.Marshall();
  (void)packet.String();

  // Every CR or LF of the body belongs to a CR LF pair the encoder wrote.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && (i + 1 >= body.size() || body[i + 1] != '\n')) std::abort();
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) std::abort();
  }
  // Whatever came in, an audio line is always written and reads back.
  SDPPacket again = SDPPacket::New();
  again.Parse(body);
  if (again.Audio.Port != packet.Audio.Port) std::abort();
  // One m= line carries at most 124 payload types.
  if (packet.Audio.Protocol == "RTP/AVP" && packet.Audio.PayloadTypes.size() <= 124 &&
      again.Audio.PayloadTypes != packet.Audio.PayloadTypes) {
    std::abort();
  }
  return 0;
}
