#pragma once
// The error-code table read from error_codes.yaml: for every "ERR_…" code the program produces,
// its name, category, severity, user message and default action. Built once at start-up, then
// only read (from any thread, without a lock); telemetry enriches its error logs from it.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace voxella::core {

// One code as the table holds it; category is the key its category stands under in the file.
struct ErrorCodeInfo {
  std::string code;
  std::string name;
  std::string category;
  std::string severity;
  std::string user_message;
  std::string default_action;

  bool operator==(const ErrorCodeInfo&) const = default;
};

// One entry of a category's "codes" list; all five texts are required.
struct ErrorCodeEntry {
  std::string code;
  std::string name;
  std::string severity;
  std::string user_message;
  std::string default_action;
};

struct ErrorCategory {
  std::string prefix;  // required by the format, not carried into the table
  std::vector<ErrorCodeEntry> codes;
};

// The whole file. Categories keep file order; a repeated category name replaces the earlier one.
struct ErrorCodesConfig {
  std::string version;
  std::vector<std::pair<std::string, ErrorCategory>> categories;
};

// Exact code text (case-sensitive) to its description; each code held once.
class ErrorCodeTable {
 public:
  // The entry of `code`, or nullptr when the file does not list it.
  const ErrorCodeInfo* find(std::string_view code) const;
  std::size_t size() const { return by_code_.size(); }
  bool empty() const { return by_code_.empty(); }

  // Adds or replaces the entry under info.code.
  void insert(ErrorCodeInfo info);

 private:
  std::map<std::string, ErrorCodeInfo, std::less<>> by_code_;
};

// Reads the text of error_codes.yaml; faults are the reader's own texts.
base::Result<ErrorCodesConfig> parse_error_codes(std::string_view text);

// Flattens the categories in file order, so a code listed twice (in one category or in two)
// keeps the entry written last in the file.
ErrorCodeTable build_error_code_table(const ErrorCodesConfig& config);

// Reads error_codes.yaml of `configs` and logs how many codes it holds; fails with the read
// error of read_config_file or "解析 error_codes.yaml 失败: {fault}". Logs nothing on failure.
base::Result<ErrorCodeTable> load_error_codes(const std::filesystem::path& configs);

}  // namespace voxella::core
