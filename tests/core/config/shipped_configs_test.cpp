// The configs folder shipped beside the program must load cleanly and stay consistent with the
// code that uses it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/log.h"
#include "core/config/context_router.h"
#include "core/config/dictionary_files.h"
#include "core/config/error_codes.h"
#include "support/source_tree.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {
namespace fs = std::filesystem;

const fs::path kShipped = test_support::source_tree() / "configs";

TEST(ShippedConfigs, EveryFileLoads) {
  base::CapturedLines log;
  auto processes = load_process_map(kShipped);
  ASSERT_TRUE(processes.ok()) << processes.error();
  auto rules = load_browser_title_rules(kShipped);
  ASSERT_TRUE(rules.ok()) << rules.error();
  auto codes = load_error_codes(kShipped);
  ASSERT_TRUE(codes.ok()) << codes.error();
  const auto entries = load_dictionary_files(kShipped);
  EXPECT_FALSE(entries.empty());
  EXPECT_FALSE(log.contains_fragment("跳过词典")) << "a shipped dictionary file was skipped";
}

TEST(ShippedConfigs, ListEveryErrorCodeTheProgramProduces) {
  auto codes = load_error_codes(kShipped);
  ASSERT_TRUE(codes.ok()) << codes.error();
  const std::regex code_literal(R"re(["'](ERR_[A-Z]+(?:_[A-Z0-9]+)*)["'])re");
  std::set<std::string> missing;
  // The core's sources and the pages' scripts (the pages show some codes themselves).
  const std::pair<fs::path, std::set<std::string>> trees[] = {
      {test_support::source_tree() / "src", {".cpp", ".h"}},
      {test_support::source_tree() / "ui" / "src", {".ts", ".tsx"}},
  };
  for (const auto& [root, extensions] : trees) {
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || !extensions.count(entry.path().extension().string())) continue;
      // The pages' tests feed made-up codes on purpose (how an unknown code is shown).
      if (entry.path().stem().extension() == ".test") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (std::sregex_iterator it(source.begin(), source.end(), code_literal), end; it != end; ++it) {
        if (codes->find((*it)[1].str()) == nullptr) {
          missing.insert((*it)[1].str() + " (" + entry.path().filename().string() + ")");
        }
      }
    }
  }
  for (const auto& code : missing) ADD_FAILURE() << "error_codes.yaml lacks " << code;
}

TEST(ShippedConfigs, RoutingDataIsConsistent) {
  base::CapturedLines log;
  auto processes = load_process_map(kShipped);
  auto rules = load_browser_title_rules(kShipped);
  ASSERT_TRUE(processes.ok() && rules.ok());
  // A name listed twice silently takes the later entry: keep each name in one entry.
  std::set<std::string> names;
  for (const auto& entry : *processes) {
    for (const auto& exe : entry.executables) {
      EXPECT_TRUE(names.insert(lower_case(exe)).second) << exe << " is listed twice";
    }
  }
  // Title rules only apply to browsers the process map also lists.
  for (const auto& browser : rules->applies_to_processes) {
    EXPECT_TRUE(names.count(lower_case(browser))) << browser << " has title rules but no process entry";
  }
  for (const auto& rule : rules->rules) {
    for (const auto& keyword : rule.keywords) EXPECT_FALSE(keyword.empty()) << rule.name << " would match every title";
  }
}

}  // namespace
}  // namespace voxella::core
