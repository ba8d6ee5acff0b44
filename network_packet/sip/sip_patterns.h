// The compiled regular expressions of the SIP codec, built once per process
// and shared by every packet (RE2 objects are safe for concurrent use).
//
// All of them run in Latin-1 mode: SIP values are byte strings, so every byte
// is one character and invalid UTF-8 cannot change what matches. The hot
// header patterns have hand-written equivalents in sip_scan.h; these RE2
// objects remain the reference they are fuzzed against.
#pragma once

#include <re2/re2.h>

namespace k2v::network_packet::sip {

struct SipPatterns {
  SipPatterns();

  RE2 header_regexp;               // ":\s*"
  RE2 packet_type_regexp;          // "\s+"
  RE2 urn_regexp;                  // "<([^>]+)>"
  RE2 peer_name_regexp;            // "sip\:(.+)\@"
  RE2 peer_display_name_regexp;    // "^\"{0,1}([^<>\"]+)\"{0,1} *<"
  RE2 peer_address_regexp;         // "\@([^;<> ]+).*"
  RE2 peer_address_noname_regexp;  // "sip\:([^;<> ]+).*"
  RE2 peer_tag_regexp;             // "tag=([^;<> ]+).*"
  RE2 received_tag_regexp;         // "(?:received)={0,1}([^;<> ]*)"
  RE2 rport_tag_regexp;            // "(?:rport)={0,1}([^;<> ]*)"
  RE2 info_tag_regexp;             // "info=([^;<> ]+).*"

  RE2 retry_after_regexp;   // delay, then ;duration=N or a (comment)
  RE2 answer_after_regexp;  // answer-after=N of Call-Info
  // One digest parameter: a quoted value runs to its closing quote, a bare
  // token to the next quote, comma or white space.
  RE2 digest_param_regexp;
  RE2 via_branch_regexp;    // branch parameter rewritten in in-dialog requests
  RE2 via_received_regexp;  // received parameter dropped from them
};

// The process-wide set, compiled on first use.
const SipPatterns& Patterns();

}  // namespace k2v::network_packet::sip
