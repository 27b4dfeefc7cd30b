/*
 * Exercises finding the configs folder from an executable path, the startup check for required
 * files, and reading one config file. Each test that touches the disk builds a throwaway TempTree,
 * and expected paths are formed from the same tree root, so nothing depends on where the tree
 * lives. Log text is compared as whole lists of lines, so an extra, missing or reordered line
 * fails a test. A CapturedLines object must therefore exist before the call whose lines it checks.
 */
#include "core/config/configs_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/config/temp_tree.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {
namespace fs = std::filesystem;
using testing::TempTree;

TEST(LocateConfigDirs, ChoosesTheFolderByLayoutAndBuildKind) {
  // One layout per row: dirs are created in a fresh tree, while the executable itself is not
  // created by the test, so the lookup has to work from its path alone.
  struct Case {
    std::string name;
    std::string exe;                  // relative to the tree
    std::vector<std::string> dirs;    // created first
    ConfigLookup lookup;
    std::string expected;             // relative to the tree
  };
  // Five levels are counted from the folder holding the executable: for a/b/c/d/e/bin/app that
  // folder is bin, and e, d, c, b, a are one to five up, so a/configs is found and a/b/configs,
  // four up, is not. Where nothing matches, the folder beside the executable is returned even if
  // it does not exist, as in "five up missing".
  const Case cases[] = {
      {"bundle wins over beside", "X/Contents/MacOS/app", {"X/Contents/Resources/configs", "X/Contents/MacOS/configs"},
       ConfigLookup::Development, "X/Contents/Resources/configs"},
      {"release ignores bundle", "X/Contents/MacOS/app", {"X/Contents/Resources/configs", "X/Contents/MacOS/configs"},
       ConfigLookup::BesideExecutable, "X/Contents/MacOS/configs"},
      {"lower-case contents is no bundle", "X/contents/MacOS/app", {"X/contents/Resources/configs"},
       ConfigLookup::Development, "X/contents/MacOS/configs"},
      {"bundle without configs falls through", "X/Contents/MacOS/app", {"X/Contents/Resources"},
       ConfigLookup::Development, "X/Contents/MacOS/configs"},
      {"five levels up", "a/b/c/d/e/bin/app", {"a/configs", "a/b/c/d/e/bin/configs"}, ConfigLookup::Development,
       "a/configs"},
      {"release ignores five up", "a/b/c/d/e/bin/app", {"a/configs"}, ConfigLookup::BesideExecutable,
       "a/b/c/d/e/bin/configs"},
      {"five up missing", "a/b/c/d/e/bin/app", {}, ConfigLookup::Development, "a/b/c/d/e/bin/configs"},
      {"four up is not five", "a/b/c/d/e/bin/app", {"a/b/configs"}, ConfigLookup::Development,
       "a/b/c/d/e/bin/configs"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    for (const auto& d : c.dirs) tree.dir(d);
    const ConfigDirs dirs = locate_config_dirs(tree / c.exe, c.lookup);
    EXPECT_EQ(dirs.configs, tree / c.expected) << c.name;
    // The prompts and providers folders are derived from the chosen configs folder, and no row
    // creates them, so they are returned without having to exist.
    EXPECT_EQ(dirs.prompts, tree / c.expected / "prompts") << c.name;
    EXPECT_EQ(dirs.providers, tree / c.expected / "providers") << c.name;
  }
}

TEST(LocateConfigDirs, ShortPathsFallBackBesideTheExecutable) {
  struct Case {
    std::optional<fs::path> exe;
    fs::path expected;
  };
  // Development lookup is used on purpose: it is the kind that climbs, so these rows show that
  // running out of parents ends in the fallback and not in a failure. A bare "app" has an empty
  // parent, which gives "configs" with no leading "./".
  const Case cases[] = {
      {std::nullopt, "./configs"},  // no executable path: the current directory
      {fs::path("app"), "configs"},
      {fs::path("x/app"), "x/configs"},
      {fs::path("/app"), "/configs"},
      {fs::path("/x/y/app"), "/x/y/configs"},  // fewer than five ancestors above /x/y
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locate_config_dirs(c.exe, ConfigLookup::Development).configs, c.expected)
        << (c.exe ? c.exe->string() : "(none)");
  }
}

// Creates the required files under app/configs, leaving out the names in except. Walking
// kRequiredConfigFiles keeps the tests in step with the table when a name is added to it.
void create_required(const TempTree& tree, const std::vector<std::string_view>& except = {}) {
  for (std::string_view name : kRequiredConfigFiles) {
    if (std::find(except.begin(), except.end(), name) == except.end()) tree.file("app/configs/" + std::string(name));
  }
}

TEST(StartupConfigCheck, ConfirmsOnceWhenEverythingIsThere) {
  TempTree tree;
  create_required(tree, {"state_transitions.yaml"});
  tree.dir("app/configs/state_transitions.yaml");  // presence is all that counts
  base::CapturedLines log;
  const ConfigDirs dirs = run_startup_config_check(tree / "app/voxella", ConfigLookup::BesideExecutable);
  EXPECT_EQ(dirs.configs, tree / "app/configs");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[config] 配置根目录: " + (tree / "app/configs").string(),
                                                   "[config] 所有必须配置文件校验通过"}));
}

TEST(StartupConfigCheck, WarnsOncePerMissingFileInTableOrder) {
  TempTree tree;
  // The omitted names are given in a different order from the expected warnings: schema_v6.sql
  // comes first here but last in the log, so the order must come from the table.
  create_required(tree, {"schema_v6.sql", "state_transitions.yaml", "schema_v2.sql"});
  const fs::path configs = tree / "app/configs";
  base::CapturedLines log;
  run_startup_config_check(tree / "app/voxella", ConfigLookup::BesideExecutable);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[config] 配置根目录: " + configs.string(),
                             "[config] ⚠ 配置文件缺失: " + (configs / "state_transitions.yaml").string(),
                             "[config] ⚠ 配置文件缺失: " + (configs / "schema_v2.sql").string(),
                             "[config] ⚠ 配置文件缺失: " + (configs / "schema_v6.sql").string(),
                         }));
}

// A Windows profile folder is often named in Han characters: the program beneath it finds and
// reads its configs, and the log names the folder in UTF-8.
TEST(StartupConfigCheck, FindsAndReadsConfigsBelowANonAsciiFolder) {
  TempTree tree;
  const fs::path app = tree.root() / fs::path(u8"张伟 Jürgen") / "app";
  fs::create_directories(app / "configs");
  for (std::string_view name : kRequiredConfigFiles) {
    // Binary mode keeps "\n" from becoming "\r\n" on Windows, which would break the exact text
    // comparison below.
    std::ofstream(app / "configs" / name, std::ios::binary) << "-- 注释\n";
  }
  // preferred_separator is a wide character on Windows, hence the cast before it goes into a
  // narrow string.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  // The expected text is joined by hand as UTF-8 instead of calling string() on the whole path, so
  // a wrong conversion of the folder name in the program cannot also appear in the expectation.
  const std::string configs_text = tree.root().string() + sep + "张伟 Jürgen" + sep + "app" + sep + "configs";

  base::CapturedLines log;
  const ConfigDirs dirs = run_startup_config_check(app / "voxella.exe", ConfigLookup::BesideExecutable);
  EXPECT_EQ(dirs.configs, app / "configs");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[config] 配置根目录: " + configs_text,
                                                   "[config] 所有必须配置文件校验通过"}));
  const auto text = read_config_file(dirs.configs, kRequiredConfigFiles[0]);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "-- 注释\n");
  const auto missing = read_config_file(dirs.configs, "missing.sql");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "读取配置 " + configs_text + sep + "missing.sql 失败: No such file or directory");
}

TEST(StartupConfigCheck, MissingFolderReportsAllTenFiles) {
  TempTree tree;
  const auto missing = check_required_config_files(tree / "nowhere");
  // A folder that does not exist is no special case: it gives one message per table entry, first
  // to last, and these messages lack the "[config] ⚠ " prefix that the startup check puts on its
  // log lines.
  ASSERT_EQ(missing.size(), std::size(kRequiredConfigFiles));
  EXPECT_EQ(missing.front(), "配置文件缺失: " + (tree / "nowhere/state_transitions.yaml").string());
  EXPECT_EQ(missing.back(), "配置文件缺失: " + (tree / "nowhere/schema_v6.sql").string());
}

TEST(ReadConfigFile, ReadsWholeUtf8TextOrNamesThePathAndReason) {
  TempTree tree;
  tree.file("configs/schema.sql", "CREATE TABLE t (x);\n-- 注释\n");
  // The byte E9 opens a three-byte UTF-8 sequence, but a newline follows it, so the text is
  // invalid.
  tree.file("configs/latin1.yaml", "caf\xE9\n");
  tree.dir("configs/folder.sql");

  auto ok = read_config_file(tree / "configs", "schema.sql");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "CREATE TABLE t (x);\n-- 注释\n");

  struct Case {
    std::string name;
    std::string reason;
  };
  // The system's reasons and the UTF-8 check's own reason share one message shape: path first,
  // then reason.
  const Case failures[] = {
      {"missing.sql", "No such file or directory"},
      {"latin1.yaml", "content is not valid UTF-8"},
      {"folder.sql", "Is a directory"},
  };
  for (const auto& c : failures) {
    auto r = read_config_file(tree / "configs", c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "读取配置 " + (tree / "configs" / c.name).string() + " 失败: " + c.reason);
  }
}

}  // namespace
}  // namespace voxella::core
