/*
 * Pins down what the typed JSON reader accepts, which fault text and category it gives otherwise,
 * and where it says the fault lies. Most cases put one member in front of a valid base object and
 * read the result into Kinds, so the first fault met comes from that member. Other tests read
 * enums or nested arrays directly. The expected texts are compared literally, so a change of
 * wording in the reader breaks these tests.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voxella::base::json {
namespace VOXELLA_FILE_LOCAL {

// Names are listed in the order of the enumerators. The three enums have 3, 2 and 1 names because
// the unknown-variant fault words its list differently for each size.
enum class Role { Speak, Ask, Translate };
inline constexpr Names<Role, 3> kRoleNames{{"speak", "ask", "translate"}};
constexpr const auto& json_names(Tag<Role>) { return kRoleNames; }

enum class Side { Left, Right };
inline constexpr Names<Side, 2> kSideNames{{"left", "right"}};
constexpr const auto& json_names(Tag<Side>) { return kSideNames; }

enum class Only { One };
inline constexpr Names<Only, 1> kOnlyNames{{"one"}};
constexpr const auto& json_names(Tag<Only>) { return kOnlyNames; }

// Has a field for each kind under test. count starts at 7, not 0, so that a kept default can be
// told from a zeroed field.
struct Kinds {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  std::optional<Role> role;
  std::vector<std::string> tags;
  std::uint32_t count = 7;
  std::optional<Value> extra;
};

constexpr auto json_codec(Tag<Kinds>) {
  return record<Kinds>("Kinds", field("u8", &Kinds::u8), field("u32", &Kinds::u32), field("i64", &Kinds::i64),
                       field("f32", &Kinds::f32), field("role", &Kinds::role), field("tags", &Kinds::tags),
                       defaulted("count", &Kinds::count), field("extra", &Kinds::extra));
}

// Holds just the required fields; role, extra and count may be absent. A member that repeats one
// of these names is read first, and the copy here then counts as a duplicate.
constexpr std::string_view kBase = R"("u8":1,"u32":2,"i64":3,"f32":0.5,"tags":[])";

// `member` comes first, so its fault is met before the base members repeat any field.
Result<Kinds> read_with_member(std::string_view member) {
  return read<Kinds>("{" + std::string(member) + "," + std::string(kBase) + "}");
}

// The fault text without its position.
std::string message_of(const std::string& error) { return error.substr(0, error.rfind(" at line ")); }

TEST(JsonReader, AcceptsEveryKindAtItsLimits) {
  // The integers sit at the edges of their types, the escapes include a surrogate pair that must
  // become one four-byte UTF-8 character, and role uses the object form with a null body.
  auto all = read<Kinds>(
      R"({"tags":["a","\u00e9\ud83d\ude00"],"u8":255,"u32":4294967295,"i64":-9223372036854775808,)"
      R"("f32":1,"role":{"ask":null},"extra":{"k":[1]}})");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->u8, 255);
  EXPECT_EQ(all->u32, 4294967295u);
  EXPECT_EQ(all->i64, INT64_MIN);
  EXPECT_EQ(all->f32, 1.0f);
  EXPECT_EQ(all->role, Role::Ask);
  EXPECT_EQ(all->tags, (std::vector<std::string>{"a", "\xC3\xA9\xF0\x9F\x98\x80"}));
  EXPECT_EQ(all->count, 7u) << "an absent defaulted field keeps its default";
  ASSERT_TRUE(all->extra.has_value());
  EXPECT_EQ(write(*all->extra), R"({"k":[1]})");

  auto named = read_with_member(R"("role":"translate","count":9)");
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->role, Role::Translate);
  EXPECT_EQ(named->count, 9u);

  auto precise = read<float>("0.1");
  ASSERT_TRUE(precise.ok());
  EXPECT_EQ(*precise, 0.1f);
}

TEST(JsonReader, RefusesValuesOutsideTheirKind) {
  struct Case {
    std::string member;
    std::string message;
  };
  // A number's form decides its fault. 9223372036854775808 is still read as an integer, so its
  // value is wrong for i64, while -9223372036854775809 falls below the i64 range, is read as
  // floating point and so has the wrong type. 1e3 is floating point too, though it is whole. In
  // the last case the member itself is fine and the base's u8 is the duplicate.
  const Case cases[] = {
      {R"("u8":256)", "invalid value: integer `256`, expected u8"},
      {R"("u8":-1)", "invalid value: integer `-1`, expected u8"},
      {R"("u8":true)", "invalid type: boolean `true`, expected u8"},
      {R"("u32":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("u32":1e3)", "invalid type: floating point `1000.0`, expected u32"},
      {R"("u32":{})", "invalid type: map, expected u32"},
      {R"("i64":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("i64":-9223372036854775809)", "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"("i64":0.5)", "invalid type: floating point `0.5`, expected i64"},
      {R"("i64":null)", "invalid type: null, expected i64"},
      {R"("f32":"1")", "invalid type: string \"1\", expected f32"},
      {R"("f32":false)", "invalid type: boolean `false`, expected f32"},
      {R"("tags":null)", "invalid type: null, expected a sequence"},
      {R"("tags":"a")", "invalid type: string \"a\", expected a sequence"},
      {R"("tags":[1])", "invalid type: integer `1`, expected a string"},
      {R"("tags":["a\n\"",])", "trailing comma"},
      {R"("count":null)", "invalid type: null, expected u32"},
      {R"("role":"Speak")", "unknown variant `Speak`, expected one of `speak`, `ask`, `translate`"},
      {R"("role":{"speak":1})", "invalid type: integer `1`, expected unit"},
      {R"("role":{"speak":null,"ask":null})", "expected value"},
      {R"("role":{})", "expected value"},
      {R"("role":5)", "expected value"},
      {R"("role":[])", "expected value"},
      {R"("u8":1)", "duplicate field `u8`"},
  };
  for (const auto& c : cases) {
    auto kinds = read_with_member(c.member);
    ASSERT_FALSE(kinds.ok()) << c.member;
    EXPECT_EQ(message_of(kinds.error()), c.message) << c.member;
  }
}

TEST(JsonReader, FaultsCarryTheirCategory) {
  struct Case {
    std::string text;
    FaultCategory category;
  };
  const std::string full = "{" + std::string(kBase) + "}";
  // Syntax means the text is malformed, Eof that it stops too early, and Data that well-formed
  // text does not fit the type, as with a missing or repeated field. 01 is a syntax fault although
  // the text is also cut short, because the leading zero is met first.
  const std::vector<Case> cases = {
      {full + " x", FaultCategory::Syntax},
      {"{" + std::string(kBase) + ",}", FaultCategory::Syntax},
      {R"({"u8":01)", FaultCategory::Syntax},
      {R"({"u8":1,"u32":)", FaultCategory::Eof},
      {R"({"u8":1,"tags":["a)", FaultCategory::Eof},
      {"", FaultCategory::Eof},
      {R"({"u8":1})", FaultCategory::Data},
      {R"({"u8":"1","u32":2,"i64":3,"f32":0.5,"tags":[]})", FaultCategory::Data},
      {R"({"u8":300,"u32":2,"i64":3,"f32":0.5,"tags":[]})", FaultCategory::Data},
      {R"({"u8":1,"u8":1})", FaultCategory::Data},
      {R"({"role":"shout",)" + std::string(kBase) + "}", FaultCategory::Data},
      {"[1]", FaultCategory::Data},
  };
  for (const auto& c : cases) {
    const Classified<Kinds> classified = read_classified<Kinds>(c.text);
    ASSERT_FALSE(classified.ok()) << c.text;
    EXPECT_EQ(fault_category_name(classified.fault.category), fault_category_name(c.category)) << c.text << ": "
                                                                                        << classified.fault.text;
    // The text is the one the plain reader gives.
    EXPECT_EQ(classified.fault.text, read<Kinds>(c.text).error()) << c.text;
  }
  EXPECT_TRUE(read_classified<Kinds>(full).ok());
}

TEST(JsonReader, UnknownVariantListsThePermittedNames) {
  auto two = read<Side>(R"("up")");
  ASSERT_FALSE(two.ok());
  // Column 4 is the closing quote of "up", where the name is complete and can be looked up.
  EXPECT_EQ(two.error(), "unknown variant `up`, expected `left` or `right` at line 1 column 4");
  auto one = read<Only>(R"({"two":null})");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(message_of(one.error()), "unknown variant `two`, expected `one`");
  // A bare number as key is reported as a wrong type for a variant name, not as a syntax fault.
  auto not_string_key = read<Only>(R"({1:null})");
  ASSERT_FALSE(not_string_key.ok());
  EXPECT_EQ(message_of(not_string_key.error()), "invalid type: integer `1`, expected variant identifier");
}

TEST(JsonReader, RecursionLimitRefusesThe128thOpenLevel) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep.ok());
  // Each bracket takes one column, so the 128th opening bracket stands at column 128.
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");

  // The enclosing record counts as one open level.
  auto in_record = read_with_member(R"("extra":)" + nested(126));
  EXPECT_TRUE(in_record.ok()) << in_record.error();
  // 127 arrays inside the record make 128 open levels, one too many; the 126 above make 127 and
  // pass.
  auto too_deep_in_record = read_with_member(R"("extra":)" + nested(127));
  ASSERT_FALSE(too_deep_in_record.ok());
  EXPECT_EQ(message_of(too_deep_in_record.error()), "recursion limit exceeded");

  // Skipped values never count.
  auto skipped = read_with_member(R"("unknown":)" + nested(100000));
  EXPECT_TRUE(skipped.ok()) << skipped.error();
}

TEST(JsonReader, SkippedValuesMustStillBeWellFormed) {
  struct Case {
    std::string member;
    std::string message;
  };
  // x is not a field of Kinds, so the reader skips its value and still has to notice these faults
  // on the way.
  const Case cases[] = {
      {R"("x":[1,{"a":}])", "expected value"},
      {R"("x":{"a" 1})", "expected `:`"},
      {R"("x":{"a":1 "b":2})", "expected `,` or `}`"},
      {R"("x":[[1] [2]])", "expected `,` or `]`"},
      {R"("x":"\x")", "invalid escape"},
      {R"("x":tru)", "expected ident"},
      {R"("x":{"a":1,})", "trailing comma"},
  };
  for (const auto& c : cases) {
    auto kinds = read_with_member(c.member);
    ASSERT_FALSE(kinds.ok()) << c.member;
    EXPECT_EQ(message_of(kinds.error()), c.message) << c.member;
  }
  // A skipped number is only checked for its syntax, as it is never used.
  EXPECT_TRUE(read_with_member(R"("x":[1e999,-0,18446744073709551616])").ok());
}

TEST(JsonReader, IllFormedUtf8InAStringIsRefused) {
  const std::string bad[] = {
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong slash
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\x80",              // a lone continuation byte
      "ab\xE4\xB8",        // cut short by the closing quote
      "\xC3\x28",          // a continuation byte missing
  };
  for (const auto& b : bad) {
    // The bytes go in raw under an unknown name, so this also shows that encoding is checked in
    // strings that are skipped.
    auto r = read_with_member("\"x\":\"" + b + "\"");
    ASSERT_FALSE(r.ok()) << testing::PrintToString(b);
    EXPECT_EQ(message_of(r.error()), "invalid unicode code point") << testing::PrintToString(b);
  }
  // These sit on the edges of the valid ranges: U+0080, U+0800, U+D7FF just below the surrogates,
  // U+FFFD, U+10000 and U+10FFFF. The last one mixes an escape with a three-byte character.
  const std::string good[] = {"\xC2\x80",         "\xE0\xA0\x80",     "\xED\x9F\xBF",    "\xEF\xBF\xBD",
                              "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "a\\n\xE4\xB8\xAD"};
  for (const auto& g : good) EXPECT_TRUE(read_with_member("\"x\":\"" + g + "\"").ok()) << testing::PrintToString(g);
}

TEST(JsonReader, CountsLinesAndColumns) {
  auto fault = read<Kinds>("{\n  \"u8\": 1,\n  \"u8\": 2\n}");
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(fault.error(), "duplicate field `u8` at line 3 column 6");
}

}  // namespace
}  // namespace voxella::base::json
