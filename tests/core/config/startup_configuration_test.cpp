#include "core/config/startup_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "core/config/temp_tree.h"

namespace voxella::core {
namespace {
using testing::TempTree;

TEST(StartupConfiguration, LoadsInOrderAndKeepsGoingPastBadFiles) {
  TempTree tree;
  tree.file("configs/process_map.yaml",
            "processes:\n  - {executables: [Code.exe], domain: code, scene: document, confidence: 0.9}\n");
  tree.file("configs/browser_title_rules.yaml", "rules: oops\n");
  tree.file("configs/dictionary/a.yaml", "entries: [{term: Rust}]\n");
  tree.file("configs/error_codes.yaml",
            "version: '1'\ncategories:\n  asr:\n    prefix: ERR_ASR\n    codes:\n"
            "      - {code: ERR_ASR_004, name: n, severity: s, user_message: m, default_action: a}\n");

  base::CapturedLines log;
  const auto config = load_startup_configuration(locate_config_dirs(tree / "voxella", ConfigLookup::BesideExecutable));

  EXPECT_EQ(config.router.route("code.exe", ""), (AppRoute{Domain::Code, Scene::Document, 0.9f}));
  ASSERT_EQ(config.dictionary.size(), 1u);
  EXPECT_NE(config.error_codes.find("ERR_ASR_004"), nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[config] 已加载进程映射表: 1 条规则",
                "[bootstrap] ⚠ 浏览器标题规则加载失败: 解析 browser_title_rules.yaml 失败: rules: invalid type: "
                "string \"oops\", expected a sequence at line 1 column 8",
                "[router] 初始化完成: 1 条进程映射, 0 条浏览器规则",
                "[config] 已加载词典 a.yaml: 1 条词条",
                "[config] 总计加载 1 条词典词条",
                "[config] 已加载错误码定义: 1 条 (version=1)",
                "[bootstrap] 错误码定义加载: 1 条",
            }));
}

TEST(StartupConfiguration, MissingFolderGivesEmptyTables) {
  TempTree tree;
  base::CapturedLines log;
  const auto config = load_startup_configuration(locate_config_dirs(tree / "voxella", ConfigLookup::BesideExecutable));
  EXPECT_EQ(config.router.route("code.exe", "x"), kUnlistedAppRoute);
  EXPECT_TRUE(config.dictionary.empty());
  EXPECT_TRUE(config.error_codes.empty());
  const std::string configs = (tree / "configs").string();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[bootstrap] ⚠ 进程映射表加载失败: 读取配置 " + configs + "/process_map.yaml 失败: No such file or directory",
                "[bootstrap] ⚠ 浏览器标题规则加载失败: 读取配置 " + configs +
                    "/browser_title_rules.yaml 失败: No such file or directory",
                "[router] 初始化完成: 0 条进程映射, 0 条浏览器规则",
                "[config] 词典目录不存在: " + configs + "/dictionary",
                "[bootstrap] ⚠ 错误码定义加载失败: 读取配置 " + configs + "/error_codes.yaml 失败: No such file or directory",
            }));
}

}  // namespace
}  // namespace voxella::core
