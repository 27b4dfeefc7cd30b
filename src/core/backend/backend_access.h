#pragma once
// Where backend requests go and which voice-proxy token they carry.
//
// The build region is fixed when the program is built; the base URL of the process is chosen once
// by `resolve_region_endpoint` during the bootstrap, before any worker asks `api_base_url`. A
// PROXY_URL set by the user before start wins over that choice (development override). The
// access tokens are deployment settings read from the environment at their first use and kept
// for the life of the process: the program has no built-in token, and no token is ever logged.
//
// Thread safety: every member may be called from any thread. The chosen base URL is kept in a
// once-set value of this object rather than written back into the process environment, since
// setenv while other threads read the environment is undefined behaviour.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.h"

namespace voxella::core {

enum class ProxyRegion { Cn, Intl };

// "cn" or "intl".
std::string_view proxy_region_name(ProxyRegion region);

// The variables this component reads.
inline constexpr std::string_view kEnvProxyUrl = "PROXY_URL";
inline constexpr std::string_view kEnvProxyUrlCn = "PROXY_URL_CN";
inline constexpr std::string_view kEnvProxyUrlIntl = "PROXY_URL_INTL";
inline constexpr std::string_view kEnvVoiceProxyToken = "VOICE_PROXY_TOKEN";
inline constexpr std::string_view kEnvVoiceProxyTokenCn = "VOICE_PROXY_TOKEN_CN";
inline constexpr std::string_view kEnvVoiceProxyTokenIntl = "VOICE_PROXY_TOKEN_INTL";
inline constexpr std::string_view kEnvAgentProxyToken = "AGENT_PROXY_TOKEN";

// The built-in base URL of each region: the Cn one carries the "/api" path, the Intl one none.
struct RegionBases {
  std::string cn;
  std::string intl;
};

// The bases this build ships with.
RegionBases built_in_region_bases();

// The build region's text as compiled in.
std::string_view built_in_build_region();

// The log form of an endpoint: "scheme://host", with ":port" only for a port other than the
// scheme's default; "<no-host>" for a URL without a host and "<unparseable>" for text that is not
// a URL. Path, query and user information are never shown.
std::string sanitize_endpoint_for_log(std::string_view url);

class BackendAccess {
 public:
  // `build_region` is compared with "cn" after trimming, exactly: anything else means Intl.
  explicit BackendAccess(EnvLookup env, std::string_view build_region = built_in_build_region(),
                         RegionBases bases = built_in_region_bases());
  BackendAccess(const BackendAccess&) = delete;
  BackendAccess& operator=(const BackendAccess&) = delete;

  ProxyRegion build_region() const { return build_region_; }

  // The base URL of every backend request; never empty.
  std::string api_base_url() const;
  // The API service's base URL as the pages get it: PROXY_URL exactly as set, blanks kept, when it
  // is valid UTF-8 and not blank; else the endpoint chosen at start-up; else the built-in Cn base
  // whatever the build region. PROXY_URL is read at every call.
  std::string agent_api_base_url() const;
  // The region's base: its PROXY_URL_CN / PROXY_URL_INTL override, else the built-in one.
  std::string proxy_base_for_region(ProxyRegion region) const;
  // The region whose base `url` lies under ("wss://" compares as "https://"), or nothing.
  std::optional<ProxyRegion> proxy_region_of_url(std::string_view url) const;
  // The voice-proxy token a request to `url` carries, or nothing.
  std::optional<std::string_view> voice_token_for_url(std::string_view url) const;
  // The agent service token, or nothing.
  std::optional<std::string_view> agent_proxy_token() const;

  // Chooses the base URL of the process from the build region; the stored "region" preference
  // never changes it (a stale one is reported). Call once, during the bootstrap.
  void resolve_region_endpoint(std::string_view stored_region);

 private:
  // A token read from its variable at first use and kept.
  struct LazyToken {
    std::string_view variable;
    mutable std::once_flag once;
    mutable std::optional<std::string> value;
  };
  const std::optional<std::string>& token(const LazyToken& cell) const;

  EnvLookup env_;
  ProxyRegion build_region_;
  RegionBases bases_;
  LazyToken voice_token_{kEnvVoiceProxyToken, {}, {}};
  LazyToken voice_token_cn_{kEnvVoiceProxyTokenCn, {}, {}};
  LazyToken voice_token_intl_{kEnvVoiceProxyTokenIntl, {}, {}};
  LazyToken agent_token_{kEnvAgentProxyToken, {}, {}};

  std::mutex resolve_mutex_;
  std::string resolved_base_;             // written once, before resolved_ is published
  std::atomic<bool> resolved_{false};
};

// The process-wide instance over the real environment and the built-in bases.
BackendAccess& backend_access();

}  // namespace voxella::core
