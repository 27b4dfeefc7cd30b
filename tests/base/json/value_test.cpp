/*
 * Checks the JSON value tree by parsing literal texts and comparing what write gives back with an
 * exact string, which tests member order, number form and nesting in one step. Other cases look at
 * the kind chosen for a number, the message of a failed parse, and a tree built by hand through
 * set. An ASSERT on ok() ends a test before it dereferences a failed parse.
 */
#include "base/json/value.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace voxella::base::json {
namespace VOXELLA_FILE_LOCAL {

TEST(JsonValue, RoundTripsEveryKindKeepingMemberOrder) {
  const std::string text = R"({"z":null,"a":[true,false,-3,18446744073709551615,1.5,"s\n"],"m":{"y":1,"b":{}}})";
  auto value = parse(text);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(write(*value), text);
  EXPECT_EQ(value->find("a")->as_array()[2].kind(), Value::Kind::Int);
  // This is 2^64 - 1, the largest unsigned 64-bit value; held as a double it would round up to
  // 2^64.
  EXPECT_EQ(value->find("a")->as_array()[3].as_uint(), 18446744073709551615u);
  EXPECT_EQ(value->find("a")->as_array()[4].kind(), Value::Kind::Float);
}

TEST(JsonValue, SortedOrderSortsEveryDepth) {
  auto value = parse(R"({"b":{"d":1,"c":2},"a":[{"f":0,"e":0}]})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(write(*value, KeyOrder::Sorted), R"({"a":[{"e":0,"f":0}],"b":{"c":2,"d":1}})");
}

TEST(JsonValue, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto value = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(write(*value), R"({"a":3,"b":2})");
}

TEST(JsonValue, AWideObjectKeepsEveryKeyOnceInFirstPositionWithItsLastValue) {
  // Every key twice, the second time later and with another value, nested objects their own.
  std::string text = "{";
  // Pairs the key order of the first pass with the values of the second: k7 enters the text as
  // {"k7":1}, comes again as 7, and must be written once as "k7":7.
  std::string expected = "{";
  constexpr int kKeys = 5000;
  for (int i = 0; i < kKeys; ++i) {
    text += fmt::format("{}\"k{}\":{{\"k{}\":1}}", i ? "," : "", i, i);
    expected += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  }
  for (int i = 0; i < kKeys; ++i) text += fmt::format(",\"k{}\":{}", i, i);
  auto value = parse(text + "}");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(write(*value), expected + "}");
  // The later object replaces the earlier one whole, with no merging, so "b" is found under "a".
  EXPECT_EQ(parse(R"({"a":{"a":1,"a":2},"a":{"b":3}})").value().find("a")->find("b")->as_uint(), 3u);
}

TEST(JsonValue, IntegerKindsFollowTheLiteral) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  // The edges matter here: an integer cannot hold negative zero, and 2^64 and -2^63 - 1 each lie
  // one past the integer ranges, so all three become Float.
  const Case cases[] = {
      {"0", Value::Kind::UInt},          {"-1", Value::Kind::Int},
      {"-0", Value::Kind::Float},        {"1.0", Value::Kind::Float},
      {"1e3", Value::Kind::Float},       {"18446744073709551616", Value::Kind::Float},
      {"-9223372036854775808", Value::Kind::Int}, {"-9223372036854775809", Value::Kind::Float},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error();
    EXPECT_EQ(value->kind(), c.kind) << c.text;
  }
}

TEST(JsonValue, RefusesBadTextWithPosition) {
  auto value = parse(R"({"a":[1,2,]})");
  ASSERT_FALSE(value.ok());
  // Columns count from 1 and point at the closing bracket, the 11th character, not at the comma
  // before it.
  EXPECT_EQ(value.error(), "trailing comma at line 1 column 11");
}

TEST(JsonValue, BuildsAndWritesObjects) {
  Value v;
  v.set("name", "x");
  v.set("count", std::uint64_t{2});
  // Setting an existing key replaces its value, even with another kind, and leaves "name" ahead of
  // "count".
  v.set("name", Value(Array{Value(nullptr), Value(0.5)}));
  EXPECT_EQ(write(v), R"({"name":[null,0.5],"count":2})");
  EXPECT_THROW((void)v.as_string(), std::logic_error);
}

}  // namespace
}  // namespace voxella::base::json
