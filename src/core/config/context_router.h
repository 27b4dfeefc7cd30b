#pragma once
// Classifies the application in front into a writing context: process_map.yaml maps executable
// names to a route, and browser_title_rules.yaml refines the route of listed browsers by keywords
// of the window title. The router is built once at start-up and is immutable afterwards, so any
// number of threads may route at the same time without a lock.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "core/config/app_route.h"

namespace voxella::core {

// One process_map.yaml entry: the executables (image file names) it covers and their route.
struct ProcessMapEntry {
  std::vector<std::string> executables;
  Domain domain = Domain::General;
  Scene scene = Scene::PlainInput;
  float confidence = 0;
  std::string note;
};

// One title rule: any keyword found in a listed browser's title selects its route.
struct BrowserTitleRule {
  std::string name;
  std::uint32_t priority = 50;  // higher is tried first
  std::vector<std::string> keywords;
  Domain domain = Domain::General;
  Scene scene = Scene::PlainInput;
  float confidence = 0;
};

struct BrowserTitleRulesConfig {
  std::string version;
  std::vector<std::string> applies_to_processes;
  std::vector<BrowserTitleRule> rules;
};

// Reads the text of each file; faults are the reader's own texts.
base::Result<std::vector<ProcessMapEntry>> parse_process_map(std::string_view text);
base::Result<BrowserTitleRulesConfig> parse_browser_title_rules(std::string_view text);

// Read the files of `configs` and log what they hold; fail with the read error or
// "解析 {file} 失败: {fault}", logging nothing then.
base::Result<std::vector<ProcessMapEntry>> load_process_map(const std::filesystem::path& configs);
base::Result<BrowserTitleRulesConfig> load_browser_title_rules(const std::filesystem::path& configs);

// Full Unicode lower-case mapping (final sigma, "İ" → "i̇"), as every name and title is compared.
std::string lower_case(std::string_view text);

class ContextRouter {
 public:
  ContextRouter() = default;

  // The route of the window whose process image is `app_name` and whose title is `window_title`.
  AppRoute route(std::string_view app_name, std::string_view window_title) const;

  std::size_t executable_count() const { return executable_routes_.size(); }
  std::size_t rule_count() const { return title_rules_.size(); }

 private:
  friend ContextRouter build_context_router(std::vector<ProcessMapEntry>, BrowserTitleRulesConfig);

  struct TitleRule {
    std::vector<std::string> keywords;  // lower-cased once here instead of on every route
    AppRoute route;
  };

  std::unordered_map<std::string, AppRoute> executable_routes_;
  std::vector<std::string> browser_executables_;
  std::vector<TitleRule> title_rules_;  // highest priority first, file order among equals
};

// Builds the router; a name listed again later in the process map takes the later route. Logs
// the number of distinct executables and of rules. Never fails: empty inputs route everything to
// kUnlistedAppRoute.
ContextRouter build_context_router(std::vector<ProcessMapEntry> processes, BrowserTitleRulesConfig title_rules);

// The route of a window by its process image name and title.
inline AppRoute route_app_context(const ContextRouter& router, std::string_view app_name,
                                  std::string_view window_title) {
  return router.route(app_name, window_title);
}

// The route of a focus snapshot; only its app_name and window_title are read.
template <class Snapshot>
  requires requires(const Snapshot& s) {
    { s.app_name } -> std::convertible_to<std::string_view>;
    { s.window_title } -> std::convertible_to<std::string_view>;
  }
AppRoute route_app_context(const ContextRouter& router, const Snapshot& snapshot) {
  return router.route(snapshot.app_name, snapshot.window_title);
}

}  // namespace voxella::core
