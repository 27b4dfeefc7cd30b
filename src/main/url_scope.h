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

#include "base/result.h"

namespace voxella::main {

// Prefix of the opener's refusal; the URL follows, then " with " and the application if named.
inline constexpr std::string_view kOpenUrlRefusedPrefix = "Not allowed to open url ";

// One value of a URL scope: the URL glob it admits. The pattern stays text until a URL is checked.
struct UrlScopeValue {
  std::string url;
  friend bool operator==(const UrlScopeValue&, const UrlScopeValue&) = default;
};

// An allow list and a deny list, each in the order given.
struct UrlScope {
  std::vector<UrlScopeValue> allow;
  std::vector<UrlScopeValue> deny;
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

// The opener's check for one call: `url` must match an allow value of one of the selected scopes
// and no deny value; a call that names an application (`with`) is admitted by no value, because
// no value names one. The refusal is "Not allowed to open url <url>[ with <app>]".
base::Result<void> check_open_url(const CommandScopes& scopes, std::span<const std::uint64_t> scope_ids,
                                  std::string_view url, std::optional<std::string_view> with);

}  // namespace voxella::main
