/*
 * Tests loading the user dictionary files found in configs/dictionary and parsing one such file.
 * The folder loader takes files in name order, joins their entries and turns a bad file into a
 * logged warning, so one faulty file does not cost the others. The parser works on text alone and
 * returns either the entries or an error that names the faulty element. The last test pins the
 * parser's defaults and its strict number handling.
 */
#include "core/config/dictionary_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "core/config/temp_tree.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {
using testing::TempTree;

TEST(LoadDictionaryFiles, ReadsAcceptedFilesAndSkipsBadOnesWithTheirLines) {
  TempTree tree;
  // Written before a.yaml although it loads after it, so the result cannot rest on creation order.
  // Rust is in both files and is kept twice: the loader does not merge repeated terms.
  tree.file("configs/dictionary/b.yml",
            "entries:\n  - term: Kubernetes\n    aliases: [k8s]\n  - term: gRPC\n  - term: Rust\n");
  tree.file("configs/dictionary/a.yaml", "version: 1\nentries:\n  - term: 语音输入\n  - term: Rust\n");
  // The second element lacks its term, so the whole file is rejected, and "kept?" does not reach
  // the result either.
  tree.file("configs/dictionary/bad.yaml", "entries:\n  - term: kept?\n  - aliases: [x]\n");
  // An empty file is an error, whereas the lone "---" of marker.yaml is a null document and loads
  // as zero entries.
  tree.file("configs/dictionary/empty.yaml", "");
  tree.file("configs/dictionary/marker.yaml", "---\n");
  tree.file("configs/dictionary/list.yaml", "- term: a\n");
  // Skipped without a line: wrong or upper-case extension, no extension, backup copies. (The
  // upper-case one has a stem of its own: Windows names are case-blind, so a.YAML is a.yaml.)
  tree.file("configs/dictionary/upper.YAML", "entries: [{term: upper}]\n");
  // For std::filesystem a name that is only a leading dot and letters is all stem, so its
  // extension is empty.
  tree.file("configs/dictionary/.yaml", "entries: [{term: hidden}]\n");
  tree.file("configs/dictionary/notes.txt", "entries: [{term: notes}]\n");
  tree.file("configs/dictionary/c.yaml.bak", "entries: [{term: backup}]\n");
  // Subfolders are not searched.
  tree.file("configs/dictionary/nested/e.yaml", "entries: [{term: nested}]\n");
  // A folder whose name has an accepted extension is not filtered out beforehand; it fails on
  // reading and gets a warning line.
  tree.dir("configs/dictionary/d.yaml");

  base::CapturedLines log;
  const auto entries = load_dictionary_files(tree / "configs");

  std::vector<std::string> terms;
  for (const auto& e : entries) terms.push_back(e.term);
  EXPECT_EQ(terms, (std::vector<std::string>{"语音输入", "Rust", "Kubernetes", "gRPC", "Rust"}));
  EXPECT_EQ(entries[2].aliases, (std::vector<std::string>{"k8s"}));

  // Read errors show the full path, while parse errors show only the file name.
  const std::string folder_entry = (tree / "configs/dictionary/d.yaml").string();
  // Warnings stand among the successes in name order, and b.yml precedes bad.yaml because "."
  // sorts before "a". The total counts entries and not files: 2 + 3 + 0 = 5.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[config] 已加载词典 a.yaml: 2 条词条",
                "[config] 已加载词典 b.yml: 3 条词条",
                "[config] ⚠ 跳过词典: 解析词典 bad.yaml 失败: entries[1]: missing field `term` at line 3 column 5",
                "[config] ⚠ 跳过词典: 读取词典 " + folder_entry + " 失败: Is a directory",
                "[config] ⚠ 跳过词典: 解析词典 empty.yaml 失败: EOF while parsing a value",
                "[config] ⚠ 跳过词典: 解析词典 list.yaml 失败: invalid type: sequence, expected struct "
                "DictionaryFileConfig at line 1 column 1",
                "[config] 已加载词典 marker.yaml: 0 条词条",
                "[config] 总计加载 5 条词典词条",
            }));
}

TEST(LoadDictionaryFiles, MissingOrUnlistableFolder) {
  TempTree tree;
  {
    base::CapturedLines log;
    // A missing folder ends the load early: it gives its own line and no total line.
    EXPECT_TRUE(load_dictionary_files(tree / "configs").empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[config] 词典目录不存在: " + (tree / "configs/dictionary").string()}));
  }
  // The path now exists but cannot be listed, which gives an empty result and only the total line.
  tree.file("configs/dictionary", "a file, not a folder");
  {
    base::CapturedLines log;
    EXPECT_TRUE(load_dictionary_files(tree / "configs").empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[config] 总计加载 0 条词典词条"}));
  }
}

TEST(ParseDictionaryFile, EntryFieldsDefaultsAndFaults) {
  struct Case {
    std::string entry;  // the body of one list element
    std::string fault;  // empty: accepted
  };
  // Numbers are typed strictly: 0x10 is read as 16, but 050 and the quoted '7' are strings, and
  // 256 is one above what u8 holds. A priority key with no value is a fault and does not fall back
  // to the default of 50; unknown fields are ignored.
  const Case cases[] = {
      {"term: a\n    priority: 255", ""},
      {"term: a\n    priority: 0x10", ""},
      {"term: a\n    priority: 256", "entries[0].priority: invalid value: integer `256`, expected u8"},
      {"term: a\n    priority: -1", "invalid type: integer `-1`, expected u8"},
      {"term: a\n    priority: 1.5", "invalid type: floating point `1.5`, expected u8"},
      {"term: a\n    priority: '7'", "invalid type: string \"7\", expected u8"},
      {"term: a\n    priority: 050", "invalid type: string \"050\", expected u8"},
      {"term: a\n    priority:", "invalid type: unit value, expected u8"},
      {"term: a\n    priority: 1\n    priority: 2", "duplicate field `priority`"},
      {"term: a\n    aliases: alone", "entries[0].aliases: invalid type: string \"alone\", expected a sequence"},
      {"aliases: [x]", "entries[0]: missing field `term`"},
      {"term: a\n    note: ignored\n    extra: {deep: [1]}", ""},
  };
  for (const auto& c : cases) {
    // The entry follows "  - ", so further lines in a case need four spaces to stay in the same
    // element.
    const std::string yaml = "entries:\n  - " + c.entry + "\n";
    auto entries = parse_dictionary_file(yaml);
    if (c.fault.empty()) {
      EXPECT_TRUE(entries.ok()) << yaml << " -> " << entries.error();
      continue;
    }
    ASSERT_FALSE(entries.ok()) << yaml;
    EXPECT_NE(entries.error().find(c.fault), std::string::npos) << yaml << " -> " << entries.error();
  }

  auto defaults = parse_dictionary_file("entries:\n  - term: solo\n");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->at(0), (DictEntry{"solo", {}, "general", {}, {}, 50}));

  // An absent entry_type becomes "general", but one written without a value becomes an empty
  // string; aliases without a value become an empty list. Terms are kept untouched, with their
  // spaces or even empty, and scope names are not checked.
  auto written = parse_dictionary_file(
      "entries:\n"
      "  - term: ' Git '\n"
      "    aliases: [吉特, git]\n"
      "    entry_type:\n"
      "    layer: [asr_hotword, protect]\n"
      "    scope: [code, all]\n"
      "    priority: 0x10\n"
      "  - term: ''\n"
      "    aliases:\n"
      "    scope: [unknown_scope]\n");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->at(0),
            (DictEntry{" Git ", {"吉特", "git"}, "", {"asr_hotword", "protect"}, {"code", "all"}, 16}));
  EXPECT_EQ(written->at(1), (DictEntry{"", {}, "general", {}, {"unknown_scope"}, 50}));
}

}  // namespace
}  // namespace voxella::core
