#pragma once
// The capability table: which framework plugin commands the page in each window may call, and the
// access decision the framework's IPC bridge takes with it on every call. Built once at start-up,
// read-only afterwards, so it may be read from any thread without a lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "main/glob_pattern.h"
#include "main/url_scope.h"

namespace voxella::main {

// Labels of the program's windows; each shows its page in a webview of the same label.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kCapsuleLabel = "capsule";
inline constexpr std::string_view kAgentCardLabel = "agent-card";
inline constexpr std::string_view kResultCardLabel = "result-card";
inline constexpr std::string_view kTrayPopupLabel = "tray-popup";

// Prefix of every framework plugin command key ("plugin:window|set_size").
inline constexpr std::string_view kPluginKeyPrefix = "plugin:";

// Where the calling page came from: the program's own embedded pages, or a remote URL.
struct PageOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // set for a remote page only

  static PageOrigin local() { return {}; }
  static PageOrigin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

// The origin a grant entry admits: local pages, or remote pages whose URL matches the pattern.
struct GrantContext {
  PageOrigin::Kind kind = PageOrigin::Kind::Local;
  std::optional<GlobPattern> remote_url;  // set for a remote context only

  bool admits(const PageOrigin& origin) const;
};

// One grant of one command key.
struct GrantEntry {
  GrantContext context;
  std::vector<GlobPattern> window_patterns;   // matched against the calling window's label
  std::vector<GlobPattern> webview_patterns;  // matched against the calling webview's label
  std::optional<std::uint64_t> scope_id;      // into the command scopes; open_url only
};

// Command key to its grant entries, in grant-group order.
using CommandGrants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// Who is calling: the window holding the page, its webview and the page's origin.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  PageOrigin origin;
};

// What an admitted call carries to its command: the scope ids of the entries that admitted it.
struct AccessGrant {
  std::vector<std::uint64_t> scope_ids;
};

struct CapabilityTable {
  CommandGrants allowed_commands;
  CommandGrants denied_commands;  // empty: nothing is denied by name
  CommandScopes command_scopes;
  std::map<std::string, UrlScope> global_scopes;  // empty: no plugin-wide scope
  // Off: the program's own commands are not looked up; their window checks are the command
  // layer's own.
  bool app_command_check = false;

  // The access decision for one call of `command_key` from `caller`. A refused call fails with
  // "Command <key> not allowed by ACL" and must run no command code.
  base::Result<AccessGrant> authorize(std::string_view command_key, const CallSite& caller) const;
};

// Builds the built-in table from its five grant groups. A label pattern that does not compile is a
// programmer error and throws std::logic_error; the built-in patterns always compile.
CapabilityTable build_capability_table();

// The refusal text of the table: "Command <key> not allowed by ACL".
std::string acl_refusal(std::string_view command_key);

}  // namespace voxella::main
