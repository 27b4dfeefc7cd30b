#pragma once
// The built-in dictionary: every YAML file of configs/dictionary, read once at start-up into one
// list of entries for the dictionary service. A bad file is logged and skipped; the walk itself
// never fails.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace voxella::core {

// One dictionary entry; values are passed on exactly as written (no trimming, no checks).
struct DictEntry {
  std::string term;
  std::vector<std::string> aliases;
  std::string entry_type = "general";
  std::vector<std::string> layer;
  std::vector<std::string> scope;
  std::uint8_t priority = 50;

  bool operator==(const DictEntry&) const = default;
};

// The entries of one dictionary file's text; faults are the reader's own texts.
base::Result<std::vector<DictEntry>> parse_dictionary_file(std::string_view text);

// Reads every *.yaml and *.yml entry of <configs>/dictionary (exact, case-sensitive extensions,
// no sub-folders), in byte order of the file names so every machine gets the same list. Logs a
// line per loaded or skipped file and the total; a missing folder logs its line and gives nothing.
std::vector<DictEntry> load_dictionary_files(const std::filesystem::path& configs);

}  // namespace voxella::core
