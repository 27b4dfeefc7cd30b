/*
 * Makes OpenSSL trust extra root certificates for curl transfers. parse turns PEM text into owned
 * X509 objects, and apply registers a callback through which curl hands over each TLS context,
 * where the roots are added to its store. The same callback turns key logging off in release
 * builds.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <vector>

#include "core/backend/extra_root_cas.h"
#include "core/backend/http_client.h"

namespace voxella::core {
namespace {

constexpr std::string_view kUnreadableText = "extra root CA text could not be read";
constexpr std::string_view kNoCertificateText = "extra root CA text holds no PEM certificate";
constexpr const char* kKeyLogVariable = "SSLKEYLOGFILE";

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

struct ExtraRootCas::Impl {
  std::vector<std::unique_ptr<X509, X509Deleter>> certs;

  // The user pointer is null when the callback is installed only to turn key logging off.
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto* impl = static_cast<const Impl*>(user);
    if (impl) {
      X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
      // The system roots stay; these are trusted beside them. A certificate already in the store
      // is refused harmlessly.
      for (const auto& cert : impl->certs) X509_STORE_add_cert(store, cert.get());
    }
    // Whatever curl found in the environment, no TLS secret leaves the process.
    if (!kHonourTlsKeyLog) SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
    // A refused duplicate leaves an entry in the thread's error queue, which later OpenSSL error
    // checks could mistake for a failure of their own.
    ERR_clear_error();
    return CURLE_OK;
  }
};

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ExtraRootCas::ExtraRootCas() = default;
ExtraRootCas::~ExtraRootCas() = default;
ExtraRootCas::ExtraRootCas(ExtraRootCas&&) noexcept = default;
ExtraRootCas& ExtraRootCas::operator=(ExtraRootCas&&) noexcept = default;

base::Result<ExtraRootCas> ExtraRootCas::parse(std::string_view pem) {
  auto impl = std::make_unique<Impl>();
  // The BIO reads the caller's text in place without copying it.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Err(std::string(kUnreadableText));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) impl->certs.emplace_back(cert);
  ERR_clear_error();  // the read that ends the loop leaves an end-of-data error behind
  if (impl->certs.empty()) return base::Err(std::string(kNoCertificateText));
  ExtraRootCas cas;
  cas.impl_ = std::move(impl);
  return cas;
}

bool ExtraRootCas::empty() const { return !impl_ || impl_->certs.empty(); }

void ExtraRootCas::apply(CURL* easy) const {
  // Release builds go on even without roots, since the callback must still clear the key log.
  if (empty() && kHonourTlsKeyLog) return;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, impl_.get());
}

void forget_tls_key_log_request() {
  // unsetenv must not run while other threads read the environment.
  if (!kHonourTlsKeyLog) ::unsetenv(kKeyLogVariable);
}

}  // namespace voxella::core
