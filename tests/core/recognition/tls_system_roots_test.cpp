#include "core/recognition/tls_system_roots.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

std::unique_ptr<SSL_CTX, ContextDeleter> client_context() {
  return std::unique_ptr<SSL_CTX, ContextDeleter>(SSL_CTX_new(TLS_client_method()));
}

TEST(TlsSystemRoots, TheSystemRootsLoad) {
  auto context = client_context();
  ASSERT_NE(context, nullptr);
  auto added = add_system_roots(context.get());
  EXPECT_TRUE(added.ok()) << added.error();
#ifdef _WIN32
  // Read into the context's own store at once (Linux's folders are read when a chain is checked):
  // the system's roots are there before any connection.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()))), 0);
#endif
}

}  // namespace
}  // namespace voxella::core
