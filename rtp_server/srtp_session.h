// SRTP and SRTCP (RFC 3711) for one call, on libsrtp2.
//
// One session holds two libsrtp contexts: the outbound one keyed with our
// own master key (the key we sent in our a=crypto) and the inbound one keyed
// with the far side's. A libsrtp context must not be used by two threads at
// once, so each direction has its own mutex, held only for the transform:
// the voice sender, the DTMF sender (bus workers) and the RTCP reports share
// the outbound one; the receive loop alone uses the inbound one, whose lock
// is therefore never contended. Nothing is sent or logged under either.
//
// The engine keeps the session behind a shared_ptr, so a call ending on the
// SIP thread never frees a context a media thread is still working with.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtp_server/sdes.h"

namespace k2v::rtp_server {

// The most bytes protecting adds to a packet (authentication tag, SRTCP index).
inline constexpr size_t kSrtpMaxOverhead = 144 + 4;

class SrtpSession {
 public:
  // A session for `suite` sending with `local` and receiving with `remote`;
  // nullptr (and the reason in `error`) when libsrtp refuses it.
  static std::unique_ptr<SrtpSession> Create(SrtpSuite suite, const SrtpKey& local, const SrtpKey& remote,
                                             std::string* error = nullptr);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Protects an RTP (or RTCP) packet in place, growing it by the trailer;
  // false when libsrtp refuses (the packet must not be sent then).
  bool ProtectRtp(std::vector<uint8_t>& packet);
  bool ProtectRtcp(std::vector<uint8_t>& packet);
  // Checks and decrypts a received packet in place; `length` becomes the
  // plain packet's. False when it fails authentication, is a replay or is
  // malformed: the packet must be dropped.
  bool UnprotectRtp(uint8_t* data, size_t& length);
  bool UnprotectRtcp(uint8_t* data, size_t& length);

  SrtpSuite Suite() const { return suite_; }
  // Why sessions run on libsrtp's own AES and HMAC rather than ours (see
  // srtp_transforms.h); empty when they run on ours.
  static std::string TransformsProblem();
  // Whether this session was keyed with exactly these keys.
  bool Keyed(SrtpSuite suite, const SrtpKey& local, const SrtpKey& remote) const;

 private:
  SrtpSession() = default;
  struct Context;
  SrtpSuite suite_ = SrtpSuite::kNone;
  // Kept to tell a re-offer with the same keys (keep the session and its
  // rollover counters) from a re-key; wiped with the session.
  SrtpKey local_, remote_;
  std::mutex send_mutex_;
  Context* outbound_ = nullptr;  // guarded by send_mutex_
  std::mutex receive_mutex_;
  Context* inbound_ = nullptr;  // guarded by receive_mutex_
};

// Where the engine keeps a call's session: loaded once per packet by the
// senders and the receive loop, replaced when the call's media is set up
// or ends. A replaced session lives on until the last packet path drops
// its copy. A mutex guards the pointer rather than std::atomic<shared_ptr>,
// whose lock bit in libstdc++ 12 ThreadSanitizer cannot see; it is held for
// one pointer copy, nothing next to the encryption it guards, and a plain
// call does not take it at all.
class SrtpSessionSlot {
 public:
  std::shared_ptr<SrtpSession> load() const {
    if (!present_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mutex_);
    return session_;
  }
  void store(std::shared_ptr<SrtpSession> session) { exchange(std::move(session)); }
  // The session before; the caller's copy is the last one it may keep.
  std::shared_ptr<SrtpSession> exchange(std::shared_ptr<SrtpSession> session) {
    std::lock_guard lock(mutex_);
    session_.swap(session);
    present_.store(session_ != nullptr, std::memory_order_release);
    return session;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SrtpSession> session_;  // guarded by mutex_
  std::atomic<bool> present_{false};
};

}  // namespace k2v::rtp_server
