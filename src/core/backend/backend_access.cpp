/*
 * Decides which base URL backend requests use and which access token goes with them.
 * resolve_region_endpoint works out the build region's base, writes it to resolved_base_ and then
 * sets resolved_; the URL getters test that flag and otherwise fall back to the environment and
 * the built-in bases. In the other direction, proxy_region_of_url maps a URL back to its region,
 * and voice_token_for_url uses that answer to choose among token cells filled at first use.
 */
#include "core/backend/backend_access.h"

#include "adapters/storage/storage_name.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/backend/curl_url.h"

// A deployment may point a build at other hosts without touching the code.
#ifndef VOXELLA_API_BASE_CN
#define VOXELLA_API_BASE_CN "https://ai.voxella.cn/api"
#endif
#ifndef VOXELLA_API_BASE_INTL
#define VOXELLA_API_BASE_INTL "https://api.voxella.app"
#endif

namespace voxella::core {
namespace {

constexpr std::string_view kCnName = "cn";
constexpr std::string_view kIntlName = "intl";

constexpr std::string_view kExplicitProxyUrlLine = "[bootstrap] PROXY_URL 已显式设置（dev 覆盖），跳过按区解析";
constexpr std::string_view kStaleRegionLine = "[bootstrap] E1 锁区自愈：忽略陈旧 region 偏好 {}（有效区恒=构建区 {}）";
constexpr std::string_view kEndpointLine = "[bootstrap] 按区 endpoint: region={} → PROXY_URL(sanitized)={}";

constexpr std::string_view kUnparseable = "<unparseable>";
constexpr std::string_view kNoHost = "<no-host>";

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// The result is a view into the caller's string, so that string must outlive it.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// True when `url` is `base` itself or continues it with a path or a query.
bool lies_under(std::string_view url, std::string_view base) {
  // A bare prefix match is not enough: the base "h/api" accepts "h/api/x" and "h/api?x" but must
  // refuse "h/apix". The equal-size case returns first, which keeps the index base.size() in
  // range.
  if (!url.starts_with(base)) return false;
  if (url.size() == base.size()) return true;
  const char next = url[base.size()];
  return next == '/' || next == '?';
}

}  // namespace

std::string_view proxy_region_name(ProxyRegion region) { return region == ProxyRegion::Cn ? kCnName : kIntlName; }

RegionBases built_in_region_bases() { return RegionBases{VOXELLA_API_BASE_CN, VOXELLA_API_BASE_INTL}; }

std::string_view built_in_build_region() { return storage::kBuildRegion; }

std::string sanitize_endpoint_for_log(std::string_view url) {
  const CurlUrl parsed(curl_url());
  if (!parsed) return std::string(kUnparseable);
  const std::string text(url);
  // The flag lets curl parse schemes it has no transfer support for, so such an endpoint is still
  // shown by scheme and host.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::string(kUnparseable);
  }
  const std::optional<std::string> scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme) return std::string(kUnparseable);
  std::optional<std::string> host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) host = std::string(kNoHost);
  // Only a port the URL names and that differs from its scheme's default is shown.
  const std::optional<std::string> port = url_part(parsed.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (port) return fmt::format("{}://{}:{}", *scheme, *host, *port);
  return fmt::format("{}://{}", *scheme, *host);
}

BackendAccess::BackendAccess(EnvLookup env, std::string_view build_region, RegionBases bases)
    : env_(std::move(env)),
      build_region_(base::utf8::trim(build_region) == kCnName ? ProxyRegion::Cn : ProxyRegion::Intl),
      bases_(std::move(bases)) {}

// Concurrent first callers wait in call_once until the value is written, and it never changes
// afterwards, so the reference can be read without a lock. An absent variable is remembered too:
// setting it later has no effect.
const std::optional<std::string>& BackendAccess::token(const LazyToken& cell) const {
  std::call_once(cell.once, [&] { cell.value = value_or_env(env_, cell.variable); });
  return cell.value;
}

std::string BackendAccess::api_base_url() const {
  // The acquire load pairs with the release store in resolve_region_endpoint; seeing true
  // guarantees that the whole string is visible without taking the mutex.
  if (resolved_.load(std::memory_order_acquire)) return resolved_base_;
  if (auto explicit_url = value_or_env(env_, kEnvProxyUrl)) return *explicit_url;
  // Before resolution the built-in base is used directly; the per-region override variables take
  // effect here only through resolve_region_endpoint.
  return build_region_ == ProxyRegion::Cn ? bases_.cn : bases_.intl;
}

std::string BackendAccess::agent_api_base_url() const {
  // The order is the reverse of api_base_url: the variable is asked before the resolved base.
  // Trimming serves only the blank test.
  if (auto raw = read_switch(env_, kEnvProxyUrl); raw && !base::utf8::trim(*raw).empty()) return *raw;
  if (resolved_.load(std::memory_order_acquire)) return resolved_base_;
  return bases_.cn;
}

std::string BackendAccess::proxy_base_for_region(ProxyRegion region) const {
  if (region == ProxyRegion::Cn) return value_or_env(env_, kEnvProxyUrlCn).value_or(bases_.cn);
  return value_or_env(env_, kEnvProxyUrlIntl).value_or(bases_.intl);
}

std::optional<ProxyRegion> BackendAccess::proxy_region_of_url(std::string_view url) const {
  std::string normalized(base::utf8::trim(url));
  replace_first(normalized, "wss://", "https://");
  replace_first(normalized, "ws://", "http://");
  // Cn is tried first, so a URL that lies under both bases, as when both overrides name the same
  // one, counts as Cn.
  for (const ProxyRegion region : {ProxyRegion::Cn, ProxyRegion::Intl}) {
    // Kept in a named local because the stripped view below points into it.
    const std::string region_base = proxy_base_for_region(region);
    if (lies_under(normalized, strip_trailing_slashes(region_base))) return region;
  }
  return std::nullopt;
}

std::optional<std::string_view> BackendAccess::voice_token_for_url(std::string_view url) const {
  // Both arguments are evaluated before the choice, so both token cells are read even when the
  // first one has a value. The views point into those cells and stay valid as long as this object.
  const auto first_of = [](const std::optional<std::string>& a,
                           const std::optional<std::string>& b) -> std::optional<std::string_view> {
    if (a) return std::string_view(*a);
    if (b) return std::string_view(*b);
    return std::nullopt;
  };
  const std::optional<ProxyRegion> region = proxy_region_of_url(url);
  // The regional token wins over the plain one, and the other region's token is never considered
  // for a URL inside a known base.
  if (region == ProxyRegion::Cn) return first_of(token(voice_token_cn_), token(voice_token_));
  if (region == ProxyRegion::Intl) return first_of(token(voice_token_intl_), token(voice_token_));
  // Outside both bases (a development PROXY_URL): the plain token first, then the build region's.
  const LazyToken& regional = build_region_ == ProxyRegion::Cn ? voice_token_cn_ : voice_token_intl_;
  return first_of(token(voice_token_), token(regional));
}

std::optional<std::string_view> BackendAccess::agent_proxy_token() const {
  const std::optional<std::string>& value = token(agent_token_);
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

void BackendAccess::resolve_region_endpoint(std::string_view stored_region) {
  std::lock_guard lock(resolve_mutex_);
  if (resolved_.load(std::memory_order_acquire)) return;
  // Returns with resolved_ still false, so api_base_url goes on reading PROXY_URL at each call.
  if (value_or_env(env_, kEnvProxyUrl)) {
    base::log_line(kExplicitProxyUrlLine);
    return;
  }
  const std::string_view effective = proxy_region_name(build_region_);

  const std::string_view preference = base::utf8::trim(stored_region);
  // Only the other known region is reported: in a "cn" build a stored " intl " is logged, while
  // blank or unknown text passes silently.
  if ((preference == kCnName || preference == kIntlName) && preference != effective) {
    base::log_linef(kStaleRegionLine, preference, effective);
  }

  // The string must be complete before the flag is set, and must not change after it, because
  // readers use it without the mutex.
  resolved_base_ = proxy_base_for_region(build_region_);
  resolved_.store(true, std::memory_order_release);
  base::log_linef(kEndpointLine, effective, sanitize_endpoint_for_log(resolved_base_));
}

BackendAccess& backend_access() {
  static BackendAccess instance(process_env());
  return instance;
}

}  // namespace voxella::core
