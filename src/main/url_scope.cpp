/*
 * Builds the table of URL scopes and decides whether a URL may be opened under the scope ids a
 * caller selects. The table holds plain JSON values, and each check compiles their globs anew, so
 * nothing is cached between calls. A check gathers matches over all selected scopes first and
 * gives its verdict only afterwards. Without a matching allow value the answer is a refusal.
 */
#include "main/url_scope.h"

#include <string>
#include <utility>

#include "main/glob_pattern.h"
#include "main/site_hosts.h"

namespace voxella::main {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kAnyPage = "/*";
// `[?]` is a glob class holding one literal question mark; a bare `?` would be a wildcard. The `*`
// parts leave the query values open.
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
  return UrlScope{.allow = {url_scope_value("http://*"), url_scope_value("https://*")}, .deny = {}};
}

UrlScope known_sites() {
  UrlScope scope;
  for (const std::string& pattern : {
           https(kPellamSiteHost),
           https(kPellamSiteHost, kAnyPage),
           https(kRelaymintSiteHost),
           https(kRelaymintSiteHost, kAnyPage),
           https(kMakerSiteHost),
           https(kMakerSiteHost, kAnyPage),
           https(kWeChatOpenHost, kWeChatQrConnectPath),
           // The backend project has no entry for its bare address.
           https(kHostedBackendHost, kAnyPage),
       }) {
    scope.allow.push_back(url_scope_value(pattern));
  }
  return scope;
}

// A value without a text "url", or whose glob does not compile, matches nothing.
bool url_matches(const base::json::Value& value, std::string_view url) {
  const base::json::Value* pattern_text = value.find(kScopeUrlKey);
  if (pattern_text == nullptr || !pattern_text->is_string()) return false;
  auto pattern = GlobPattern::compile(pattern_text->as_string());
  return pattern.ok() && pattern->matches(url);
}

// With no application named, the value must lack the "app" key; otherwise its text must equal the
// name exactly. The built-in values therefore refuse a call that names one.
bool app_matches(const base::json::Value& value, std::optional<std::string_view> with) {
  const base::json::Value* app = value.find(kScopeAppKey);
  if (!with.has_value()) return app == nullptr;
  return app != nullptr && app->is_string() && app->as_string() == *with;
}

}  // namespace

base::json::Value url_scope_value(std::string_view url_pattern) {
  base::json::Value value;
  value.set(std::string(kScopeUrlKey), base::json::Value(url_pattern));
  return value;
}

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
  for (const std::uint64_t id : scope_ids) {
    const auto found = scopes.find(id);
    // An unknown id adds nothing, so an empty or wholly unknown id list ends in refusal.
    if (found == scopes.end()) continue;
    for (const base::json::Value& value : found->second.allow) {
      allowed = allowed || (url_matches(value, url) && app_matches(value, with));
    }
    // Deny values are matched by URL alone, whatever application is named. One match outweighs
    // allows from every selected scope, in any id order.
    for (const base::json::Value& value : found->second.deny) denied = denied || url_matches(value, url);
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
