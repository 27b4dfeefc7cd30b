/*
 * Checks how configuration is loaded at start-up and how stored user terms join the shared
 * dictionary index. Loading is run on the shipped folder and on a broken one, where each failure
 * becomes a logged warning and an empty part instead of an error. The user dictionary is then
 * started without a database, with one, and with an index whose lock is poisoned.
 */
#include "app/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/bootstrap_database.h"
#include "base/log.h"
#include "core/refine/dictionary_service.h"
#include "support/source_tree.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;

TEST(Bootstrap, ShippedConfigsLoadWithoutWarnings) {
  base::CapturedLines lines;
  const LoadedConfiguration loaded = load_configuration(test_support::source_tree() / "configs");
  EXPECT_GT(loaded.router.executable_count(), 0u);
  EXPECT_GT(loaded.router.rule_count(), 0u);
  EXPECT_FALSE(loaded.dictionary.empty());
  EXPECT_FALSE(loaded.error_codes.empty());
  // This sign opens the warning for a failed load, as the next test shows, so its absence means
  // that nothing was skipped.
  EXPECT_FALSE(lines.contains_fragment("⚠"));
  EXPECT_TRUE(lines.contains("[bootstrap] 错误码定义加载: " + std::to_string(loaded.error_codes.size()) + " 条"));
  // The shared index is built from the same files before any database exists.
  EXPECT_TRUE(lines.contains_fragment("[dictionary] 初始化: " + std::to_string(loaded.dictionary.size()) + " 条词条"));
  const auto hotwords = core::shared_scope_hotwords(core::shared_dictionary(), model::Domain::CustomerService);
  EXPECT_NE(std::find(hotwords.begin(), hotwords.end(), "退款"), hotwords.end());
}

TEST(Bootstrap, FailedLoadsWarnAndGoOnEmpty) {
  const fs::path dir = fs::temp_directory_path() / ("voxella-bootstrap-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // An unclosed YAML list makes this file fail in parsing, while the process and browser rules
  // fail because their files are absent. Both kinds of failure must leave the load running.
  std::ofstream(dir / "error_codes.yaml") << "categories: [unclosed";
  base::CapturedLines lines;
  const LoadedConfiguration loaded = load_configuration(dir);
  EXPECT_EQ(loaded.router.executable_count(), 0u);
  EXPECT_TRUE(loaded.error_codes.empty());
  EXPECT_TRUE(lines.contains_fragment("[bootstrap] ⚠ 进程映射表加载失败: "));
  EXPECT_TRUE(lines.contains_fragment("[bootstrap] ⚠ 浏览器标题规则加载失败: "));
  EXPECT_TRUE(lines.contains_fragment("[bootstrap] ⚠ 错误码定义加载失败: 解析 error_codes.yaml 失败"));
  fs::remove_all(dir);
}

TEST(Bootstrap, UserDictionaryJoinsTheIndexOnTheNormalPathOnly) {
  const fs::path root = fs::temp_directory_path() / ("voxella-bootstrap-dict-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path configs = test_support::source_tree() / "configs";
  LoadedConfiguration loaded;
  loaded.dictionary = {core::DictEntry{"Shipped", {}, "general", {"asr_hotword"}, {}, 50}};
  core::SharedDictionary shared;
  {
    base::CapturedLines quiet;
    // With no database there is no service, and the shipped entry passed in is not put into the
    // index either.
    EXPECT_EQ(start_user_dictionary(nullptr, loaded.dictionary, shared), nullptr);
  }
  EXPECT_TRUE(core::shared_scope_hotwords(shared, model::Domain::General).empty()) << "no reload without a database";

  base::CapturedLines lines;
  storage::SharedDatabase db = open_app_database([&] { return std::optional(root); }, configs);
  ASSERT_TRUE(db);
  ASSERT_TRUE(storage::insert_auto_dictionary_row(*db, "Stored", "").ok());
  auto service = start_user_dictionary(db, loaded.dictionary, shared);
  ASSERT_NE(service, nullptr);
  const auto hotwords = core::shared_scope_hotwords(shared, model::Domain::Code);
  // The reload merges both sources with the stored term ahead of the shipped one. The shipped
  // entry is scoped "general" and still counts for the Code domain.
  EXPECT_EQ(hotwords, (std::vector<std::string>{"Stored", "Shipped"}));
  EXPECT_FALSE(lines.contains_fragment("user dictionary load failed"));

  // A poisoned index: the failure is logged and start-up goes on with the service.
  try {
    // Leaving the scope by an exception while the write guard is held poisons the lock. The catch
    // swallows the exception, so only the poison remains for the next start.
    auto guard = shared.write();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_NE(start_user_dictionary(db, loaded.dictionary, shared), nullptr);
  EXPECT_TRUE(lines.contains(
      "[bootstrap] user dictionary load failed: dictionary service lock failed: poisoned lock: another task failed "
      "inside"));
  // The database and the service are let go before the folder holding the database file is
  // deleted.
  db.reset();
  service.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace voxella::app
