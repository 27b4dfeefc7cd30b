#pragma once
// The certificates a TLS client trusts by default, put into an OpenSSL context: OpenSSL's own
// default folders on Linux; on Windows the system's certificate store of that name ("ROOT"), read
// through the CryptoAPI once per context, since the build's OpenSSL knows no Windows folder.

#include <string_view>

#include "base/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace voxella::core {

inline constexpr std::string_view kSystemRootStore = "ROOT";

// Windows: "Windows certificate store \"{}\" could not be opened (error {})" when the store
// cannot be opened; the connection then fails rather than going on without the system's roots.
base::Result<void> add_system_roots(SSL_CTX* context, std::string_view store_name = kSystemRootStore);

}  // namespace voxella::core
