#pragma once
// The fake backend as the backend clients meet it: over HTTPS, reached through an HTTP client that
// trusts the test CA, with a voice-proxy token in the environment and a signed-in user.

#include <cstdint>
#include <memory>
#include <string>

#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/backend_fixtures.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "support/fake_backend.h"

namespace voxella::test_support {

// A client of its own that trusts `backend`'s test CA (none for a plain HTTP backend), so TLS is
// verified in full; throws std::runtime_error when the client cannot be made.
std::shared_ptr<core::HttpClient> client_trusting(const FakeBackend& backend);

// A loopback port nothing listens on, for calls that must fail to connect.
std::uint16_t closed_port();

// The runtime a fixture's calls on the backend run on. It goes first among the fixture's bases,
// before SignedInHttpsBackend, so it is destroyed after the client: a call the client still holds
// when it goes (a stalled request) ends with a handler bound to the runtime's executor.
struct BackendRuntime {
  base::Runtime runtime{2, 1};
};

struct SignedInHttpsBackend {
  SignedInHttpsBackend();

  // The API base the clients are given: the backend's URL followed by "/api".
  std::string api_base() const { return backend.base_url() + "/api"; }

  FakeBackend backend{Transport::Https};
  std::shared_ptr<core::HttpClient> client = client_trusting(backend);
  core::BackendAccess access{core::testing::env_of({{"VOICE_PROXY_TOKEN", std::string(core::testing::kPlainToken)}}),
                             "intl", core::built_in_region_bases()};
  core::ProxyUserTokenStore users;
};

}  // namespace voxella::test_support
