#include "core/recognition/tls_system_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace voxella::core {
namespace {

#ifdef _WIN32
constexpr std::string_view kStoreUnopenedText = "Windows certificate store \"{}\" could not be opened (error {})";

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
#else
constexpr std::string_view kDefaultPathsText = "the default certificate folders could not be read";
#endif

}  // namespace

#ifdef _WIN32
base::Result<void> add_system_roots(SSL_CTX* context, std::string_view store_name) {
  const std::wstring name(store_name.begin(), store_name.end());  // store names are ASCII
  // Read-only: nothing here ever writes the store. The user's ROOT store also shows the machine's
  // roots. (Wine refuses CERT_STORE_OPEN_EXISTING_FLAG on the user's ROOT, so it is not asked.)
  std::unique_ptr<void, StoreCloser> store(CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, name.c_str()));
  if (!store) return base::Errf(kStoreUnopenedText, store_name, GetLastError());
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store.get()), cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read cannot be trusted by it either
    X509_STORE_add_cert(trusted, x509);  // a duplicate is refused harmlessly
    X509_free(x509);
  }
  ERR_clear_error();
  return base::Ok();
}
#else
base::Result<void> add_system_roots(SSL_CTX* context, std::string_view) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    ERR_clear_error();
    return base::Err(std::string(kDefaultPathsText));
  }
  return base::Ok();
}
#endif

}  // namespace voxella::core
