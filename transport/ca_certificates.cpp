#include "transport/ca_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

namespace k2v::transport {

std::string OpenSslReasons() {
  std::string reason;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!reason.empty()) reason += "; ";
    reason += text;
  }
  return reason;
}

namespace {

// An encrypted block is never a reason to ask for a pass phrase: the
// default callback would read one from a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::shared_ptr<const CaCertificates> CaCertificates::FromPem(std::string_view pem, std::string* error) {
  if (pem.size() > INT_MAX) {
    if (error) *error = "too large";
    return nullptr;
  }
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) {
    if (error) *error = OpenSslReasons();
    return nullptr;
  }
  // What SSL_CTX_load_verify_locations reads from a file: every
  // certificate and CRL block, other blocks skipped.
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  if (!items) {
    if (error) *error = "not PEM: " + OpenSslReasons();
    return nullptr;
  }
  ERR_clear_error();
  std::shared_ptr<CaCertificates> certificates(new CaCertificates());
  certificates->items_ = items;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
    if (sk_X509_INFO_value(items, i)->x509) ++certificates->count_;
  }
  if (certificates->count_ == 0) {
    if (error) *error = "no certificate in it";
    return nullptr;
  }
  return certificates;
}

CaCertificates::~CaCertificates() {
  if (items_) sk_X509_INFO_pop_free(items_, X509_INFO_free);
}

bool CaCertificates::AddTo(ssl_ctx_st* context, std::string* error) const {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  ERR_clear_error();
  for (int i = 0; i < sk_X509_INFO_num(items_); ++i) {
    const X509_INFO* item = sk_X509_INFO_value(items_, i);
    // The store takes its own reference; a certificate listed twice is no
    // failure.
    if ((item->x509 && X509_STORE_add_cert(store, item->x509) != 1) ||
        (item->crl && X509_STORE_add_crl(store, item->crl) != 1)) {
      if (error) *error = OpenSslReasons();
      return false;
    }
  }
  return true;
}

}  // namespace k2v::transport
