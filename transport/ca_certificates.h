// CA certificates the dialer gave for an account's TLS server, parsed from
// the file's bytes and kept in memory. The transport loop builds each
// connection's trust store from them: it never opens the dialer's file
// itself, which could be anything by then (a FIFO would stop the loop).
//
// Threads: read-only once made; shared by account records and routes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

struct ssl_ctx_st;
struct stack_st_X509_INFO;

namespace k2v::transport {

// OpenSSL's reasons for its last failures, "; "-joined; its error queue is
// emptied ("" when it held none).
std::string OpenSslReasons();

class CaCertificates {
 public:
  // The certificates (and CRLs) of PEM text, as a CA file holds them.
  // nullptr with the reason in `error` when a block cannot be read or there
  // is no certificate at all.
  static std::shared_ptr<const CaCertificates> FromPem(std::string_view pem, std::string* error);
  ~CaCertificates();
  CaCertificates(const CaCertificates&) = delete;
  CaCertificates& operator=(const CaCertificates&) = delete;

  size_t Count() const { return count_; }
  // Adds them to the trust store of `context`; false with OpenSSL's reason
  // in `error` when it refuses one.
  bool AddTo(ssl_ctx_st* context, std::string* error) const;

 private:
  CaCertificates() = default;
  stack_st_X509_INFO* items_ = nullptr;
  size_t count_ = 0;  // certificates among the items
};

// The certificates of one CA file as last read, shared by the records of
// an account: read again (off the transport loop) they are replaced whole,
// and a connection takes whichever set is current when it opens.
class CaFileCertificates {
 public:
  explicit CaFileCertificates(std::shared_ptr<const CaCertificates> certificates)
      : certificates_(std::move(certificates)) {}
  std::shared_ptr<const CaCertificates> Get() const {
    std::lock_guard lock(mutex_);
    return certificates_;
  }
  void Set(std::shared_ptr<const CaCertificates> certificates) {
    std::lock_guard lock(mutex_);
    certificates_ = std::move(certificates);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const CaCertificates> certificates_;  // guarded by mutex_
};

}  // namespace k2v::transport
