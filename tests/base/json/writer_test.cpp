/*
 * Pins the exact text the JSON writer produces for reals, strings, records and sorted nested
 * values, then checks that written reals read back unchanged. The small helpers turn the appending
 * write functions into ones that return a string, so tables of cases can compare results directly.
 * Records go through ObjectWriter, whose fields are chained in output order and whose end() must
 * come before the text is compared, since it closes the object.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json/reader.h"

namespace voxella::base::json {
namespace VOXELLA_FILE_LOCAL {

std::string f64(double v) {
  std::string out;
  write_f64(out, v);
  return out;
}

std::string f32(float v) {
  std::string out;
  write_f32(out, v);
  return out;
}

std::string str(std::string_view v) {
  std::string out;
  write_string(out, v);
  return out;
}

TEST(JsonWriter, WritesRealsInShortestFormWithPlainAndExponentRanges) {
  struct Case {
    double value;
    const char* written;
  };
  // Plain notation covers 0.00001 and 1e15, while 1e-6 and 1e16 switch to an exponent. Whole
  // numbers keep a ".0" in plain form, and NaN and the infinities, which JSON cannot express,
  // become null.
  const Case f64_cases[] = {
      {3.0, "3.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {12345.678, "12345.678"},
      {0.0012, "0.0012"},
      {1.5e-7, "1.5e-7"},
      {1.23e22, "1.23e+22"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(f64(c.value), c.written) << c.written;

  struct F32Case {
    float value;
    const char* written;
  };
  // Floats switch at other points than doubles: 1e12 and 0.000001 are still plain, 1e13 and 1e-7
  // are not. The digits must be the shortest for a float; 0.85f widened to double first would come
  // out as 0.8500000238418579.
  const F32Case f32_cases[] = {
      {0.85f, "0.85"},
      {0.1f, "0.1"},
      {0.35f, "0.35"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : f32_cases) EXPECT_EQ(f32(c.value), c.written) << c.written;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The NUL case passes its length, because building a string from the bare literal would stop at
  // the NUL. "a\xff" and "b" are separate literals because b is a hex digit and would be read as
  // part of the escape. Byte 0x7f, U+2028 and U+2029 pass through unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c\td\ne\x01", R"("a\"b\\c\td\ne\u0001")"},
      {"\b\f\r\x1b\x1f", R"("\b\f\r\u001b\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"a/b 中文 \x7f", "\"a/b 中文 \x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      // Ill-formed UTF-8 from outside becomes U+FFFD so the text stays valid JSON.
      {"a\xff" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.text), c.written);
}

struct Inner {
  std::string id;
  std::optional<bool> flag;
};

// Found through the namespace of its argument when the vector of Inner below is written, so it has
// to stay in the same namespace as Inner. An empty flag is written as null, not left out.
void write_json(std::string& out, const Inner& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("flag", v.flag);
  w.end();
}

enum class Shade { Light, Dark };
// Names stand in the order of the enumerators, so Shade::Dark, with value 1, gives "dark".
// Reordering one list without the other would write wrong names.
inline constexpr Names<Shade, 2> kShadeNames{{"light", "dark"}};
constexpr const auto& json_names(Tag<Shade>) { return kShadeNames; }

TEST(JsonWriter, WritesRecordsInCallOrderWithNullOrLeftOutKeys) {
  std::string out;
  ObjectWriter w(out);
  // The 8-bit value must appear as the number 255, not as a character. The smallest int64 is
  // spelled as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus applies. field_if_present leaves out a key only when the optional is empty:
  // "present" holds a NaN, so its key stays and its value is null.
  w.field("u8", std::uint8_t{255})
      .field("i64", std::int64_t{-9223372036854775807 - 1})
      .field("u64", std::numeric_limits<std::uint64_t>::max())
      .field("none", std::optional<std::string>{})
      .field_if_present("left_out", std::optional<std::string>{})
      .field_if_present("present", std::optional<float>{std::nanf("")})
      .field("list", std::vector<Inner>{{"a", true}, {"b", std::nullopt}})
      .field("empty", std::vector<std::string>{})
      .field("shade", Shade::Dark)
      .field("shades", std::optional<std::vector<Shade>>{{Shade::Light}});
  w.end();
  EXPECT_EQ(out,
            R"({"u8":255,"i64":-9223372036854775808,"u64":18446744073709551615,"none":null,)"
            R"("present":null,"list":[{"id":"a","flag":true},{"id":"b","flag":null}],"empty":[],)"
            R"("shade":"dark","shades":["light"]})");

  std::string empty;
  // An object whose only field is left out must still open and close, with no stray comma.
  ObjectWriter nothing(empty);
  nothing.field_if_present("x", std::optional<int>{});
  nothing.end();
  EXPECT_EQ(empty, "{}");
}

TEST(JsonWriter, MapEntriesSortNestedObjects) {
  auto detail = parse(R"({"z":1,"a":{"y":null,"b":[{"d":1,"c":2}]}})");
  ASSERT_TRUE(detail.ok());
  std::string out;
  ObjectWriter w(out);
  // map_entry sorts keys at every depth, even inside arrays: {"d":1,"c":2} comes out as
  // {"c":2,"d":1}.
  w.field("code", "E1").map_entry("detail", *detail);
  w.end();
  EXPECT_EQ(out, R"({"code":"E1","detail":{"a":{"b":[{"c":2,"d":1}],"y":null},"z":1}})");
}

TEST(JsonWriter, RealsReadBackToTheSameValue) {
  // The fixed seed makes every run draw the same values, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns cover every exponent, subnormals and both signs.
    const double d = std::bit_cast<double>(rng());
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    // Non-finite patterns are skipped because they are written as null, which keeps no value to
    // compare.
    if (std::isfinite(d)) {
      const std::string text = f64(d);
      auto back = read<double>(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error();
      // Bits are compared because == treats -0.0 and 0.0 as equal and would miss a lost sign.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << text;
    }
    if (std::isfinite(f)) {
      const std::string text = f32(f);
      auto back = read<float>(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error();
      ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << text;
    }
  }
}

}  // namespace
}  // namespace voxella::base::json
