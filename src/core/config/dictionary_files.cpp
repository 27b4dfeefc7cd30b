/*
 * Gathers the entries of the YAML files in one folder into a single list. load_dictionary_files
 * takes a sorted list of names, keeps those with an accepted extension, and for each one reads the
 * text, parses it and appends its entries. Reading and parsing report faults as results, which the
 * loop logs before going on to the next file, so one file's failure leaves the entries of the
 * others in place.
 */
#include "core/config/dictionary_files.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "base/yaml/reader.h"
#include "core/config/configs_folder.h"

namespace voxella::core {
namespace fs = std::filesystem;
namespace {

namespace yaml = base::yaml;
using yaml::Presence;

constexpr std::string_view kFolderName = "dictionary";
constexpr std::string_view kExtensions[] = {"yaml", "yml"};

constexpr std::string_view kNoFolderLine = "[config] 词典目录不存在: {}";
constexpr std::string_view kDictionaryReadFailed = "读取词典 {} 失败: {}";
constexpr std::string_view kDictionaryParseFailed = "解析词典 {} 失败: {}";
constexpr std::string_view kSkipLine = "[config] ⚠ 跳过词典: {}";
constexpr std::string_view kLoadedLine = "[config] 已加载词典 {}: {} 条词条";
constexpr std::string_view kTotalLine = "[config] 总计加载 {} 条词典词条";

base::Result<void> read_entry(const yaml::Value& v, DictEntry& entry) {
  const yaml::Field fields[] = {
      yaml::text_field("term", Presence::Required, entry.term),
      yaml::text_list_field("aliases", Presence::Optional, entry.aliases),
      yaml::text_field("entry_type", Presence::Optional, entry.entry_type),
      yaml::text_list_field("layer", Presence::Optional, entry.layer),
      yaml::text_list_field("scope", Presence::Optional, entry.scope),
      yaml::small_uint_field("priority", Presence::Optional, entry.priority),
  };
  return v.record("DictEntry", fields);
}

// The text after the last dot; a name whose only dot leads it (".yaml") has none.
std::string_view extension_of(std::string_view name) {
  // The last dot counts: "terms.yaml.bak" yields "bak", and "terms." yields an empty extension,
  // which matches nothing in kExtensions.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool accepted(std::string_view name) {
  const std::string_view ext = extension_of(name);
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// The listed names, as text (unrepresentable bytes replaced), in byte order.
std::vector<std::string> listed_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  // increment(ec) reports a failure through ec instead of throwing, as ++ would. A walk that
  // breaks off part-way keeps the names found so far, and those are still loaded.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(base::utf8::repair(it->path().filename().string()));
  }
  // Directory iteration has no specified order. The comparison is by byte value, so "B.yaml" sorts
  // before "a.yaml".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::vector<DictEntry>> parse_dictionary_file(std::string_view text) {
  std::string version;
  std::vector<DictEntry> entries;
  auto r = yaml::read_document(text, [&](const yaml::Value& root) {
    const yaml::Field fields[] = {
        yaml::text_field("version", Presence::Optional, version),
        yaml::list_field<DictEntry>("entries", Presence::Optional, entries, read_entry),
    };
    return root.record("DictionaryFileConfig", fields);
  });
  // Entries read before a fault are dropped here with the local list, so a file counts wholly or
  // not at all.
  if (!r) return std::move(r).take_error();
  return entries;
}

std::vector<DictEntry> load_dictionary_files(const fs::path& configs) {
  const fs::path folder = configs / kFolderName;
  // A missing folder returns here, before the total line; an existing but empty folder goes
  // through the loop and logs a total of 0.
  if (!path_exists(folder)) {
    base::log_linef(fmt::runtime(kNoFolderLine), folder.string());
    return {};
  }
  std::vector<DictEntry> all;
  for (const std::string& name : listed_names(folder)) {
    if (!accepted(name)) continue;
    const fs::path file = folder / name;
    auto text = read_utf8_file(file);
    if (!text) {
      base::log_linef(fmt::runtime(kSkipLine),
                      fmt::format(fmt::runtime(kDictionaryReadFailed), file.string(), text.error()));
      continue;
    }
    auto entries = parse_dictionary_file(*text);
    if (!entries) {
      base::log_linef(fmt::runtime(kSkipLine),
                      fmt::format(fmt::runtime(kDictionaryParseFailed), name, entries.error()));
      continue;
    }
    base::log_linef(fmt::runtime(kLoadedLine), name, entries->size());
    // Entries are appended without merging, so a term present in two files appears twice, in
    // file-name order.
    std::move(entries->begin(), entries->end(), std::back_inserter(all));
  }
  base::log_linef(fmt::runtime(kTotalLine), all.size());
  return all;
}

}  // namespace voxella::core
