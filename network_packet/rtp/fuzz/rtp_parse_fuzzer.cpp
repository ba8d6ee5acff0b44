// Any datagram must parse without reading outside it; a parsed packet must
// marshal back into the same header fields and payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "network_packet/rtp/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using k2v::network_packet::rtp::RTPPacket;
  const std::span<const uint8_t> datagram(data, size);
  RTPPacket packet = RTPPacket::New(0x0A000001, 5004, 0xC0A80114, 12000);
  const bool parsed = packet.Parse(datagram);
  if (packet.Buffer.data() != datagram.data() || packet.Buffer.size() != size) std::abort();
  if (!parsed) {
    if (size >= 12 && size >= 12 + 4 * size_t{static_cast<uint8_t>(data[0] & 0x0F)}) std::abort();
    if (packet.Version != 0 || packet.CC != 0 || packet.Marker || !packet.Payload.empty()) std::abort();
    return 0;
  }

  // Touch every field and every payload byte.
  volatile unsigned sink = packet.Version + packet.CC + packet.PayloadType + packet.SequenceNumber +
                           packet.Timestamp + packet.SourceIdentifier;
  for (const uint8_t b : packet.Payload) sink = sink + b;
  (void)sink;
  (void)packet.String();

  const size_t header = 12 + 4 * size_t{packet.CC};
  if (packet.Version > 3 || packet.CC > 15 || packet.PayloadType > 127) std::abort();
  if (packet.Payload.data() != data + header || packet.Payload.size() != size - header) std::abort();

  const std::vector<uint8_t> wire = packet.Marshal();
  if (wire.size() != size) std::abort();
  if (wire[0] != (data[0] & 0xCF) || wire[1] != data[1]) std::abort();
  if (packet.Marker != ((data[1] & 0x80) != 0)) std::abort();
  for (size_t i = 2; i < 12; ++i) {
    if (wire[i] != data[i]) std::abort();
  }
  for (size_t i = 12; i < header; ++i) {
    if (wire[i] != 0) std::abort();
  }
  for (size_t i = header; i < size; ++i) {
    if (wire[i] != data[i]) std::abort();
  }

  // A copy keeps referring to the datagram; a tone lives in the packet itself.
  RTPPacket copy = packet;
  if (copy.Payload.data() != packet.Payload.data()) std::abort();
  copy.PacketTone(data[0], (data[1] & 1) != 0, packet.SequenceNumber);
  const RTPPacket tone = copy;
  if (tone.Payload.size() != 4 || tone.Payload.data() == copy.Payload.data() || tone.Payload[0] != data[0]) {
    std::abort();
  }
  return 0;
}
