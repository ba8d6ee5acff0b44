// Any datagram must parse or be refused without reading outside it; what
// parses must build again into a compound that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "network_packet/rtp/rtcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace k2v::network_packet::rtp;
  const std::span<const uint8_t> datagram(data, size);
  (void)IsRtcp(datagram);
  RtcpCompound parsed;
  if (!ParseRtcpCompound(datagram, parsed)) {
    if (!parsed.reports.empty() || !parsed.cnames.empty() || !parsed.byes.empty()) std::abort();
    return 0;
  }
  if (parsed.reports.empty()) std::abort();  // a compound begins with a report
  std::vector<uint8_t> wire;
  for (const RtcpReport& report : parsed.reports) {
    if (report.blocks.size() > 31) std::abort();
    AppendRtcpReport(wire, report);
  }
  for (const auto& [ssrc, cname] : parsed.cnames) {
    if (cname.size() > 255) std::abort();
    AppendRtcpCname(wire, ssrc, cname);
  }
  for (uint32_t ssrc : parsed.byes) AppendRtcpBye(wire, ssrc);
  RtcpCompound again;
  if (!ParseRtcpCompound(wire, again)) std::abort();
  if (again.reports != parsed.reports || again.cnames != parsed.cnames || again.byes != parsed.byes)
    std::abort();
  return 0;
}
