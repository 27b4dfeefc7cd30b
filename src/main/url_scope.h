#pragma once
// URL scopes: the allow and deny lists that decide which outside addresses the opener may hand to
// the system for a page, and the check the opener runs before opening anything.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace voxella::main {

// Prefix of the opener's refusal; the URL follows, then " with " and the application if named.
inline constexpr std::string_view kOpenUrlRefusedPrefix = "Not allowed to open url ";

// Key of a scope value's URL glob ({"url": "https://*"}); the glob stays text until a URL is
// checked.
inline constexpr std::string_view kScopeUrlKey = "url";
// Key of the application a scope value lets a URL be opened with; no built-in value has one.
inline constexpr std::string_view kScopeAppKey = "app";

// An allow list and a deny list of JSON scope values, each in the order given.
struct UrlScope {
  std::vector<base::json::Value> allow;
  std::vector<base::json::Value> deny;
  friend bool operator==(const UrlScope&, const UrlScope&) = default;
};

// Scope id to scope; the capability table's entries point into it by id.
using CommandScopes = std::map<std::uint64_t, UrlScope>;

// Scope ids of the three open_url grants, numbered in grant-group order.
inline constexpr std::uint64_t kAgentCardUrlScope = 1;
inline constexpr std::uint64_t kCapsuleAndMainUrlScope = 2;
inline constexpr std::uint64_t kResultCardUrlScope = 3;

// The built-in scopes: 1 and 3 admit any http or https URL, 2 only the program's known sites.
CommandScopes build_command_scopes();

// A scope value admitting `url_pattern` with no application: {"url": url_pattern}.
base::json::Value url_scope_value(std::string_view url_pattern);

// The opener's check for one call: `url` must match an allow value of one of the selected scopes
// and no deny value. A value that names no application admits only a call that names none; a
// value that is no object or has no text "url" admits nothing. The refusal is
// "Not allowed to open url <url>[ with <app>]".
base::Result<void> check_open_url(const CommandScopes& scopes, std::span<const std::uint64_t> scope_ids,
                                  std::string_view url, std::optional<std::string_view> with);

}  // namespace voxella::main
