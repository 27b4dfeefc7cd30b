#include "main/url_scope.h"

#include <string>
#include <utility>

#include "main/glob_pattern.h"
#include "main/site_hosts.h"

namespace voxella::main {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kAnyPage = "/*";
constexpr std::string_view kWeChatQrConnectPath =
    "/connect/qrconnect[?]appid=*&redirect_uri=*&response_type=code&scope=snsapi_login&state=*"
    "#wechat_redirect";
constexpr std::string_view kWithInfix = " with ";

std::string https(std::string_view host, std::string_view rest = {}) {
  std::string url(kHttps);
  url += host;
  url += rest;
  return url;
}

UrlScope any_web_url() {
  return UrlScope{.allow = {{"http://*"}, {"https://*"}}, .deny = {}};
}

UrlScope known_sites() {
  UrlScope scope;
  scope.allow = {
      {https(kPellamSiteHost)},
      {https(kPellamSiteHost, kAnyPage)},
      {https(kRelaymintSiteHost)},
      {https(kRelaymintSiteHost, kAnyPage)},
      {https(kMakerSiteHost)},
      {https(kMakerSiteHost, kAnyPage)},
      {https(kWeChatOpenHost, kWeChatQrConnectPath)},
      // The backend project has no entry for its bare address.
      {https(kHostedBackendHost, kAnyPage)},
  };
  return scope;
}

// A value whose pattern does not compile admits nothing and denies nothing.
bool value_matches(const UrlScopeValue& value, std::string_view url) {
  auto pattern = GlobPattern::compile(value.url);
  return pattern.ok() && pattern->matches(url);
}

}  // namespace

CommandScopes build_command_scopes() {
  CommandScopes scopes;
  scopes.emplace(kAgentCardUrlScope, any_web_url());
  scopes.emplace(kCapsuleAndMainUrlScope, known_sites());
  scopes.emplace(kResultCardUrlScope, any_web_url());
  return scopes;
}

base::Result<void> check_open_url(const CommandScopes& scopes, std::span<const std::uint64_t> scope_ids,
                                  std::string_view url, std::optional<std::string_view> with) {
  bool allowed = false;
  bool denied = false;
  // No value names an application, so a call that names one is admitted by none of them.
  if (!with.has_value()) {
    for (const std::uint64_t id : scope_ids) {
      const auto found = scopes.find(id);
      if (found == scopes.end()) continue;
      for (const UrlScopeValue& value : found->second.allow) allowed = allowed || value_matches(value, url);
      for (const UrlScopeValue& value : found->second.deny) denied = denied || value_matches(value, url);
    }
  }
  if (allowed && !denied) return base::Ok();
  std::string refusal(kOpenUrlRefusedPrefix);
  refusal += url;
  if (with.has_value()) {
    refusal += kWithInfix;
    refusal += *with;
  }
  return base::Err(std::move(refusal));
}

}  // namespace voxella::main
