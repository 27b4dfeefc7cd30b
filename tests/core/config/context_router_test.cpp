/*
 * Tests how an application name and window title become a route of domain, scene and confidence.
 * The YAML samples are parsed into process entries and title rules, build_context_router combines
 * the two, and each lookup compares lower-cased text. The process entry is needed first; for a
 * listed browser with a non-empty title, a matching title rule then replaces its route. The later
 * tests cover the loaders, which read the same samples from a folder, log a summary on success and
 * return an error text on failure.
 */
#include "core/config/context_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "core/config/temp_tree.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {
using testing::TempTree;

}  // namespace

// Lets gtest print a readable route when a comparison fails. gtest finds it by argument-dependent
// lookup, so it stands in voxella::core itself and not in the file-local namespace.
void PrintTo(const AppRoute& r, std::ostream* os) {
  *os << domain_name(r.domain) << "/" << scene_name(r.scene) << "/" << r.confidence;
}

namespace VOXELLA_FILE_LOCAL {

// Holds 8 names in 5 entries. WeChat.exe and wechat.exe differ only in case, so the router keeps 7
// mappings, and the later entry, creative, wins. Mixed case elsewhere shows that the file need not
// be lower-case.
constexpr std::string_view kProcessMap = R"(version: "1"
processes:
  - executables: [Code.exe, Cursor.EXE]
    domain: code
    scene: document
    confidence: 0.9
    note: editors
  - executables: [Chrome.EXE, msedge.exe]
    domain: general
    scene: plain_input
    confidence: 0.5
  - executables: [WeChat.exe]
    domain: customer_service
    scene: chat_reply
    confidence: 0.6
  - executables: [wechat.exe]
    domain: creative
    scene: chat_reply
    confidence: 0.7
  - executables: [ΣΟΦΊΑ.exe, İNCE.exe]
    domain: creative
    scene: document
    confidence: 0.8
)";

// The two chat rules give no priority and get the default of 50. By priority the order of trial is
// sigma 90, code 80, chat-a, chat-b, everything 10; the catch-all rule with the empty keyword must
// stay lowest, or it would hide the rules after it.
constexpr std::string_view kTitleRules = R"(version: "2"
applies_to_processes: [chrome.exe, MSEDGE.exe, firefox.exe, ΣΟΦΊΑ.exe]
rules:
  - name: chat-a
    keywords: [Inbox]
    domain: customer_service
    scene: chat_reply
    confidence: 0.71
  - name: chat-b
    keywords: [Issues]
    domain: customer_service
    scene: document
    confidence: 0.72
  - name: code
    priority: 80
    keywords: [pull request, GITHUB]
    domain: code
    scene: document
    confidence: 0.8
  - name: everything
    priority: 10
    keywords: ["", never]
    domain: creative
    scene: command
    confidence: 0.1
  - name: sigma
    priority: 90
    keywords: [ΛΌΓΟΣ]
    domain: creative
    scene: document
    confidence: 0.95
)";

// Parses both samples straight from memory, so routing tests need no files. The parsed lists are
// moved into the router, which is returned by value for each test to own.
ContextRouter sample_router() {
  auto processes = parse_process_map(kProcessMap);
  auto rules = parse_browser_title_rules(kTitleRules);
  EXPECT_TRUE(processes.ok()) << processes.error();
  EXPECT_TRUE(rules.ok()) << rules.error();
  return build_context_router(std::move(*processes), std::move(*rules));
}

TEST(ContextRouter, RoutesByExecutableAndBrowserTitle) {
  const ContextRouter router = sample_router();
  struct Case {
    std::string app;
    std::string title;
    AppRoute expected;
  };
  // Two rows are easy to misread. "GitHub inbox" in firefox.exe matches the code rule, yet the
  // result is the default, because a browser absent from the process map gets no title rules.
  // "Issues inbox" contains the keywords of both chat-a and chat-b, and chat-a wins with 0.71 by
  // its place in the file.
  const Case cases[] = {
      {"code.exe", "main.cpp", {Domain::Code, Scene::Document, 0.9f}},
      {"CURSOR.exe", "", {Domain::Code, Scene::Document, 0.9f}},
      {"chrome.exe", "", {Domain::General, Scene::PlainInput, 0.5f}},  // empty title: process entry
      {"chrome.exe", "My inbox - Mail", {Domain::CustomerService, Scene::ChatReply, 0.71f}},
      // Higher priority later in the file beats both priority-50 rules.
      {"chrome.exe", "Pull Request · github", {Domain::Code, Scene::Document, 0.8f}},
      // Equal priority: the rule earlier in the file wins although both keywords occur.
      {"MSEDGE.EXE", "Issues inbox", {Domain::CustomerService, Scene::ChatReply, 0.71f}},
      // The empty keyword matches any non-empty title of a listed browser.
      {"msedge.exe", "some page", {Domain::Creative, Scene::Command, 0.1f}},
      // Listed as a browser but absent from the process map.
      {"firefox.exe", "GitHub inbox", kUnlistedAppRoute},
      {"wechat.exe", "GitHub", {Domain::Creative, Scene::ChatReply, 0.7f}},  // later entry wins; not a browser
      {"unknown", "", kUnlistedAppRoute},
      {"", "", kUnlistedAppRoute},
      {"notepad.exe", "GitHub", kUnlistedAppRoute},
      // Full lower-casing: final sigma in the title and keyword, capital sigma in the name.
      {"σοφία.exe", "ο λόγος", {Domain::Creative, Scene::Document, 0.95f}},
      {"ΣΟΦΊΑ.EXE", "ΛΌΓΟΣ ΚΑΙ", {Domain::Creative, Scene::Document, 0.95f}},
      {"i̇nce.exe", "", {Domain::Creative, Scene::Document, 0.8f}},  // İ lower-cases to i + U+0307
      {"ince.exe", "", kUnlistedAppRoute},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_app_context(router, c.app, c.title), c.expected) << c.app << " | " << c.title;
  }
}

TEST(ContextRouter, RoutesSnapshotsByNameAndTitle) {
  // A type local to the test, which the overload can accept only as a template that relies on the
  // field names. Renaming a field here or in that overload breaks the build.
  struct Snapshot {
    std::string app_name;
    std::string app_executable;
    std::string window_title;
  };
  const ContextRouter router = sample_router();
  // app_executable carries a whole path while the map holds bare names; the expected route is the
  // one that app_name and the title give.
  EXPECT_EQ(route_app_context(router, Snapshot{"Chrome.exe", "C:\\x\\chrome.exe", "inbox"}),
            (AppRoute{Domain::CustomerService, Scene::ChatReply, 0.71f}));
  EXPECT_EQ(route_app_context(router, Snapshot{"unknown", "unknown", ""}), kUnlistedAppRoute);
}

TEST(ContextRouter, EmptyInputsRouteEverythingToTheDefault) {
  base::CapturedLines log;
  // No entries and no rules is a valid setup: building still logs its line, with zero counts, and
  // route falls back to the default for whatever it is asked.
  const ContextRouter router = build_context_router({}, {});
  EXPECT_EQ(router.route("code.exe", "x"), kUnlistedAppRoute);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[router] 初始化完成: 0 条进程映射, 0 条浏览器规则"}));
}

TEST(ContextRouter, LowerCaseIsTheFullUnicodeMapping) {
  // A capital sigma becomes ς at the end of a word, here before a space and before a full stop.
  // The lone Σ below has no letter before it and so becomes plain σ.
  EXPECT_EQ(lower_case("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");
  EXPECT_EQ(lower_case("Σ"), "σ");
  // İ becomes two code points, i and the combining dot U+0307, whose UTF-8 bytes are CC 87. The
  // lower-cased text can thus be longer than the input, so a byte-for-byte or in-place conversion
  // would not do.
  EXPECT_EQ(lower_case("İstanbul"), "i\xCC\x87stanbul");
  EXPECT_EQ(lower_case("ÀÉÎ Code.EXE"), "àéî code.exe");
  EXPECT_EQ(lower_case("ẞ"), "ß");
}

TEST(LoadProcessMap, LogsAndKeepsFileOrder) {
  TempTree tree;
  tree.file("configs/process_map.yaml", kProcessMap);
  base::CapturedLines log;
  auto processes = load_process_map(tree / "configs");
  ASSERT_TRUE(processes.ok()) << processes.error();
  ASSERT_EQ(processes->size(), 5u);
  // The loader keeps names as written; folding them to lower case is left to the router.
  EXPECT_EQ(processes->front().executables, (std::vector<std::string>{"Code.exe", "Cursor.EXE"}));
  EXPECT_EQ(processes->front().note, "editors");
  EXPECT_EQ(processes->back().domain, Domain::Creative);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[config] 已加载进程映射表: 5 条规则"}));

  // Counts differ by stage: the loader reported 5 entries, while the router reports 7 distinct
  // names once the two spellings of wechat.exe have merged.
  base::CapturedLines build_log;
  build_context_router(std::move(*processes), {});
  EXPECT_EQ(build_log.lines(), (std::vector<std::string>{"[router] 初始化完成: 7 条进程映射, 0 条浏览器规则"}));
}

TEST(LoadBrowserTitleRules, LogsTheRulesAndProcesses) {
  TempTree tree;
  tree.file("configs/browser_title_rules.yaml", kTitleRules);
  base::CapturedLines log;
  auto rules = load_browser_title_rules(tree / "configs");
  ASSERT_TRUE(rules.ok()) << rules.error();
  EXPECT_EQ(rules->version, "2");
  // The first rule, chat-a, has no priority in the file, so this is the default.
  EXPECT_EQ(rules->rules[0].priority, 50u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[config] 已加载浏览器标题规则: 5 条规则, 适用进程: [\"chrome.exe\", \"MSEDGE.exe\", "
                             "\"firefox.exe\", \"ΣΟΦΊΑ.exe\"]"}));

  // Rewrites the file with only a version. Missing rules and processes count as empty lists, not
  // as a fault, and the log shows "[]".
  tree.file("configs/browser_title_rules.yaml", "version: x\n");
  base::CapturedLines empty_log;
  ASSERT_TRUE(load_browser_title_rules(tree / "configs").ok());
  EXPECT_EQ(empty_log.lines(), (std::vector<std::string>{"[config] 已加载浏览器标题规则: 0 条规则, 适用进程: []"}));
}

TEST(LoadProcessMap, RejectsBadEntriesWithTheirFault) {
  struct Case {
    std::string file;
    std::string yaml;
    std::string fault;
  };
  // Completes an entry whose earlier fields are under test, so that the intended fault is the one
  // reported.
  const std::string entry_tail = "    scene: document\n    confidence: 0.5\n";
  // Faults name the element, as in processes[0].domain, and may add a position: in "    domain:
  // Code" the value starts after 12 characters, hence column 13. Domain and scene names are
  // case-sensitive, unlike executables. When several fields are missing, the rows expect the
  // first: an entry with only a scene lacks both domain and confidence, but domain is named.
  const Case cases[] = {
      {"process_map.yaml", "processes:\n  - executables: [a]\n    domain: Code\n" + entry_tail,
       "解析 process_map.yaml 失败: processes[0].domain: unknown variant `Code`, expected one of `code`, "
       "`customer_service`, `creative`, `general` at line 3 column 13"},
      {"process_map.yaml", "processes:\n  - note: x\n", "processes[0]: missing field `executables`"},
      {"process_map.yaml", "processes:\n  - executables: []\n    scene: command\n", "processes[0]: missing field `domain`"},
      {"process_map.yaml", "processes:\n  - executables: [a]\n    domain: code\n    scene: document\n",
       "missing field `confidence`"},
      {"process_map.yaml", "processes:\n  - executables: a.exe\n    domain: code\n" + entry_tail,
       "processes[0].executables: invalid type: string \"a.exe\", expected a sequence"},
      {"process_map.yaml", "processes:\n  - [a.exe, code]\n", "invalid type: sequence, expected struct ProcessMapEntry"},
      {"browser_title_rules.yaml", "rules:\n  - keywords: [a]\n    priority: -1\n    domain: code\n" + entry_tail,
       "解析 browser_title_rules.yaml 失败: rules[0].priority: invalid type: integer `-1`, expected u32"},
      {"browser_title_rules.yaml", "rules:\n  - domain: code\n", "rules[0]: missing field `keywords`"},
      {"browser_title_rules.yaml", "rules:\n  - keywords: [a]\n    scene: command\n", "missing field `domain`"},
      {"browser_title_rules.yaml", "rules:\n  - keywords: [a]\n    domain: code\n    scene: Plain_Input\n    confidence: 1\n",
       "unknown variant `Plain_Input`, expected one of `chat_reply`, `document`, `command`, `plain_input`"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.file("configs/" + c.file, c.yaml);
    base::CapturedLines log;
    const std::string error = c.file == "process_map.yaml" ? load_process_map(tree / "configs").error()
                                                           : load_browser_title_rules(tree / "configs").error();
    // The expected fault is a fragment, so a row can leave out the file prefix or the position.
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.yaml << " -> " << error;
    // A failed load logs nothing itself; the returned error is the only report.
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace voxella::core
