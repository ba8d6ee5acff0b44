// Any byte string must parse without fault, and the parsed description must
// encode into a body whose only line breaks are the ones the encoder writes.
// Taken as an offer, it must also give an answer with one m= line per
// stream read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_packet/sdp/sdp_packet.h"

namespace {

// Every CR or LF of the body belongs to a CR LF pair the encoder wrote.
void CheckLineBreaks(const std::string& body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && (i + 1 >= body.size() || body[i + 1] != '\n')) std::abort();
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using k2v::network_packet::sdp::SDPPacket;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SDPPacket packet = SDPPacket::New();
  packet.Parse(text);
  const std::string body = packet.Marshall();
  (void)packet.String();

  CheckLineBreaks(body);
  // Whatever came in, an audio line is always written and reads back.
  SDPPacket again = SDPPacket::New();
  again.Parse(body);
  if (again.Audio.Port != packet.Audio.Port) std::abort();
  // One m= line carries at most 124 payload types.
  if (packet.Audio.Protocol == "RTP/AVP" && packet.Audio.PayloadTypes.size() <= 124 &&
      again.Audio.PayloadTypes != packet.Audio.PayloadTypes) {
    std::abort();
  }
  if (packet.Medias.size() > 16) std::abort();
  if (packet.Audio.Present && packet.Audio.MediaIndex >= packet.Medias.size()) std::abort();

  SDPPacket answer = SDPPacket::New();
  answer.Defaults();
  answer.MirrorStreams(packet);
  const std::string answer_body = answer.Marshall();
  CheckLineBreaks(answer_body);
  SDPPacket answer_again = SDPPacket::New();
  answer_again.Parse(answer_body);
  if (!packet.Medias.empty() && answer_again.Medias.size() != packet.Medias.size()) std::abort();
  return 0;
}
