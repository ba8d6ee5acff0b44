// Hand-written matchers for the fixed header patterns of the SIP parser.
//
// Each function behaves exactly like the regular expression named in its
// comment run leftmost-first over bytes (see sip_patterns.h), returning
// capture group 1 of the first match, or nullopt when there is none. They
// exist because a parse runs a dozen of these per message and a plain scan is
// several times faster than a regex engine; sip_scan_fuzzer checks each one
// against RE2 on the same inputs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace k2v::network_packet::sip::scan {

// <([^>]+)>
std::optional<std::string_view> Urn(std::string_view s);
// sip\:(.+)\@
std::optional<std::string_view> PeerName(std::string_view s);
// ^"{0,1}([^<>"]+)"{0,1} *<
std::optional<std::string_view> PeerDisplayName(std::string_view s);
// \@([^;<> ]+).*
std::optional<std::string_view> PeerAddress(std::string_view s);
// sip\:([^;<> ]+).*
std::optional<std::string_view> PeerAddressNoname(std::string_view s);
// tag=([^;<> ]+).*
std::optional<std::string_view> PeerTag(std::string_view s);
// (?:received)={0,1}([^;<> ]*)
std::optional<std::string_view> ReceivedTag(std::string_view s);
// (?:rport)={0,1}([^;<> ]*)
std::optional<std::string_view> RportTag(std::string_view s);
// info=([^;<> ]+).*
std::optional<std::string_view> InfoTag(std::string_view s);

// Up to three parts of a start line split at runs of white space (\s+); the
// third part is the rest of the line. A leading run yields an empty first
// part.
struct StartLineParts {
  std::string_view part[3];
  size_t count = 0;
};
StartLineParts SplitStartLine(std::string_view line);

// Name and value of a header line split at the first ":\s*"; nullopt when
// the line has no colon.
struct HeaderLineParts {
  std::string_view name;
  std::string_view value;
};
std::optional<HeaderLineParts> SplitHeaderLine(std::string_view line);

// One digest parameter: name="value", name="value (unterminated) or
// name=token, as matched by ([a-z]+)=(?:"([^"]*)"?|([^",\s]+)).
struct DigestParam {
  std::string_view name;
  std::string_view value;
};
// Finds up to `max` successive non-overlapping parameters; returns how many.
size_t DigestParams(std::string_view s, DigestParam* out, size_t max);

// RE2's \s: tab, line feed, form feed, carriage return and space.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace k2v::network_packet::sip::scan
