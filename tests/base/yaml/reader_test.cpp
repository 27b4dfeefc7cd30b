/*
 * Reads small YAML texts into a sample record and checks the values or the exact fault texts. Each
 * text goes through one helper, which declares the record's fields and binds them to a fresh
 * sample, so a case tests parsing, type rules and error positions together. Most tests are tables
 * in which a row holds either an expected value or a piece of the fault. The later tests leave the
 * table form for aliases, nesting limits and the escaping of fault texts.
 */
#include "base/yaml/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voxella::base::yaml {
namespace VOXELLA_FILE_LOCAL {

enum class Color { Red, DarkBlue };
// The names are matched to the enumerators by position, so the order here must follow Color. The
// fault for an unknown variant lists them in this order as well.
constexpr voxella::base::json::Names<Color, 2> kColors{{"red", "dark_blue"}};

struct Item {
  std::string label;
  std::uint8_t level = 50;
};

// A record with one field of every kind the configuration files use.
struct Sample {
  std::string name;
  // An optional field that is missing from the text leaves its member alone, so these initial
  // values act as the defaults.
  std::uint8_t level = 50;
  std::uint32_t count = 0;
  float ratio = 0;
  std::vector<std::string> tags;
  Color color = Color::Red;
  std::vector<Item> items;
  std::vector<std::pair<std::string, Item>> groups;
};

// The fields write straight into item while the record is read, so after a failure item may be
// partly filled and the caller has to drop it.
Result<void> read_item(const Value& v, Item& item) {
  const Field fields[] = {text_field("label", Presence::Required, item.label),
                          small_uint_field("level", Presence::Optional, item.level)};
  return v.record("Item", fields);
}

// Reads text as a Sample. The field table refers to the local s and is used only while the
// callback runs; s is handed out only when the whole document was read, so a failure gives the
// error text and no half-read record.
Result<Sample> read_sample(std::string_view text) {
  Sample s;
  auto r = read_document(text, [&](const Value& root) {
    const Field fields[] = {
        text_field("name", Presence::Required, s.name),
        small_uint_field("level", Presence::Optional, s.level),
        uint32_field("count", Presence::Optional, s.count),
        real_field("ratio", Presence::Optional, s.ratio),
        text_list_field("tags", Presence::Optional, s.tags),
        enum_field("color", Presence::Optional, "Color", kColors, s.color),
        list_field<Item>("items", Presence::Optional, s.items, read_item),
        Field{"groups", Presence::Optional, [&](const Value& v) {
                // The entry's key becomes part of the result, and the first group that fails ends
                // the walk. Its fault is reported under the key, as in "groups.second: missing
                // field `label`".
                return v.each_entry([&](const std::string& key, const Value& group) -> Result<void> {
                  Item item;
                  auto ok = read_item(group, item);
                  if (!ok) return ok;
                  s.groups.emplace_back(key, item);
                  return Ok();
                });
              }},
    };
    return root.record("Sample", fields);
  });
  if (!r) return std::move(r).take_error();
  return s;
}

TEST(YamlReader, TextFieldTakesAnyScalarAsWritten) {
  struct Case {
    std::string yaml;
    std::string expected;
  };
  // A text field takes plain scalars by their spelling, so ~, null, 123 and true stay text,
  // although a number field reads ~ as a unit value. Quotes are removed with their escapes
  // resolved. The | block keeps its line breaks, while the > block folds the inner one into a
  // space.
  const Case cases[] = {
      {"name:", ""},
      {"name: ~", "~"},
      {"name: null", "null"},
      {"name: \"5\"", "5"},
      {"name: 123", "123"},
      {"name: true", "true"},
      {"name: 'it''s'", "it's"},
      {"name: \"a\\tb\"", "a\tb"},
      {"name: |\n  one\n  two\n", "one\ntwo\n"},
      {"name: >\n  one\n  two\n", "one two\n"},
      {"name: 中文 text", "中文 text"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.yaml);
    ASSERT_TRUE(s.ok()) << c.yaml << " -> " << s.error();
    EXPECT_EQ(s->name, c.expected) << c.yaml;
  }
}

TEST(YamlReader, NumbersAcceptOnlyTheirUnquotedForms) {
  struct Case {
    std::string field;  // "level" (u8), "count" (u32) or "ratio" (f32)
    std::string value;
    std::optional<double> expected;  // nullopt: the fault below
    std::string fault = "";
  };
  // A leading zero makes 050 a string, while 0x, 0o and 0b select a base. Faults show an
  // out-of-range integer in decimal, so 0x100 appears as 256. For f32, 1e-50 sinks to 0 but 1e40
  // is refused instead of becoming infinity. The row for 0.35 expects 0.35f, because the double
  // 0.35 differs from the nearest float.
  const Case cases[] = {
      {"level", "0", 0},
      {"level", "255", 255},
      {"level", "+5", 5},
      {"level", "0x10", 16},
      {"level", "0xfF", 255},
      {"level", "0o17", 15},
      {"level", "0b101", 5},
      {"level", "+0x10", 16},
      {"level", "256", {}, "level: invalid value: integer `256`, expected u8 at line 2 column 8"},
      {"level", "0x100", {}, "level: invalid value: integer `256`, expected u8"},
      {"level", "050", {}, "level: invalid type: string \"050\", expected u8"},
      {"level", "\"5\"", {}, "level: invalid type: string \"5\", expected u8"},
      {"level", "'5'", {}, "level: invalid type: string \"5\", expected u8"},
      {"level", "-1", {}, "level: invalid type: integer `-1`, expected u8"},
      {"level", "1.5", {}, "level: invalid type: floating point `1.5`, expected u8"},
      {"level", "0x+1", {}, "level: invalid type: string \"0x+1\", expected u8"},
      {"level", "0x", {}, "invalid type: string \"0x\", expected u8"},
      {"level", "", {}, "level: invalid type: unit value, expected u8"},
      {"level", "~", {}, "level: invalid type: unit value, expected u8"},
      {"level", "[1]", {}, "level: invalid type: sequence, expected u8"},
      {"count", "4294967295", 4294967295.0},
      {"count", "4294967296", {}, "count: invalid value: integer `4294967296`, expected u32"},
      {"count", "99999999999999999999999", {}, "invalid value: integer `99999999999999999999999`, expected u32"},
      {"ratio", "1", 1},
      {"ratio", "-2.5", -2.5},
      {"ratio", "+.5", 0.5},
      {"ratio", "1e3", 1000},
      {"ratio", "0.35", 0.35f},
      {"ratio", "1e-50", 0},
      {"ratio", ".inf", INFINITY},
      {"ratio", "+.Inf", INFINITY},
      {"ratio", "-.INF", -INFINITY},
      {"ratio", "1e40", {}, "ratio: invalid value: floating point `1e40`, expected f32"},
      {"ratio", "-1e400", {}, "ratio: invalid value: floating point `-1e400`, expected f32"},
      {"ratio", "\"1.5\"", {}, "ratio: invalid type: string \"1.5\", expected f32"},
      {"ratio", "inf", {}, "ratio: invalid type: string \"inf\", expected f32"},
      {"ratio", "0x10", {}, "ratio: invalid type: integer `0x10`, expected f32"},
      {"ratio", "050", {}, "ratio: invalid type: string \"050\", expected f32"},
      {"ratio", "", {}, "ratio: invalid type: unit value, expected f32"},
  };
  for (const auto& c : cases) {
    const std::string yaml = "name: x\n" + c.field + ": " + c.value + "\n";
    auto s = read_sample(yaml);
    if (!c.expected) {
      ASSERT_FALSE(s.ok()) << yaml;
      // Only a piece of the fault is compared, so a row may leave out the position or the field
      // path.
      EXPECT_NE(s.error().find(c.fault), std::string::npos) << yaml << " -> " << s.error();
      continue;
    }
    ASSERT_TRUE(s.ok()) << yaml << " -> " << s.error();
    // A double holds each u8, u32 and f32 value exactly, so one exact comparison serves all three
    // fields.
    const double got = c.field == "level"   ? static_cast<double>(s->level)
                       : c.field == "count" ? static_cast<double>(s->count)
                                            : static_cast<double>(s->ratio);
    EXPECT_EQ(got, *c.expected) << yaml;
  }
}

// NaN is unequal even to itself, so these forms cannot be rows of the table above, which compares
// with EXPECT_EQ.
TEST(YamlReader, NanFormsReadAsNan) {
  for (const char* form : {".nan", ".NaN", ".NAN"}) {
    auto s = read_sample(std::string("name: x\nratio: ") + form);
    ASSERT_TRUE(s.ok()) << form;
    EXPECT_TRUE(std::isnan(s->ratio)) << form;
  }
}

TEST(YamlReader, ListsAndEnumerations) {
  struct Case {
    std::string yaml;
    std::vector<std::string> tags;
    std::string fault = "";
  };
  // A list field takes a missing value as an empty list but refuses ~ and null. Inside a list a
  // bare dash is an empty string, while a nested list is refused with its index in the path, as in
  // tags[0]. Variant names are case-sensitive, so Red is not red.
  const Case cases[] = {
      {"tags:", {}},
      {"tags: []", {}},
      {"tags: [a, 'b', 3]", {"a", "b", "3"}},
      {"tags:\n  - a\n  -\n  - c", {"a", "", "c"}},
      {"tags: ~", {}, "tags: invalid type: unit value, expected a sequence"},
      {"tags: null", {}, "tags: invalid type: unit value, expected a sequence"},
      {"tags: solo", {}, "tags: invalid type: string \"solo\", expected a sequence"},
      {"tags: {a: 1}", {}, "tags: invalid type: map, expected a sequence"},
      {"tags: [[a]]", {}, "tags[0]: invalid type: sequence, expected a string"},
      {"color: Red", {}, "color: unknown variant `Red`, expected one of `red`, `dark_blue` at line 2 column 8"},
      {"color:", {}, "color: invalid type: unit value, expected enum Color"},
  };
  for (const auto& c : cases) {
    const std::string yaml = "name: x\n" + c.yaml + "\n";
    auto s = read_sample(yaml);
    if (!c.fault.empty()) {
      ASSERT_FALSE(s.ok()) << yaml;
      EXPECT_NE(s.error().find(c.fault), std::string::npos) << yaml << " -> " << s.error();
      continue;
    }
    ASSERT_TRUE(s.ok()) << yaml << " -> " << s.error();
    EXPECT_EQ(s->tags, c.tags) << yaml;
  }
  // The table's accepted rows compare only the tags, so the accepted enumeration value is checked
  // here.
  auto s = read_sample("name: x\ncolor: dark_blue\n");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->color, Color::DarkBlue);
}

TEST(YamlReader, RecordRules) {
  struct Case {
    std::string yaml;
    std::string fault;  // empty: accepted
  };
  const Case cases[] = {
      {"name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
      {"name: a\nnote: x\nnote: y\n", ""},  // repeated undeclared keys are skipped too
      {"name: a\nextra: {deep: [1, {x: y}], more: [[]]}\n", ""},
      {"{level: 3, name: a}", ""},
      {"level: 3\n", "missing field `name` at line 1 column 1"},
      {"- name: a\n", "invalid type: sequence, expected struct Sample at line 1 column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct Sample"},
      {"name: a\nitems:\n  - [a, b]\n", "items[0]: invalid type: sequence, expected struct Item at line 3 column 5"},
      {"name: a\nitems:\n  - label: x\n  - level: 1\n", "items[1]: missing field `label` at line 4 column 5"},
      {"name: a\nitems:\n  -\n", "items[0]: missing field `label`"},
      {"name: a\ngroups:\n  first: {label: x}\n  second: {level: 2}\n", "groups.second: missing field `label` at line 4 column 11"},
      {"name: a\n? [k]\n: v\n", "invalid type: sequence, expected a field name at line 2 column 3"},
      {"Name: a\n", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.yaml);
    if (c.fault.empty()) {
      EXPECT_TRUE(s.ok()) << c.yaml << " -> " << s.error();
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_NE(s.error().find(c.fault), std::string::npos) << c.yaml << " -> " << s.error();
  }
  auto nested = read_sample("name: a\nitems:\n  - label: x\n    level: 300\n");
  ASSERT_FALSE(nested.ok());
  // The whole text is compared here: the path joins the index and the inner field, and 300 starts
  // at column 12, after four spaces and the seven characters of "level: ".
  EXPECT_EQ(nested.error(), "items[0].level: invalid value: integer `300`, expected u8 at line 4 column 12");
}

TEST(YamlReader, DocumentRules) {
  struct Case {
    std::string yaml;
    std::string fault;
  };
  // Comments alone make no document, while a lone --- opens one with an empty root, so reading
  // goes on to the missing name. A second --- counts as another document even when nothing follows
  // it.
  const Case cases[] = {
      {"", std::string(kNoDocument)},
      {"# only a comment\n\n", std::string(kNoDocument)},
      {"name: a\n---\nname: b\n", std::string(kMoreThanOneDocument)},
      {"---\nname: a\n...\n---\n", std::string(kMoreThanOneDocument)},
      {"---\n", "missing field `name` at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.yaml);
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_EQ(s.error(), c.fault) << c.yaml;
  }
}

// With no required field an empty root is accepted. The level stays 7, which shows that the reader
// leaves an absent optional field as it was instead of resetting it.
TEST(YamlReader, LoneDocumentMarkerIsAnEmptyRecord) {
  Item item;
  item.level = 7;
  auto r = read_document("---\n", [&](const Value& root) {
    const Field fields[] = {text_field("label", Presence::Optional, item.label),
                            small_uint_field("level", Presence::Optional, item.level)};
    return root.record("Item", fields);
  });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(item.level, 7);
}

TEST(YamlReader, SyntaxErrorsCarryTheirPosition) {
  auto s = read_sample("name: a\n  bad: [\n");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
  EXPECT_NE(s.error().find(" column "), std::string::npos) << s.error();

  // The byte C3 opens a two-byte sequence, but 28 is no continuation byte, so the input is not
  // UTF-8 and must be refused.
  auto invalid_utf8 = read_sample("name: \xC3\x28\n");
  EXPECT_FALSE(invalid_utf8.ok());
}

TEST(YamlReader, AliasesAreFollowedToTheirNodes) {
  // The keys base and who are undeclared and skipped as fields, yet their anchors must still be
  // known to the aliases that come after them. One alias stands for a scalar, one for a list and
  // one for a whole record.
  auto s = read_sample(
      "base: &tags [x, y]\n"
      "who: &who bob\n"
      "name: *who\n"
      "tags: *tags\n"
      "items:\n"
      "  - &item {label: one, level: 3}\n"
      "  - *item\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->name, "bob");
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[1].label, "one");
  EXPECT_EQ(s->items[1].level, 3);

  auto unknown = read_sample("name: *nowhere\n");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("unknown anchor at line 1 column 7"), std::string::npos) << unknown.error();
}

TEST(YamlReader, HostileNestingAndAliasesAreBounded) {
  // Each level doubles the size: 2^30 nodes if the aliases were expanded.
  std::string laughs = "a0: &a0 [x, x]\n";
  // The first pass adds "a1: &a1 [*a0, *a0]", so the text grows by one short line while the
  // expanded size doubles. The keys are undeclared, so the limit has to hold for values that no
  // field reads.
  for (int i = 1; i <= 30; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
              std::to_string(i - 1) + "]\n";
  }
  laughs += "name: x\n";
  auto expanded = read_sample(laughs);
  ASSERT_FALSE(expanded.ok());
  EXPECT_NE(expanded.error().find("alias expansion limit exceeded"), std::string::npos) << expanded.error();

  // The brackets are balanced, so the depth is the only thing wrong with this text.
  const std::string deep = "name: x\nextra: " + std::string(kMaxDepth + 10, '[') + std::string(kMaxDepth + 10, ']');
  auto nested = read_sample(deep);
  ASSERT_FALSE(nested.ok());
  EXPECT_NE(nested.error().find("recursion limit exceeded"), std::string::npos) << nested.error();

  // Aliases must not stack height beyond the bound either.
  std::string chain = "l0: &l0 " + std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']') + "\n";
  // Each line nests just one level in the text but adds one to the height of the list it refers
  // to. With l0 at kMaxDepth - 2, l5 reaches kMaxDepth + 3, so a check that counts only the
  // written brackets would let it pass.
  for (int i = 1; i <= 5; ++i) {
    chain += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + "]\n";
  }
  auto tall = read_sample(chain + "name: x\n");
  ASSERT_FALSE(tall.ok());
  EXPECT_NE(tall.error().find("recursion limit exceeded"), std::string::npos) << tall.error();
}

TEST(YamlReader, FaultTextsEscapeControlCharacters) {
  // The YAML escape turns into a real line break inside the value. The fault must write it as
  // backslash and n again, so that the message stays on one line.
  auto s = read_sample("name: x\nlevel: \"a\\nb\"\n");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("string \"a\\nb\""), std::string::npos) << s.error();
  EXPECT_EQ(s.error().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace voxella::base::yaml
