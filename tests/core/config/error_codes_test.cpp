/*
 * Tests turning error_codes.yaml into a table searched by code. Loading reads the file, parses it
 * into categories and builds the table from them, logging the size and version only on success.
 * One group of tests checks the faults and their wording, and another the contents, defaults and
 * exact lookup. The last test calls the parse and build steps directly to pin which entry survives
 * when codes or categories repeat.
 */
#include "core/config/error_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "core/config/temp_tree.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {
using testing::TempTree;

// A complete entry, already indented to sit under a category's "codes:" key, so it can be spliced
// into a larger YAML text.
constexpr std::string_view kEntry =
    "      - code: ERR_ASR_004\n"
    "        name: empty_transcript\n"
    "        severity: info\n"
    "        user_message: 没有识别到内容\n"
    "        default_action: retry\n";

// Writes the text as error_codes.yaml in the given tree and loads it back through the real file
// path, so the file name and read step are covered too. The tree belongs to the caller and must
// outlive the call.
base::Result<ErrorCodeTable> load_text(const TempTree& tree, std::string_view text) {
  tree.file("configs/error_codes.yaml", text);
  return load_error_codes(tree / "configs");
}

TEST(LoadErrorCodes, RejectsFilesThatBreakTheFormat) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string fault;
  };
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value"},
      {"comments only", "# nothing here\n", "EOF while parsing a value"},
      {"lone marker", "---\n", "missing field `version`"},
      {"no version", "categories: {}\n", "missing field `version`"},
      {"no categories", "version: '1'\n", "missing field `categories`"},
      {"categories as list", "version: '1'\ncategories: [a]\n", "categories: invalid type: sequence, expected a map"},
      {"category without prefix", "version: '1'\ncategories:\n  asr:\n    codes: []\n", "categories.asr: missing field `prefix`"},
      {"entry without action", "version: '1'\ncategories:\n  asr:\n    prefix: ERR_ASR\n    codes:\n      - code: X\n        name: n\n        severity: s\n        user_message: m\n",
       "categories.asr.codes[0]: missing field `default_action` at line 6 column 9"},
      {"codes null", "version: '1'\ncategories:\n  asr:\n    prefix: P\n    codes: null\n", "invalid type: unit value, expected a sequence"},
      {"codes tilde", "version: '1'\ncategories:\n  asr:\n    prefix: P\n    codes: ~\n", "invalid type: unit value, expected a sequence"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    base::CapturedLines log;
    auto table = load_text(tree, c.yaml);
    ASSERT_FALSE(table.ok()) << c.name;
    // rfind with start position 0 can match only at the beginning, so this checks that the message
    // starts with the prefix; the fault itself may stand anywhere after it.
    EXPECT_EQ(table.error().rfind("解析 error_codes.yaml 失败: ", 0), 0u) << table.error();
    EXPECT_NE(table.error().find(c.fault), std::string::npos) << c.name << ": " << table.error();
    // A rejected file must not leave a "loaded" line in the log.
    EXPECT_TRUE(log.lines().empty()) << c.name;
  }
}

TEST(LoadErrorCodes, MissingFileGivesTheReadError) {
  TempTree tree;
  auto table = load_error_codes(tree / "configs");
  ASSERT_FALSE(table.ok());
  // The read error is passed on as it is, without the parse prefix that the faults above carry.
  EXPECT_EQ(table.error(), "读取配置 " + (tree / "configs/error_codes.yaml").string() + " 失败: No such file or directory");
}

TEST(LoadErrorCodes, BuildsTheTableAndLogsItsSize) {
  TempTree tree;
  base::CapturedLines log;
  // Plain scalars are taken as text: the version stays "2.0" in the log instead of turning into a
  // number, and the code 101 is found as "101". Unknown fields are ignored at the top level, in a
  // category and in an entry.
  auto table = load_text(tree,
                         "version: 2.0\n"
                         "description: ignored\n"
                         "categories:\n"
                         "  asr:\n"
                         "    prefix: ERR_ASR\n"
                         "    owner: ignored too\n"
                         "    codes:\n" +
                             std::string(kEntry) +
                             "      - code: 101\n"
                             "        name: numeric\n"
                             "        severity: low\n"
                             "        user_message:\n"
                             "        default_action: none\n"
                             "        note: ignored\n"
                             "  empty:\n"
                             "    prefix: ERR_NONE\n"
                             "    codes: []\n");
  ASSERT_TRUE(table.ok()) << table.error();
  // Two codes come from asr; the category with an empty list is accepted and adds nothing.
  EXPECT_EQ(table->size(), 2u);
  const ErrorCodeInfo* info = table->find("ERR_ASR_004");
  ASSERT_NE(info, nullptr);
  // The third field, the category, is the map key "asr" and not the prefix ERR_ASR.
  EXPECT_EQ(*info, (ErrorCodeInfo{"ERR_ASR_004", "empty_transcript", "asr", "info", "没有识别到内容", "retry"}));
  ASSERT_NE(table->find("101"), nullptr);
  // A user_message key without a value loads as an empty string, whereas leaving out a required
  // key is an error.
  EXPECT_EQ(table->find("101")->user_message, "");
  // Lookup is exact: neither another letter case nor a shortened code finds an entry.
  EXPECT_EQ(table->find("err_asr_004"), nullptr);
  EXPECT_EQ(table->find("ERR_ASR_00"), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[config] 已加载错误码定义: 2 条 (version=2.0)"}));
}

TEST(LoadErrorCodes, EmptyCategoriesGiveAnEmptyTable) {
  TempTree tree;
  base::CapturedLines log;
  // A categories key with no value counts as an empty map, while the same file without the key is
  // rejected.
  auto table = load_text(tree, "version: v1\ncategories:\n");
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_TRUE(table->empty());
  EXPECT_TRUE(log.contains("[config] 已加载错误码定义: 0 条 (version=v1)"));
}

TEST(LoadErrorCodes, RepeatedCodesKeepTheEntryWrittenLast) {
  // Builds one entry in flow style on a single line; only the code and name vary, so the name
  // tells which copy survived.
  auto entry = [](std::string code, std::string name) {
    return "      - {code: " + code + ", name: " + name + ", severity: s, user_message: m, default_action: a}\n";
  };
  // Repeats happen at three levels: ERR_X_001 twice in one category, ERR_Y_001 in two categories,
  // and the category "third" written twice. The first two are settled per code, the last per
  // category, where the second block replaces the first one whole.
  const std::string yaml = "version: '1'\ncategories:\n"
                           "  first:\n    prefix: A\n    codes:\n" +
                           entry("ERR_X_001", "one") + entry("ERR_X_001", "two") + entry("ERR_Y_001", "y-first") +
                           "  second:\n    prefix: B\n    codes:\n" + entry("ERR_Y_001", "y-second") +
                           "  third:\n    prefix: C\n    codes:\n" + entry("ERR_Z_001", "z-dropped") +
                           "  third:\n    prefix: C\n    codes:\n" + entry("ERR_W_001", "w");
  // The same outcome on every run: file order decides between categories too.
  for (int run = 0; run < 3; ++run) {
    auto config = parse_error_codes(yaml);
    ASSERT_TRUE(config.ok()) << config.error();
    const ErrorCodeTable table = build_error_code_table(*config);
    // Five entries reach the table, because ERR_Z_001 went with its category; X and Y each merge
    // two into one, which leaves X, Y and W.
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find("ERR_X_001")->name, "two");
    EXPECT_EQ(table.find("ERR_Y_001")->name, "y-second");
    // The later entry replaces the whole record, so the category changes along with the name.
    EXPECT_EQ(table.find("ERR_Y_001")->category, "second");
    EXPECT_EQ(table.find("ERR_Z_001"), nullptr);  // its category was replaced by the later one
    EXPECT_EQ(table.find("ERR_W_001")->category, "third");
  }
}

}  // namespace
}  // namespace voxella::core
