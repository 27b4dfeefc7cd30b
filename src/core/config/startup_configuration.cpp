/*
 * Runs the configuration loaders one after another and turns their reported failures into log
 * lines, so the caller still gets a usable StartupConfiguration. Each result starts as an empty
 * value and is replaced only when its loader succeeds.
 */
#include "core/config/startup_configuration.h"

#include "base/log.h"

namespace voxella::core {
namespace {

constexpr std::string_view kProcessMapFailed = "[bootstrap] ⚠ 进程映射表加载失败: {}";
constexpr std::string_view kTitleRulesFailed = "[bootstrap] ⚠ 浏览器标题规则加载失败: {}";
constexpr std::string_view kErrorCodesFailed = "[bootstrap] ⚠ 错误码定义加载失败: {}";
constexpr std::string_view kErrorCodesLoaded = "[bootstrap] 错误码定义加载: {} 条";

}  // namespace

StartupConfiguration load_startup_configuration(const ConfigDirs& dirs) {
  StartupConfiguration out;

  std::vector<ProcessMapEntry> processes;
  if (auto loaded = load_process_map(dirs.configs)) {
    processes = std::move(*loaded);
  } else {
    base::log_line(fmt::format(fmt::runtime(kProcessMapFailed), loaded.error()));
  }
  BrowserTitleRulesConfig title_rules;
  if (auto loaded = load_browser_title_rules(dirs.configs)) {
    title_rules = std::move(*loaded);
  } else {
    base::log_line(fmt::format(fmt::runtime(kTitleRulesFailed), loaded.error()));
  }
  // Built even if one or both loads failed. Without a process map route() answers
  // kUnlistedAppRoute for every window, whatever title rules were loaded; without title rules
  // browsers keep their process-map route.
  out.router = build_context_router(std::move(processes), std::move(title_rules));

  out.dictionary = load_dictionary_files(dirs.configs);

  if (auto loaded = load_error_codes(dirs.configs)) {
    out.error_codes = std::move(*loaded);
    base::log_line(fmt::format(fmt::runtime(kErrorCodesLoaded), out.error_codes.size()));
  } else {
    base::log_line(fmt::format(fmt::runtime(kErrorCodesFailed), loaded.error()));
  }
  return out;
}

}  // namespace voxella::core
