// Feeds arbitrary bytes to the digest parameter parser as a challenge value,
// answers it and writes the request: the credentials line must stay one line,
// and the parameter scanner must agree with RE2 running its pattern.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_packet/sip/fuzz/sip_reference.h"
#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/sip_scan.h"

namespace sip = k2v::network_packet::sip;
namespace ref = k2v::network_packet::sip::reference;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "digest: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  sip::scan::DigestParam params[12];
  const size_t count = sip::scan::DigestParams(input, params, 12);
  const auto want = ref::DigestParams(input, 12);
  if (count != want.size()) Fail("parameter count differs from the pattern");
  for (size_t i = 0; i < count; ++i) {
    if (!ref::SameView(params[i].name, want[i].name) || !ref::SameView(params[i].value, want[i].value)) {
      Fail("parameter differs from the pattern");
    }
  }

  sip::SIPPacket challenge;
  if (size > 0 && (data[0] & 1)) {
    challenge.parse_authorization_proxy(input);
  } else {
    challenge.parse_authorization(input);
  }

  sip::SIPPacket request = sip::NewRequest(sip::kRequestRegister, "10.0.0.2", 5060, "10.0.0.1", 5060);
  request.RequestURI = "sip:10.0.0.1;transport=UDP";
  request.AuthAlgorithm = challenge.AuthAlgorithm;
  request.AuthRealm = challenge.AuthRealm;
  request.AuthNonce = challenge.AuthNonce;
  request.AuthQOP = challenge.AuthQOP;
  request.AuthOpaque = challenge.AuthOpaque;
  request.AuthProxy = challenge.AuthProxy;
  request.AuthUsername = "alice";
  request.AuthURI = request.RequestURI;
  request.AuthResponse = request.CreateAuthResponse(challenge.AuthNonce, "secret");
  if (request.AuthResponse.size() != 32) Fail("response is not 32 hex digits");
  if (!request.AuthQOP.empty() && (request.AuthNC != 1 || request.AuthCNonce != request.AuthNonce)) {
    Fail("qop state not set");
  }

  const std::string wire = request.Marshall();
  const std::string_view line_start =
      request.AuthProxy ? "\r\nProxy-Authorization: Digest " : "\r\nAuthorization: Digest ";
  const size_t line = wire.find(line_start);
  if (request.AuthNonce.empty()) {
    if (line != std::string::npos) Fail("credentials without a nonce");
    return 0;
  }
  if (line == std::string::npos) Fail("credentials line missing");
  const size_t end = wire.find("\r\n", line + 2);
  const std::string_view credentials = std::string_view(wire).substr(line + 2, end - line - 2);
  if (credentials.find_first_of("\r\n") != std::string_view::npos) Fail("credentials line broken");
  return 0;
}
