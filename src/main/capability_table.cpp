/*
 * Declares as compile-time tables which plugin commands each window label may call, expands them
 * into a lookup map and decides single calls against that map. build_capability_table walks
 * groups, permissions and commands and files one entry per command under a key such as
 * "plugin:event|listen". authorize looks the same kind of key up, filters its entries by page
 * origin and label, and gathers the URL scopes of those that remain. The key format and the label
 * patterns are what tie the two halves together. authorize changes nothing in the table.
 */
#include "main/capability_table.h"

#include <algorithm>
#include <span>
#include <utility>

#include "main/built_in_value.h"

namespace voxella::main {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kRefusalPrefix = "Command ";
constexpr std::string_view kRefusalSuffix = " not allowed by ACL";

// One permission of a grant group: some commands of one plugin, optionally with a URL scope.
struct PermissionDecl {
  // The bare plugin name, such as "window"; command_key adds the prefix and the separator.
  std::string_view plugin;
  Names commands;
  // Copied to the entry of every command in this permission; nullopt means the entry adds no scope
  // id to a grant.
  std::optional<std::uint64_t> scope_id;
};

// A grant group admits a fixed set of window or webview label patterns, always for local pages.
struct GrantGroupDecl {
  // A caller needs to match a pattern in just one of the two lists. An empty list matches nobody,
  // so a group with only webview patterns is decided by the webview label alone.
  Names window_patterns;
  Names webview_patterns;
  std::span<const PermissionDecl> permissions;
};

// --- agent-card grant ---------------------------------------------------------------------------
constexpr std::string_view kAgentCardWebviews[] = {kAgentCardLabel};
// Shared by the agent-card and result-card grants, so an addition here reaches both windows.
constexpr std::string_view kEmitListen[] = {"emit", "listen"};
// Shared by three groups, each pairing it with its own URL scope. The scope id in the grant is
// therefore what tells the calls of different windows apart.
constexpr std::string_view kOpenUrl[] = {"open_url"};
constexpr std::string_view kAgentCardWindow[] = {
    "current_monitor", "hide", "is_maximized",   "maximize",        "minimize",   "set_focus",  "set_position",
    "set_size",        "show", "start_dragging", "toggle_maximize", "unmaximize", "unminimize",
};
constexpr PermissionDecl kAgentCardPermissions[] = {
    {"event", kEmitListen, std::nullopt},
    {"opener", kOpenUrl, kAgentCardUrlScope},
    {"window", kAgentCardWindow, std::nullopt},
};

// --- capsule-and-main grant ---------------------------------------------------------------------
constexpr std::string_view kCapsuleAndMainWindows[] = {kCapsuleLabel, kMainLabel};
// The framework's default lists of its core plugins.
constexpr std::string_view kAppDefault[] = {
    "bundle_type",     "framework_version",         "identifier", "name", "register_listener",
    "remove_listener", "supports_multiple_windows", "version",
};
constexpr std::string_view kEventDefault[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImageDefault[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenuDefault[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::string_view kPathDefault[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};
constexpr std::string_view kResourcesDefault[] = {"close"};
constexpr std::string_view kTrayDefault[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
constexpr std::string_view kWebviewDefault[] = {
    "get_all_webviews",
    "internal_toggle_devtools",
    "webview_position",
    "webview_size",
};
constexpr std::string_view kWindowDefault[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title",
};
constexpr std::string_view kDialogDefault[] = {"message", "save", "open"};
constexpr std::string_view kDialogOpen[] = {"open"};
constexpr std::string_view kProcessDefault[] = {"exit", "restart"};
constexpr std::string_view kUpdaterDefault[] = {"check", "download", "install", "download_and_install"};
// The window default list is mostly queries; these entries add showing, hiding, moving and
// resizing. They apply to the main window as well, because the group's patterns cover both labels.
constexpr std::string_view kCapsuleWindowExtras[] = {
    "current_monitor", "hide", "show", "set_position", "set_size", "set_ignore_cursor_events",
};
constexpr PermissionDecl kCapsuleAndMainPermissions[] = {
    {"app", kAppDefault, std::nullopt},
    {"event", kEventDefault, std::nullopt},
    {"image", kImageDefault, std::nullopt},
    {"menu", kMenuDefault, std::nullopt},
    {"path", kPathDefault, std::nullopt},
    {"resources", kResourcesDefault, std::nullopt},
    {"tray", kTrayDefault, std::nullopt},
    {"webview", kWebviewDefault, std::nullopt},
    {"window", kWindowDefault, std::nullopt},
    // The dialog default list and its own open permission both name open: two entries.
    {"dialog", kDialogDefault, std::nullopt},
    {"dialog", kDialogOpen, std::nullopt},
    {"opener", kOpenUrl, kCapsuleAndMainUrlScope},
    {"process", kProcessDefault, std::nullopt},
    {"updater", kUpdaterDefault, std::nullopt},
    // current_monitor is also in the window default list: two entries.
    {"window", kCapsuleWindowExtras, std::nullopt},
};

// --- result-card grant --------------------------------------------------------------------------
constexpr std::string_view kResultCardWebviews[] = {kResultCardLabel};
constexpr std::string_view kResultCardWindow[] = {"current_monitor", "hide", "set_position", "set_size", "show"};
constexpr PermissionDecl kResultCardPermissions[] = {
    {"event", kEmitListen, std::nullopt},
    {"opener", kOpenUrl, kResultCardUrlScope},
    {"window", kResultCardWindow, std::nullopt},
};

// --- code-review grant: no window of the program carries this label prefix ----------------------
constexpr std::string_view kCodeReviewWindows[] = {"code-review-window-*"};
constexpr std::string_view kListenUnlisten[] = {"listen", "unlisten"};
constexpr std::string_view kClose[] = {"close"};
constexpr PermissionDecl kCodeReviewPermissions[] = {
    {"event", kListenUnlisten, std::nullopt},
    {"window", kClose, std::nullopt},
};

// --- tray-popup grant ---------------------------------------------------------------------------
constexpr std::string_view kTrayPopupWebviews[] = {kTrayPopupLabel};
constexpr std::string_view kListen[] = {"listen"};
constexpr PermissionDecl kTrayPopupPermissions[] = {
    {"event", kListen, std::nullopt},
};

// In resolution order: an earlier group's entry always comes first in a key's entry list, and
// the order numbers the URL scopes.
// clang-format off
constexpr GrantGroupDecl kGrantGroups[] = {
    {{}, kAgentCardWebviews, kAgentCardPermissions},
    {kCapsuleAndMainWindows, {}, kCapsuleAndMainPermissions},
    {{}, kResultCardWebviews, kResultCardPermissions},
    {kCodeReviewWindows, {}, kCodeReviewPermissions},
    {{}, kTrayPopupWebviews, kTrayPopupPermissions},
};
// clang-format on

constexpr std::size_t entry_count(const GrantGroupDecl& group) {
  // Counts entries, not distinct keys: a command named by two permissions of the group counts
  // twice, just as it later gets two entries in the table.
  std::size_t count = 0;
  for (const PermissionDecl& permission : group.permissions) count += permission.commands.size();
  return count;
}
// These totals pin the size of each grant, so a command added or dropped by accident stops the
// build. Here it is 2 event + 1 opener + 13 window commands = 16. A deliberate change to a list
// must update its number too.
static_assert(entry_count(kGrantGroups[0]) == 16, "agent-card grant");
static_assert(entry_count(kGrantGroups[1]) == 109, "capsule-and-main grant");
static_assert(entry_count(kGrantGroups[2]) == 8, "result-card grant");
static_assert(entry_count(kGrantGroups[3]) == 3, "code-review grant");
static_assert(entry_count(kGrantGroups[4]) == 1, "tray-popup grant");

// An empty list gives an empty vector, which any_matches treats as no match. A pattern that does
// not compile throws from expect_built_in instead of being skipped, since skipping it would
// silently narrow the grant.
std::vector<GlobPattern> compile_labels(Names patterns) {
  std::vector<GlobPattern> compiled;
  compiled.reserve(patterns.size());
  for (const std::string_view pattern : patterns) compiled.push_back(expect_built_in(GlobPattern::compile(pattern)));
  return compiled;
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [label](const GlobPattern& pattern) { return pattern.matches(label); });
}

// Joins the parts as "plugin:window|set_size". Lookups compare whole keys, so callers of authorize
// must use exactly this form.
std::string command_key(std::string_view plugin, std::string_view command) {
  std::string key(kPluginKeyPrefix);
  key += plugin;
  key += '|';
  key += command;
  return key;
}

}  // namespace

// The kinds must agree first, so a remote page never passes a local context, whatever its URL. A
// remote context without a pattern admits nothing.
bool GrantContext::admits(const PageOrigin& origin) const {
  if (kind != origin.kind) return false;
  if (kind == PageOrigin::Kind::Local) return true;
  return remote_url.has_value() && remote_url->matches(origin.url);
}

std::string acl_refusal(std::string_view command_key) {
  std::string text(kRefusalPrefix);
  text += command_key;
  text += kRefusalSuffix;
  return text;
}

base::Result<AccessGrant> CapabilityTable::authorize(std::string_view command_key, const CallSite& caller) const {
  // Denial comes first and overrides any grant, for every caller, because the entries' contexts
  // and patterns are not consulted. A key with an empty entry list does not count as denied.
  if (const auto denied = denied_commands.find(command_key);
      denied != denied_commands.end() && !denied->second.empty()) {
    return base::Err(acl_refusal(command_key));
  }
  const bool plugin_command = command_key.starts_with(kPluginKeyPrefix);
  // With the check off, a local page's call of a command without the plugin prefix passes with no
  // scope ids. The same call from a remote page goes on to the lookup and is refused unless the
  // table has an entry for it.
  if (!plugin_command && !app_command_check && caller.origin.kind == PageOrigin::Kind::Local) {
    return AccessGrant{};
  }

  // Kept apart from the scope ids because an admitted call may well have none:
  // "plugin:window|hide" from the capsule is allowed with an empty list.
  bool selected = false;
  AccessGrant grant;
  if (const auto found = allowed_commands.find(command_key); found != allowed_commands.end()) {
    // The loop does not stop at the first match, since a later entry may add another scope. For
    // "plugin:opener|open_url" the table has three entries, and a call from the main window and
    // webview matches only the capsule-and-main one, so it carries that single scope id.
    for (const GrantEntry& entry : found->second) {
      if (!entry.context.admits(caller.origin)) continue;
      if (!any_matches(entry.webview_patterns, caller.webview_label) &&
          !any_matches(entry.window_patterns, caller.window_label)) {
        continue;
      }
      selected = true;
      // Each id is added once, in the order of its first matching entry.
      if (entry.scope_id.has_value() &&
          std::find(grant.scope_ids.begin(), grant.scope_ids.end(), *entry.scope_id) == grant.scope_ids.end()) {
        grant.scope_ids.push_back(*entry.scope_id);
      }
    }
  }
  // Unknown keys, wrong origins and unmatched labels all end here with the same text, so the
  // caller cannot tell which test failed.
  if (!selected) return base::Err(acl_refusal(command_key));
  return grant;
}

CapabilityTable build_capability_table() {
  CapabilityTable table;
  for (const GrantGroupDecl& group : kGrantGroups) {
    for (const PermissionDecl& permission : group.permissions) {
      for (const std::string_view command : permission.commands) {
        GrantEntry entry;
        // The default context is local with no URL pattern, so none of the built-in entries admits
        // a remote page.
        entry.context = GrantContext{};
        // Compiled anew for each command, so every entry owns its patterns and needs nothing from
        // the declarations afterwards.
        entry.window_patterns = compile_labels(group.window_patterns);
        entry.webview_patterns = compile_labels(group.webview_patterns);
        entry.scope_id = permission.scope_id;
        // The first use of a key creates its list and later ones append, which keeps group order.
        // "plugin:window|current_monitor" ends with four entries: one from agent-card, two from
        // capsule-and-main and one from result-card.
        table.allowed_commands[command_key(permission.plugin, command)].push_back(std::move(entry));
      }
    }
  }
  table.command_scopes = build_command_scopes();
  return table;
}

}  // namespace voxella::main
