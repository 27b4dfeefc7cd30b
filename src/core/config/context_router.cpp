/*
 * Turns two YAML files into a lookup from an executable name and window title to an AppRoute. File
 * text passes through a parse function, whose field tables bind YAML keys to struct members, and
 * build_context_router folds the parsed structs into lower-cased names, keywords and sorted rules.
 * route() puts its own arguments through the same lower_case, so both sides of a comparison have
 * one form.
 */
#include "core/config/context_router.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/log.h"
#include "base/yaml/reader.h"
#include "core/config/configs_folder.h"

namespace voxella::core {
namespace {

namespace yaml = base::yaml;
using yaml::Presence;

constexpr std::string_view kProcessMapFile = "process_map.yaml";
constexpr std::string_view kTitleRulesFile = "browser_title_rules.yaml";
constexpr std::string_view kParseFailed = "解析 {} 失败: {}";
constexpr std::string_view kProcessMapLine = "[config] 已加载进程映射表: {} 条规则";
constexpr std::string_view kTitleRulesLine = "[config] 已加载浏览器标题规则: {} 条规则, 适用进程: {}";
constexpr std::string_view kRouterLine = "[router] 初始化完成: {} 条进程映射, {} 条浏览器规则";

base::Result<void> read_process_entry(const yaml::Value& v, ProcessMapEntry& entry) {
  const yaml::Field fields[] = {
      yaml::text_list_field("executables", Presence::Required, entry.executables),
      yaml::enum_field("domain", Presence::Required, "Domain", kDomainNames, entry.domain),
      yaml::enum_field("scene", Presence::Required, "Scene", kSceneNames, entry.scene),
      yaml::real_field("confidence", Presence::Required, entry.confidence),
      yaml::text_field("note", Presence::Optional, entry.note),
  };
  return v.record("ProcessMapEntry", fields);
}

base::Result<void> read_title_rule(const yaml::Value& v, BrowserTitleRule& rule) {
  const yaml::Field fields[] = {
      yaml::text_field("name", Presence::Optional, rule.name),
      yaml::uint32_field("priority", Presence::Optional, rule.priority),
      yaml::text_list_field("keywords", Presence::Required, rule.keywords),
      yaml::enum_field("domain", Presence::Required, "Domain", kDomainNames, rule.domain),
      yaml::enum_field("scene", Presence::Required, "Scene", kSceneNames, rule.scene),
      yaml::real_field("confidence", Presence::Required, rule.confidence),
  };
  return v.record("BrowserTitleRule", fields);
}

// ["a.exe", "b.exe"]: quotes and control characters escaped so the list stays one log line.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // Bytes are taken as unsigned char because a signed char makes UTF-8 bytes from 0x80 up
    // negative; they would then pass the `< 0x20` test, and non-ASCII names would come out
    // escaped.
    for (unsigned char c : names[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

base::Result<std::vector<ProcessMapEntry>> parse_process_map(std::string_view text) {
  std::string version;
  std::vector<ProcessMapEntry> processes;
  auto r = yaml::read_document(text, [&](const yaml::Value& root) {
    const yaml::Field fields[] = {
        yaml::text_field("version", Presence::Optional, version),
        yaml::list_field<ProcessMapEntry>("processes", Presence::Optional, processes, read_process_entry),
    };
    return root.record("ProcessMapConfig", fields);
  });
  if (!r) return std::move(r).take_error();
  return processes;
}

base::Result<BrowserTitleRulesConfig> parse_browser_title_rules(std::string_view text) {
  BrowserTitleRulesConfig config;
  auto r = yaml::read_document(text, [&](const yaml::Value& root) {
    const yaml::Field fields[] = {
        yaml::text_field("version", Presence::Optional, config.version),
        yaml::text_list_field("applies_to_processes", Presence::Optional, config.applies_to_processes),
        yaml::list_field<BrowserTitleRule>("rules", Presence::Optional, config.rules, read_title_rule),
    };
    return root.record("BrowserTitleRulesConfig", fields);
  });
  if (!r) return std::move(r).take_error();
  return config;
}

base::Result<std::vector<ProcessMapEntry>> load_process_map(const std::filesystem::path& configs) {
  auto text = read_config_file(configs, kProcessMapFile);
  if (!text) return std::move(text).take_error();
  auto processes = parse_process_map(*text);
  if (!processes) return base::Errf(kParseFailed, kProcessMapFile, processes.error());
  base::log_linef(fmt::runtime(kProcessMapLine), processes->size());
  return processes;
}

base::Result<BrowserTitleRulesConfig> load_browser_title_rules(const std::filesystem::path& configs) {
  auto text = read_config_file(configs, kTitleRulesFile);
  if (!text) return std::move(text).take_error();
  auto config = parse_browser_title_rules(*text);
  if (!config) return base::Errf(kParseFailed, kTitleRulesFile, config.error());
  base::log_line(
      fmt::format(fmt::runtime(kTitleRulesLine), config->rules.size(), quoted_list(config->applies_to_processes)));
  return config;
}

// Goes from UTF-8 to ICU's UTF-16 string and back, so the result can differ in byte length from
// the input. Malformed bytes become U+FFFD on the way in. The size must fit in int32_t.
std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping independent of the user's language. Under Turkish rules
  // "WIN.EXE" would become "wın.exe" with a dotless i and no longer equal "win.exe".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

ContextRouter build_context_router(std::vector<ProcessMapEntry> processes, BrowserTitleRulesConfig title_rules) {
  ContextRouter router;
  for (const auto& entry : processes) {
    for (const auto& name : entry.executables) {
      // Keys are lower-cased before insertion, so "Code.exe" in one entry and "code.exe" in a
      // later one share a key and the later route stays; a plain insert would keep the first.
      router.executable_routes_.insert_or_assign(lower_case(name), AppRoute{entry.domain, entry.scene, entry.confidence});
    }
  }
  for (const auto& name : title_rules.applies_to_processes) router.browser_executables_.push_back(lower_case(name));
  // route() stops at the first matching rule, so this order decides which rule wins. The sort must
  // be stable: priorities 50, 90, 50 for rules A, B, C give B, A, C, with A still ahead of C as in
  // the file.
  std::stable_sort(title_rules.rules.begin(), title_rules.rules.end(),
                   [](const BrowserTitleRule& a, const BrowserTitleRule& b) { return a.priority > b.priority; });
  for (const auto& rule : title_rules.rules) {
    ContextRouter::TitleRule compiled;
    for (const auto& keyword : rule.keywords) compiled.keywords.push_back(lower_case(keyword));
    compiled.route = AppRoute{rule.domain, rule.scene, rule.confidence};
    router.title_rules_.push_back(std::move(compiled));
  }
  // The first number counts map keys, so it can differ from the entry count logged by
  // load_process_map: one entry with three distinct executables counts as three here.
  base::log_linef(fmt::runtime(kRouterLine), router.executable_routes_.size(), router.title_rules_.size());
  return router;
}

// The process map is the gate: an executable absent from it gets kUnlistedAppRoute even when the
// browser list names it, so a browser needs a place in both files for its titles to count.
AppRoute ContextRouter::route(std::string_view app_name, std::string_view window_title) const {
  const std::string exe = lower_case(app_name);
  const auto found = executable_routes_.find(exe);
  if (found == executable_routes_.end()) return kUnlistedAppRoute;
  const bool is_browser = std::find(browser_executables_.begin(), browser_executables_.end(), exe) != browser_executables_.end();
  if (is_browser && !window_title.empty()) {
    const std::string title = lower_case(window_title);
    for (const auto& rule : title_rules_) {
      for (const auto& keyword : rule.keywords) {
        // A plain substring test: "mail" matches "gmail - inbox". An empty keyword is found at
        // position 0, so its rule matches any title that gets here.
        if (title.find(keyword) != std::string::npos) return rule.route;
      }
    }
  }
  // Reached by programs not listed as browsers, by empty titles and by titles without a matching
  // keyword.
  return found->second;
}

}  // namespace voxella::core
