#include "rtp_server/srtp_session.h"

#include <srtp2/srtp.h>
#include <string.h>

#include <climits>

#include "rtp_server/srtp_transforms.h"

namespace k2v::rtp_server {

struct SrtpSession::Context {
  srtp_t session = nullptr;
};

namespace {

struct Library {
  srtp_err_status_t status = srtp_err_status_fail;
  std::string transforms_problem;  // empty: our transforms are in place
};

// libsrtp's global state (its crypto kernel) is set up once per process
// and never torn down: sessions may live until the process ends. Our own
// transforms go in before the first session is made.
const Library& TheLibrary() {
  static const Library library = [] {
    Library made;
    made.status = srtp_init();
    if (made.status == srtp_err_status_ok && !InstallSrtpTransforms(&made.transforms_problem) &&
        made.transforms_problem.empty()) {
      made.transforms_problem = "refused";
    }
    return made;
  }();
  return library;
}

bool LibraryReady(std::string* error) {
  const Library& library = TheLibrary();
  if (library.status != srtp_err_status_ok) {
    if (error) *error = "srtp_init failed: " + std::to_string(static_cast<int>(library.status));
    return false;
  }
  return true;
}

void SetPolicy(srtp_policy_t& policy, SrtpSuite suite, srtp_ssrc_type_t direction, const SrtpKey& key) {
  memset(&policy, 0, sizeof policy);
  if (suite == SrtpSuite::kAesCm128HmacSha1_32) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  }
  // SRTCP keeps the 80-bit tag with either suite (RFC 4568 section 6.2).
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = direction;
  // libsrtp copies the key into its own context, which it wipes on dealloc.
  policy.key = const_cast<unsigned char*>(key.bytes.data());
  policy.window_size = 128;
  // The end of a telephone event goes three times; a repeat must not be
  // refused by our own sender.
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
}

bool Transform(srtp_t session, std::vector<uint8_t>& packet, bool rtcp) {
  const size_t plain = packet.size();
  if (plain > INT_MAX - kSrtpMaxOverhead) return false;
  packet.resize(plain + kSrtpMaxOverhead);
  int length = static_cast<int>(plain);
  const srtp_err_status_t status = rtcp ? srtp_protect_rtcp(session, packet.data(), &length)
                                        : srtp_protect(session, packet.data(), &length);
  if (status != srtp_err_status_ok || length < 0) {
    packet.resize(plain);
    return false;
  }
  packet.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace

std::unique_ptr<SrtpSession> SrtpSession::Create(SrtpSuite suite, const SrtpKey& local, const SrtpKey& remote,
                                                 std::string* error) {
  if (suite == SrtpSuite::kNone) {
    if (error) *error = "no suite";
    return nullptr;
  }
  if (!LibraryReady(error)) return nullptr;
  std::unique_ptr<SrtpSession> session(new SrtpSession());
  session->suite_ = suite;
  session->local_ = local;
  session->remote_ = remote;
  session->outbound_ = new Context();
  session->inbound_ = new Context();
  srtp_policy_t policy;
  SetPolicy(policy, suite, ssrc_any_outbound, local);
  srtp_err_status_t status = srtp_create(&session->outbound_->session, &policy);
  if (status == srtp_err_status_ok) {
    SetPolicy(policy, suite, ssrc_any_inbound, remote);
    status = srtp_create(&session->inbound_->session, &policy);
  }
  memset(&policy, 0, sizeof policy);
  if (status != srtp_err_status_ok) {
    if (error) *error = "srtp_create failed: " + std::to_string(static_cast<int>(status));
    return nullptr;
  }
  return session;
}

SrtpSession::~SrtpSession() {
  for (Context* context : {outbound_, inbound_}) {
    if (context && context->session) srtp_dealloc(context->session);
    delete context;
  }
}

bool SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  std::lock_guard lock(send_mutex_);
  return Transform(outbound_->session, packet, false);
}

bool SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  std::lock_guard lock(send_mutex_);
  return Transform(outbound_->session, packet, true);
}

bool SrtpSession::UnprotectRtp(uint8_t* data, size_t& length) {
  if (length > INT_MAX) return false;
  int size = static_cast<int>(length);
  std::lock_guard lock(receive_mutex_);
  if (srtp_unprotect(inbound_->session, data, &size) != srtp_err_status_ok || size < 0) return false;
  length = static_cast<size_t>(size);
  return true;
}

bool SrtpSession::UnprotectRtcp(uint8_t* data, size_t& length) {
  if (length > INT_MAX) return false;
  int size = static_cast<int>(length);
  std::lock_guard lock(receive_mutex_);
  if (srtp_unprotect_rtcp(inbound_->session, data, &size) != srtp_err_status_ok || size < 0) return false;
  length = static_cast<size_t>(size);
  return true;
}

std::string SrtpSession::TransformsProblem() {
  const Library& library = TheLibrary();
  if (library.status != srtp_err_status_ok) return "no libsrtp";
  return library.transforms_problem;
}

bool SrtpSession::Keyed(SrtpSuite suite, const SrtpKey& local, const SrtpKey& remote) const {
  return suite == suite_ && local == local_ && remote == remote_;
}

}  // namespace k2v::rtp_server
