/*
 * Loads the configuration files in a fixed order and later adds the user's dictionary from the
 * database. Failures are logged and replaced by empty or default data, so start-up continues with
 * less. The built-in dictionary list loaded first is what the user dictionary service is later
 * built from.
 */
#include "app/bootstrap.h"

#include "base/log.h"
#include "core/refine/dictionary_service.h"

namespace voxella::app {

LoadedConfiguration load_configuration(const std::filesystem::path& configs,
                                       const std::function<void(std::string_view step)>& enter) {
  // Announces each step before its work starts, so the last name reported tells where a start got
  // stuck. An empty callback is allowed.
  const auto step = [&enter](std::string_view name) {
    if (enter) enter(name);
  };
  LoadedConfiguration loaded;

  step("load_process_map");
  auto processes = core::load_process_map(configs);
  if (!processes) base::log_linef("[bootstrap] ⚠ 进程映射表加载失败: {}", processes.error());
  step("load_browser_title_rules");
  auto title_rules = core::load_browser_title_rules(configs);
  if (!title_rules) base::log_linef("[bootstrap] ⚠ 浏览器标题规则加载失败: {}", title_rules.error());
  step("build_context_router");
  // The router is built in any case: a failed file contributes an empty list or default rules, and
  // the other file's data still counts.
  loaded.router = core::build_context_router(processes ? std::move(*processes) : std::vector<core::ProcessMapEntry>{},
                                             title_rules ? std::move(*title_rules) : core::BrowserTitleRulesConfig{});

  step("load_dictionary_files");
  loaded.dictionary = core::load_dictionary_files(configs);
  // The first index, from the built-in entries alone, before the database opens; the runtime reads
  // it through the shared handle. The list stays for the rebuild with the user's entries.
  if (auto handed =
          core::replace_shared_dictionary(core::shared_dictionary(), core::build_dictionary_service(loaded.dictionary));
      !handed) {
    base::log_linef("[bootstrap] ⚠ 词典索引未更新: {}", handed.error());
  }

  step("load_error_codes");
  auto codes = core::load_error_codes(configs);
  if (codes) {
    // On failure this member keeps its default value.
    loaded.error_codes = std::move(*codes);
    base::log_linef("[bootstrap] 错误码定义加载: {} 条", loaded.error_codes.size());
  } else {
    base::log_linef("[bootstrap] ⚠ 错误码定义加载失败: {}", codes.error());
  }
  return loaded;
}

std::shared_ptr<core::UserDictionaryService> start_user_dictionary(const storage::SharedDatabase& database,
                                                                   const std::vector<core::DictEntry>& built_in,
                                                                   core::SharedDictionary& shared) {
  // Without a database there is no service, so callers must be ready for null.
  if (!database) return nullptr;
  auto service = std::make_shared<core::UserDictionaryService>(built_in, database, shared);
  // A failed load is only logged and the service is still returned, so a non-null result does not
  // prove that the user's entries were loaded.
  if (auto loaded = core::reload_dictionary_service(*service); !loaded) {
    base::log_linef("[bootstrap] user dictionary load failed: {}", loaded.error());
  }
  return service;
}

}  // namespace voxella::app
