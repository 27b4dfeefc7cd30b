#include "app/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "core/dictionary_service.h"

namespace voxella::app {
namespace {

namespace fs = std::filesystem;

TEST(Bootstrap, ShippedConfigsLoadWithoutWarnings) {
  base::CapturedLines lines;
  const LoadedConfiguration loaded = load_configuration(fs::path(VOXELLA_SOURCE_DIR) / "configs");
  EXPECT_GT(loaded.router.executable_count(), 0u);
  EXPECT_GT(loaded.router.rule_count(), 0u);
  EXPECT_FALSE(loaded.dictionary.empty());
  EXPECT_FALSE(loaded.error_codes.empty());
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

}  // namespace
}  // namespace voxella::app
