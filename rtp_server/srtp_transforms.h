// The AES-128 counter mode and HMAC-SHA1 that libsrtp runs SRTP with,
// on OpenSSL's libcrypto.
//
// Debian builds libsrtp2 on NSS, whose counter mode opens a PKCS #11
// session and expands the key again for every packet, and whose HMAC sets
// its pads up again for every packet: at a call's pace, with the caches
// cold between packets, that set-up costs many times the cipher work.
// These transforms keep the expanded key and the hashed pads for the life
// of the stream; only the counter block and a copy of the pads' state are
// renewed per packet. libsrtp checks a replacement against the test
// vectors of the transform it replaces before it takes it.
#pragma once

#include <string>

namespace k2v::rtp_server {

// Installs both transforms into libsrtp's crypto kernel (after srtp_init,
// before any session is made); false, with the reason in `error`, when
// libsrtp refused either, which then keeps its own.
bool InstallSrtpTransforms(std::string* error);

}  // namespace k2v::rtp_server
