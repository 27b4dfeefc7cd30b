/*
 * Reads a YAML mapping of categories, each with a list of codes, and flattens it into a map keyed
 * by the code text. Parsing keeps the nested form in ErrorCodesConfig, and build_error_code_table
 * walks it in order, copying the category name into each entry because the flat table has no other
 * link to it. load_error_codes chains reading, parsing and building, and stops at the first
 * failure.
 */
#include "core/config/error_codes.h"

#include <algorithm>

#include "base/log.h"
#include "base/yaml/reader.h"
#include "core/config/configs_folder.h"

namespace voxella::core {
namespace {

namespace yaml = base::yaml;
using yaml::Presence;

constexpr std::string_view kFileName = "error_codes.yaml";
constexpr std::string_view kErrorCodesParseFailed = "解析 error_codes.yaml 失败: {}";
constexpr std::string_view kErrorCodesLoadedLine = "[config] 已加载错误码定义: {} 条 (version={})";

base::Result<void> read_code_entry(const yaml::Value& v, ErrorCodeEntry& entry) {
  const yaml::Field fields[] = {
      yaml::text_field("code", Presence::Required, entry.code),
      yaml::text_field("name", Presence::Required, entry.name),
      yaml::text_field("severity", Presence::Required, entry.severity),
      yaml::text_field("user_message", Presence::Required, entry.user_message),
      yaml::text_field("default_action", Presence::Required, entry.default_action),
  };
  return v.record("ErrorCodeEntry", fields);
}

base::Result<void> read_category(const yaml::Value& v, ErrorCategory& category) {
  const yaml::Field fields[] = {
      yaml::text_field("prefix", Presence::Required, category.prefix),
      yaml::list_field<ErrorCodeEntry>("codes", Presence::Required, category.codes, read_code_entry),
  };
  return v.record("ErrorCategory", fields);
}

}  // namespace

// The pointer refers to the map's own element, so it must not be used after the table is
// destroyed, and a later insert() of the same code overwrites what it points to.
const ErrorCodeInfo* ErrorCodeTable::find(std::string_view code) const {
  const auto found = by_code_.find(code);
  return found == by_code_.end() ? nullptr : &found->second;
}

void ErrorCodeTable::insert(ErrorCodeInfo info) {
  // The key is a separate copy because info is moved into the value, which keeps its own code.
  std::string key = info.code;
  by_code_.insert_or_assign(std::move(key), std::move(info));
}

base::Result<ErrorCodesConfig> parse_error_codes(std::string_view text) {
  ErrorCodesConfig config;
  auto categories = [&](const yaml::Value& v) {
    return v.each_entry([&](const std::string& name, const yaml::Value& value) -> base::Result<void> {
      ErrorCategory category;
      auto r = read_category(value, category);
      if (!r) return r;
      // Erasing and appending, instead of assigning in place, moves a repeated name to its later
      // position: A, B, A leaves B, then the second A. The first A's codes go with it and aren't
      // merged.
      std::erase_if(config.categories, [&](const auto& existing) { return existing.first == name; });
      config.categories.emplace_back(name, std::move(category));
      return base::Ok();
    });
  };
  auto r = yaml::read_document(text, [&](const yaml::Value& root) {
    const yaml::Field fields[] = {
        yaml::text_field("version", Presence::Required, config.version),
        yaml::Field{"categories", Presence::Required, categories},
    };
    return root.record("ErrorCodesConfig", fields);
  });
  if (!r) return std::move(r).take_error();
  return config;
}

ErrorCodeTable build_error_code_table(const ErrorCodesConfig& config) {
  ErrorCodeTable table;
  for (const auto& [category_name, category] : config.categories) {
    for (const auto& entry : category.codes) {
      // Positional initialisation follows the member order of ErrorCodeInfo. All six members are
      // strings, so a changed order would still compile and put texts in the wrong members.
      table.insert(ErrorCodeInfo{entry.code, entry.name, category_name, entry.severity, entry.user_message,
                                 entry.default_action});
    }
  }
  return table;
}

base::Result<ErrorCodeTable> load_error_codes(const std::filesystem::path& configs) {
  auto text = read_config_file(configs, kFileName);
  if (!text) return std::move(text).take_error();
  auto config = parse_error_codes(*text);
  if (!config) return base::Errf(kErrorCodesParseFailed, config.error());
  ErrorCodeTable table = build_error_code_table(*config);
  base::log_linef(fmt::runtime(kErrorCodesLoadedLine), table.size(), config->version);
  return table;
}

}  // namespace voxella::core
