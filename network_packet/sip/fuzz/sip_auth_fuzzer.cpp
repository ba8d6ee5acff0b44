// Feeds arbitrary bytes to the digest parameter parser, each line as one
// challenge line of a response, answers the response and writes the request:
// the challenge taken must be the strongest one answerable, the response
// must be that algorithm's (checked against a plain reference computation)
// or none at all, the credentials line must stay one line, and the parameter
// scanner must agree with RE2 running its pattern.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_packet/sip/fuzz/sip_reference.h"
#include "network_packet/sip/sip_auth.h"
#include "network_packet/sip/sip_packet.h"
#include "network_packet/sip/sip_scan.h"

namespace sip = k2v::network_packet::sip;
namespace ref = k2v::network_packet::sip::reference;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "digest: %s\n", what);
  std::abort();
}

const char* OpenSslName(sip::DigestHash hash) {
  switch (hash) {
    case sip::DigestHash::kMD5:
      return "MD5";
    case sip::DigestHash::kSHA256:
      return "SHA256";
    case sip::DigestHash::kSHA512_256:
      return "SHA512-256";
    case sip::DigestHash::kUnknown:
      break;
  }
  return nullptr;
}

bool IsHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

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

  // One challenge per line; a line's first byte picks its header kind.
  sip::SIPPacket challenge;
  size_t lines = 0;
  for (size_t begin = 0; begin <= input.size();) {
    size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(begin, end - begin);
    if (!line.empty() && (line[0] & 1)) {
      challenge.parse_authorization_proxy(line);
    } else {
      challenge.parse_www_authenticate(line);
    }
    ++lines;
    begin = end + 1;
  }
  if (challenge.AuthChallenges.size() > 8 || challenge.AuthChallenges.size() > lines)
    Fail("too many challenges");

  // Never a weaker one once a stronger was offered, never an unanswerable
  // one while another is answerable.
  bool any_answerable = false;
  sip::DigestHash strongest = sip::DigestHash::kUnknown;
  for (const auto& c : challenge.AuthChallenges) {
    if (!sip::IsAnswerable(c)) continue;
    any_answerable = true;
    strongest = std::max(strongest, sip::ReadDigestAlgorithm(c.Algorithm).hash);
  }
  const sip::DigestChallenge taken{challenge.AuthProxy, challenge.AuthAlgorithm, challenge.AuthRealm,
                                   challenge.AuthNonce, challenge.AuthQOP,       challenge.AuthOpaque};
  const sip::DigestAlgorithm algorithm = sip::ReadDigestAlgorithm(taken.Algorithm);
  if (any_answerable && (!sip::IsAnswerable(taken) || algorithm.hash != strongest)) {
    Fail("a weaker or unanswerable challenge taken over the strongest");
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

  if (!sip::IsAnswerable(taken)) {
    if (!request.AuthResponse.empty()) Fail("an unanswerable challenge answered");
  } else {
    const size_t digits = algorithm.hash == sip::DigestHash::kMD5 ? 32 : 64;
    if (request.AuthResponse.size() != digits || !IsHex(request.AuthResponse))
      Fail("response length or digits");
    const bool cnonce_needed = !request.AuthQOP.empty() || algorithm.session;
    if (cnonce_needed != !request.AuthCNonce.empty()) Fail("client nonce present when not needed or missing");
    if (cnonce_needed && (request.AuthCNonce.size() != 32 || !IsHex(request.AuthCNonce)))
      Fail("client nonce form");
    if (request.AuthNC != (request.AuthQOP.empty() ? 0u : 1u)) Fail("nonce count");
    const std::string expected = ref::DigestResponse(
        OpenSslName(algorithm.hash), algorithm.session, "alice", request.AuthRealm, "secret", "REGISTER",
        request.AuthURI, request.AuthNonce, request.AuthNC, request.AuthCNonce, request.AuthQOP);
    if (request.AuthResponse != expected) Fail("response differs from the reference computation");
  }

  const std::string wire = request.Marshall();
  const std::string_view line_start =
      request.AuthProxy ? "\r\nProxy-Authorization: Digest " : "\r\nAuthorization: Digest ";
  const size_t line = wire.find(line_start);
  if (request.AuthResponse.empty()) {
    if (line != std::string::npos) Fail("credentials without a response");
    return 0;
  }
  if (line == std::string::npos) Fail("credentials line missing");
  const size_t end = wire.find("\r\n", line + 2);
  const std::string_view credentials = std::string_view(wire).substr(line + 2, end - line - 2);
  if (credentials.find_first_of("\r\n") != std::string_view::npos) Fail("credentials line broken");
  if (!request.AuthCNonce.empty() &&
      credentials.find("cnonce=\"" + request.AuthCNonce + "\"") == std::string_view::npos) {
    Fail("client nonce not written");
  }
  return 0;
}
