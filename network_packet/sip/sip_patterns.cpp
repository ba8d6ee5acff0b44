/*
 * Compiles the SIP patterns from raw string literals, giving each one the same options from
 * ByteOptions, and hands out one shared set through Patterns.
 */
#include "network_packet/sip/sip_patterns.h"

namespace k2v::network_packet::sip {
namespace {

RE2::Options ByteOptions() {
  RE2::Options options;
  // RE2 defaults to UTF-8, where a class such as [^;<> ] takes a whole code point rather than one
  // byte.
  options.set_encoding(RE2::Options::EncodingLatin1);
  // A pattern that does not compile leaves no log line; ok() of the RE2 object still reports it.
  options.set_log_errors(false);
  return options;
}

}  // namespace

SipPatterns::SipPatterns()
    : header_regexp(R"re(:\s*)re", ByteOptions()),
      packet_type_regexp(R"re(\s+)re", ByteOptions()),
      urn_regexp(R"re(<([^>]+)>)re", ByteOptions()),
      peer_name_regexp(R"re(sip\:(.+)\@)re", ByteOptions()),
      peer_display_name_regexp(R"re(^"{0,1}([^<>"]+)"{0,1} *<)re", ByteOptions()),
      peer_address_regexp(R"re(\@([^;<> ]+).*)re", ByteOptions()),
      peer_address_noname_regexp(R"re(sip\:([^;<> ]+).*)re", ByteOptions()),
      peer_tag_regexp(R"re(tag=([^;<> ]+).*)re", ByteOptions()),
      received_tag_regexp(R"re((?:received)={0,1}([^;<> ]*))re", ByteOptions()),
      rport_tag_regexp(R"re((?:rport)={0,1}([^;<> ]*))re", ByteOptions()),
      info_tag_regexp(R"re(info=([^;<> ]+).*)re", ByteOptions()),
      retry_after_regexp(R"re((\d+)[;\s](?:duration=(\d+)|\((.*)\)))re", ByteOptions()),
      answer_after_regexp(R"re(answer-after=(\d+))re", ByteOptions()),
      digest_param_regexp(R"re(([a-z]+)=(?:"([^"]*)"?|([^",\s]+)))re", ByteOptions()),
      via_branch_regexp(R"re(branch=[^;]*)re", ByteOptions()),
      via_received_regexp(R"re(;?received=[^;]*)re", ByteOptions()) {}

const SipPatterns& Patterns() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together.
  static const SipPatterns patterns;
  return patterns;
}

}  // namespace k2v::network_packet::sip
