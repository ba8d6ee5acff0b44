// Differential target: every hand-written scanner must agree with RE2 running
// the pattern it replaces, byte for byte and position for position.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "network_packet/sip/fuzz/sip_reference.h"
#include "network_packet/sip/sip_patterns.h"
#include "network_packet/sip/sip_scan.h"

namespace sip = k2v::network_packet::sip;
namespace ref = k2v::network_packet::sip::reference;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "scanner %s disagrees with its pattern\n", what);
  std::abort();
}

void CheckFinds(std::string_view s) {
  const sip::SipPatterns& p = sip::Patterns();
  struct Case {
    const char* name;
    std::optional<std::string_view> (*scanner)(std::string_view);
    const RE2& pattern;
  };
  const Case cases[] = {
      {"Urn", sip::scan::Urn, p.urn_regexp},
      {"PeerName", sip::scan::PeerName, p.peer_name_regexp},
      {"PeerDisplayName", sip::scan::PeerDisplayName, p.peer_display_name_regexp},
      {"PeerAddress", sip::scan::PeerAddress, p.peer_address_regexp},
      {"PeerAddressNoname", sip::scan::PeerAddressNoname, p.peer_address_noname_regexp},
      {"PeerTag", sip::scan::PeerTag, p.peer_tag_regexp},
      {"ReceivedTag", sip::scan::ReceivedTag, p.received_tag_regexp},
      {"RportTag", sip::scan::RportTag, p.rport_tag_regexp},
      {"InfoTag", sip::scan::InfoTag, p.info_tag_regexp},
  };
  for (const Case& c : cases) {
    if (!ref::SameFind(c.scanner(s), ref::FindGroup1(c.pattern, s))) Fail(c.name);
  }
}

void CheckSplits(std::string_view s) {
  const sip::scan::StartLineParts got = sip::scan::SplitStartLine(s);
  const sip::scan::StartLineParts want = ref::SplitStartLine(s);
  if (got.count != want.count) Fail("SplitStartLine");
  for (size_t i = 0; i < got.count; ++i) {
    if (!ref::SameView(got.part[i], want.part[i])) Fail("SplitStartLine");
  }
  const auto header = sip::scan::SplitHeaderLine(s);
  const auto header_ref = ref::SplitHeaderLine(s);
  if (header.has_value() != header_ref.has_value()) Fail("SplitHeaderLine");
  if (header &&
      (!ref::SameView(header->name, header_ref->name) || !ref::SameView(header->value, header_ref->value))) {
    Fail("SplitHeaderLine");
  }
}

void CheckDigest(std::string_view s) {
  sip::scan::DigestParam got[12];
  const size_t count = sip::scan::DigestParams(s, got, 12);
  const auto want = ref::DigestParams(s, 12);
  if (count != want.size()) Fail("DigestParams");
  for (size_t i = 0; i < count; ++i) {
    if (!ref::SameView(got[i].name, want[i].name) || !ref::SameView(got[i].value, want[i].value)) {
      Fail("DigestParams");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckFinds(input);
  CheckSplits(input);
  CheckDigest(input);
  return 0;
}
