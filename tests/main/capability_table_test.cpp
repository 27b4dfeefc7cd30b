/*
 * Checks the built-in table of allowed commands in two ways: by its shape, with exact counts and
 * the grant groups behind each key, and by its answers to sample calls. Entries carry no group
 * number, so a helper works it out from their label patterns, and the shape tests rest on that.
 * The tests share one constant table, except the last, which builds its own in order to change it.
 * Adding or removing a grant means updating the counts, the list of keys and often the sample
 * calls together.
 */
#include "main/capability_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxella::main {
namespace VOXELLA_FILE_LOCAL {

const CapabilityTable& table() {
  // Built at the first call and then shared by the tests. It is const because a change made by one
  // test would leak into the others.
  static const CapabilityTable built = build_capability_table();
  return built;
}

std::vector<std::string> texts(const std::vector<GlobPattern>& patterns) {
  std::vector<std::string> out;
  // Keeps the order of the patterns, so the comparisons in group_of depend on it: {"main",
  // "capsule"} would not be taken for group 2.
  for (const GlobPattern& pattern : patterns) out.push_back(pattern.text());
  return out;
}

// Grant group number of an entry (1 agent card .. 5 tray popup), told apart by its patterns.
int group_of(const GrantEntry& entry) {
  using V = std::vector<std::string>;
  // Both lists are compared in full, so an entry with an extra pattern, or with patterns of both
  // kinds, fits no group and gives 0. The shape test treats 0 as a failure, which exposes a grant
  // added without a group here.
  const V windows = texts(entry.window_patterns);
  const V webviews = texts(entry.webview_patterns);
  if (windows.empty() && webviews == V{"agent-card"}) return 1;
  if (windows == V{"capsule", "main"} && webviews.empty()) return 2;
  if (windows.empty() && webviews == V{"result-card"}) return 3;
  if (windows == V{"code-review-window-*"} && webviews.empty()) return 4;
  if (windows.empty() && webviews == V{"tray-popup"}) return 5;
  return 0;
}

TEST(CapabilityTable, HasTheBuiltInShape) {
  const CapabilityTable& t = table();
  std::size_t entries = 0;
  std::size_t label_patterns = 0;
  std::map<int, std::size_t> entries_per_group;
  for (const auto& [key, list] : t.allowed_commands) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_FALSE(key.starts_with("plugin:deep-link|")) << key;
    EXPECT_FALSE(key.starts_with("plugin:global-shortcut|")) << key;
    // Starts again for each key. Group numbers may repeat but not fall: 1, 2, 2, 3 passes and 2, 1
    // fails.
    int previous_group = 0;
    for (const GrantEntry& entry : list) {
      ++entries;
      label_patterns += entry.window_patterns.size() + entry.webview_patterns.size();
      EXPECT_EQ(entry.context.kind, PageOrigin::Kind::Local) << key;
      const int group = group_of(entry);
      ASSERT_NE(group, 0) << key;
      EXPECT_GE(group, previous_group) << key << ": entries out of group order";
      previous_group = group;
      ++entries_per_group[group];
      // Checked in both directions: an open_url entry without a scope fails, and so does any other
      // entry that has one.
      EXPECT_EQ(entry.scope_id.has_value(), key == "plugin:opener|open_url") << key;
    }
  }
  EXPECT_EQ(t.allowed_commands.size(), 115u);
  EXPECT_EQ(entries, 137u);
  // Follows from the group sizes below: group 2 has two patterns an entry and the others one, so
  // 109 * 2 + 16 + 8 + 3 + 1 = 246.
  EXPECT_EQ(label_patterns, 246u);
  EXPECT_EQ(entries_per_group, (std::map<int, std::size_t>{{1, 16}, {2, 109}, {3, 8}, {4, 3}, {5, 1}}));
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  // With this off, the app's own commands need no entry in the table. That is why
  // "get_preferences" and "tray_popup_ready" are admitted for local pages further down although
  // every key here starts with "plugin:".
  EXPECT_FALSE(t.app_command_check);
  ASSERT_EQ(t.command_scopes.size(), 3u);
  // With ids in ascending order, three entries running from 1 to 3 can only be 1, 2 and 3.
  EXPECT_EQ(t.command_scopes.begin()->first, 1u);
  EXPECT_EQ(t.command_scopes.rbegin()->first, 3u);
}

TEST(CapabilityTable, KeysWithSeveralEntriesListThemInGroupOrder) {
  struct Case {
    const char* key;
    std::vector<int> groups;
  };
  // Lists the keys that several entries share and also those with a single entry outside group 2,
  // such as "plugin:window|close" for the code-review windows. A group that appears twice, as in
  // {2, 2}, means two separate entries from the same grant.
  const Case cases[] = {
      {"plugin:event|listen", {1, 2, 3, 4, 5}}, {"plugin:window|current_monitor", {1, 2, 2, 3}},
      {"plugin:event|emit", {1, 2, 3}},         {"plugin:opener|open_url", {1, 2, 3}},
      {"plugin:window|hide", {1, 2, 3}},        {"plugin:window|set_position", {1, 2, 3}},
      {"plugin:window|set_size", {1, 2, 3}},    {"plugin:window|show", {1, 2, 3}},
      {"plugin:window|is_maximized", {1, 2}},   {"plugin:dialog|open", {2, 2}},
      {"plugin:event|unlisten", {2, 4}},        {"plugin:window|close", {4}},
      {"plugin:window|maximize", {1}},          {"plugin:window|minimize", {1}},
      {"plugin:window|set_focus", {1}},         {"plugin:window|start_dragging", {1}},
      {"plugin:window|toggle_maximize", {1}},   {"plugin:window|unmaximize", {1}},
      {"plugin:window|unminimize", {1}},
  };
  std::size_t listed_entries = 0;
  for (const Case& c : cases) {
    const auto found = table().allowed_commands.find(std::string(c.key));
    ASSERT_NE(found, table().allowed_commands.end()) << c.key;
    std::vector<int> groups;
    // Groups are collected in stored order, so the comparison covers the order as well as the
    // members.
    for (const GrantEntry& entry : found->second) groups.push_back(group_of(entry));
    EXPECT_EQ(groups, c.groups) << c.key;
    listed_entries += groups.size();
  }
  // Every other key has exactly one entry, from the capsule-and-main grant.
  std::size_t others = 0;
  for (const auto& [key, list] : table().allowed_commands) {
    bool listed = false;
    for (const Case& c : cases) listed = listed || key == c.key;
    if (listed) continue;
    ++others;
    ASSERT_EQ(list.size(), 1u) << key;
    EXPECT_EQ(group_of(list.front()), 2) << key;
  }
  EXPECT_EQ(others, 96u);
  // The 19 keys above hold 41 entries and the other 96 hold one each, which gives the same 137 as
  // the shape test. A key missing from the list cannot slip by, because it has to pass as a plain
  // group 2 key.
  EXPECT_EQ(listed_entries + others, 137u);
}

TEST(CapabilityTable, OpenUrlEntriesPointAtTheirGroupsScope) {
  const auto& entries = table().allowed_commands.at("plugin:opener|open_url");
  ASSERT_EQ(entries.size(), 3u);
  // The positions are those of groups 1, 2 and 3 in the list above. A swapped id would let one
  // window open addresses by another window's scope.
  EXPECT_EQ(entries[0].scope_id, kAgentCardUrlScope);
  EXPECT_EQ(entries[1].scope_id, kCapsuleAndMainUrlScope);
  EXPECT_EQ(entries[2].scope_id, kResultCardUrlScope);
}

TEST(CapabilityTable, DecidesEachCallByKeyLabelAndOrigin) {
  struct Case {
    const char* what;
    const char* key;
    const char* window;
    const char* webview;
    PageOrigin origin;
    bool allowed;
  };
  const PageOrigin local = PageOrigin::local();
  const PageOrigin remote = PageOrigin::remote("https://open.weixin.qq.com/connect/qrconnect?appid=a");
  // A grant applies when the label of its own kind matches: the agent card's goes by webview, the
  // capsule's by window. So start_dragging passes for webview "agent-card" inside window "main",
  // but not for "main" alone. The origin counts as well: the built-in entries are all local, so a
  // remote page is refused even under the label "main".
  const Case cases[] = {
      {"main listens", "plugin:event|listen", "main", "main", local, true},
      {"main checks for updates", "plugin:updater|check", "main", "main", local, true},
      {"main installs an update", "plugin:updater|download_and_install", "main", "main", local, true},
      {"main restarts", "plugin:process|restart", "main", "main", local, true},
      {"main closes resources", "plugin:resources|close", "main", "main", local, true},
      {"main may not close its window", "plugin:window|close", "main", "main", local, false},
      {"main may not start a drag", "plugin:window|start_dragging", "main", "main", local, false},
      {"main may not maximize", "plugin:window|maximize", "main", "main", local, false},
      {"capsule sets ignore-cursor", "plugin:window|set_ignore_cursor_events", "capsule", "capsule", local, true},
      {"capsule may not drag", "plugin:window|start_dragging", "capsule", "capsule", local, false},
      {"capsule may not maximize", "plugin:window|maximize", "capsule", "capsule", local, false},
      {"agent card drags", "plugin:window|start_dragging", "agent-card", "agent-card", local, true},
      {"agent card unminimizes", "plugin:window|unminimize", "agent-card", "agent-card", local, true},
      {"agent card double-click maximize", "plugin:window|internal_toggle_maximize", "agent-card", "agent-card", local,
       false},
      {"agent card may not unlisten", "plugin:event|unlisten", "agent-card", "agent-card", local, false},
      {"result card sizes itself", "plugin:window|set_size", "result-card", "result-card", local, true},
      {"result card may not drag", "plugin:window|start_dragging", "result-card", "result-card", local, false},
      {"result card may not unlisten", "plugin:event|unlisten", "result-card", "result-card", local, false},
      {"tray popup listens", "plugin:event|listen", "tray-popup", "tray-popup", local, true},
      {"tray popup may not unlisten", "plugin:event|unlisten", "tray-popup", "tray-popup", local, false},
      {"tray popup own command", "tray_popup_ready", "tray-popup", "tray-popup", local, true},
      {"main own command", "get_preferences", "main", "main", local, true},
      {"deep link from main", "plugin:deep-link|get_current", "main", "main", local, false},
      {"global shortcut from main", "plugin:global-shortcut|register", "main", "main", local, false},
      {"global shortcut from agent card", "plugin:global-shortcut|register", "agent-card", "agent-card", local, false},
      {"label that only starts with main", "plugin:event|listen", "mainx", "mainx", local, false},
      {"label that only starts with capsule", "plugin:window|show", "capsule2", "capsule2", local, false},
      {"label that only ends with main", "plugin:event|emit", "xmain", "xmain", local, false},
      {"code-review window listens", "plugin:event|listen", "code-review-window-1", "code-review-window-1", local,
       true},
      {"code-review window closes", "plugin:window|close", "code-review-window-1", "code-review-window-1", local, true},
      {"agent card grant goes by webview label", "plugin:window|start_dragging", "main", "agent-card", local, true},
      {"capsule grant goes by window label", "plugin:window|set_ignore_cursor_events", "capsule", "other", local, true},
      {"wechat view framework command", "plugin:event|listen", "wechat-auth", "wechat-auth", remote, false},
      {"wechat view own command", "get_preferences", "wechat-auth", "wechat-auth", remote, false},
      {"remote page in main", "plugin:event|listen", "main", "main", remote, false},
      {"remote page in main own command", "get_preferences", "main", "main", remote, false},
      {"unknown plugin key", "plugin:window|no_such_command", "main", "main", local, false},
  };
  for (const Case& c : cases) {
    const auto decision = table().authorize(c.key, CallSite{c.window, c.webview, c.origin});
    EXPECT_EQ(decision.ok(), c.allowed) << c.what;
    if (!decision.ok()) {
      // The refusal names only the command and not the label or the origin that failed, so the
      // text is the same for each cause.
      EXPECT_EQ(decision.error(), std::string("Command ") + c.key + " not allowed by ACL") << c.what;
    }
  }
}

TEST(CapabilityTable, AdmittedCallCarriesItsScopeIdsOnce) {
  struct Case {
    const char* label;
    std::vector<std::uint64_t> scope_ids;
  };
  // Each of these labels matches one of the three open_url entries, so exactly one id comes back.
  // "main" and "capsule" belong to the same grant and share theirs.
  const Case cases[] = {
      {"agent-card", {kAgentCardUrlScope}},
      {"main", {kCapsuleAndMainUrlScope}},
      {"capsule", {kCapsuleAndMainUrlScope}},
      {"result-card", {kResultCardUrlScope}},
  };
  for (const Case& c : cases) {
    const auto decision = table().authorize("plugin:opener|open_url", CallSite{c.label, c.label, PageOrigin::local()});
    ASSERT_TRUE(decision.ok()) << c.label;
    EXPECT_EQ(decision->scope_ids, c.scope_ids) << c.label;
  }
  // Two matching entries, one admitted call, no scope.
  const auto twice = table().authorize("plugin:dialog|open", CallSite{"main", "main", PageOrigin::local()});
  ASSERT_TRUE(twice.ok());
  // Both group 2 entries for this key match "main" but neither has a scope id, so the list stays
  // empty.
  EXPECT_TRUE(twice->scope_ids.empty());
}

TEST(CapabilityTable, DeniedAndRemoteEntriesAreHonoured) {
  CapabilityTable t = build_capability_table();
  // A name in the denied map wins over any grant.
  t.denied_commands["plugin:event|listen"].push_back(t.allowed_commands.at("plugin:event|listen").front());
  // The denied entry is a copy of the first allowed one, which is the agent card's. The same call
  // would pass without it, so the refusal comes from the denied map alone.
  EXPECT_FALSE(t.authorize("plugin:event|listen", CallSite{"agent-card", "agent-card", PageOrigin::local()}).ok());

  // A remote entry admits only pages whose URL matches its pattern, and never a local page.
  GrantEntry remote;
  remote.context.kind = PageOrigin::Kind::Remote;
  remote.context.remote_url = GlobPattern::compile("https://kestrelfin.cn/*").value();
  // No built-in pattern matches "viewer", so whatever is admitted below is admitted by this entry.
  remote.window_patterns.push_back(GlobPattern::compile("viewer").value());
  // operator[] creates the key if the table lacks it; otherwise the entry joins those already
  // there.
  t.allowed_commands["plugin:window|title"].push_back(remote);
  EXPECT_TRUE(
      t.authorize("plugin:window|title", CallSite{"viewer", "viewer", PageOrigin::remote("https://kestrelfin.cn/a")})
          .ok());
  EXPECT_FALSE(
      t.authorize("plugin:window|title", CallSite{"viewer", "viewer", PageOrigin::remote("https://evil.example/")})
          .ok());
  EXPECT_FALSE(t.authorize("plugin:window|title", CallSite{"viewer", "viewer", PageOrigin::local()}).ok());
}

}  // namespace
}  // namespace voxella::main
