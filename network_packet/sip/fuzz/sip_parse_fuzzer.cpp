// Parses arbitrary bytes as a SIP message, writes the packet back and checks
// the written message's framing: every header line ends in CR LF with no bare
// CR or LF inside, the header block has no empty line, writing twice gives
// the same text, and parsing the output finds the same Vias, route set,
// session timer and body. The URI and peer readers run over every value
// that carries one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_packet/sip/sip_packet.h"

namespace sip = k2v::network_packet::sip;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "marshalled message: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  sip::SIPPacket packet(0x0a000001, 5060, 0x0a000002, 5060);
  packet.Parse(input);
  (void)packet.String();
  (void)packet.IsSdp();
  (void)sip::HasOptionTag(packet.Supported, "timer");
  for (const std::string* value : {&packet.From, &packet.To, &packet.Contact}) {
    (void)sip::ExtractURI(*value);
    (void)sip::ExtractPeer(*value);
    (void)sip::ExtractTag(*value);
  }
  for (const std::string& route : packet.Routes) (void)sip::ExtractURI(route);

  const std::string wire = packet.Marshall();
  if (packet.Marshall() != wire) Fail("second Marshall differs");

  const std::string_view payload = packet.Payload;
  const bool framed = payload.substr(0, 2) == "\r\n";
  const size_t tail = payload.size() + 2 + (payload.empty() || framed ? 0 : 2);
  if (wire.size() < tail) Fail("shorter than its body");
  const std::string_view head = std::string_view(wire).substr(0, wire.size() - tail);
  if (head.size() < 2 || head.substr(head.size() - 2) != "\r\n") Fail("header block does not end in CR LF");
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) Fail("bare CR in headers");
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) Fail("bare LF in headers");
  }
  if (head.find("\r\n\r\n") != std::string_view::npos) Fail("empty line inside the header block");
  const std::string body = (payload.empty() || framed ? "" : "\r\n") + std::string(payload) + "\r\n";
  if (std::string_view(wire).substr(head.size()) != body) Fail("body not written as given");

  sip::SIPPacket again;
  again.Parse(wire);
  if (again.Vias.size() != packet.Vias.size()) Fail("Via count changed");
  if (again.Payload != wire.substr(head.size() + 2)) Fail("body boundary moved");
  // Requests write the route set as Route lines, which are not read back.
  if (packet.Response && again.Routes.size() != packet.Routes.size()) Fail("Record-Route count changed");
  if (again.SessionExpires != packet.SessionExpires || again.MinSE != packet.MinSE) Fail("timers changed");
  if (packet.SessionExpires != 0 && again.SessionRefresher != packet.SessionRefresher)
    Fail("refresher changed");
  return 0;
}
