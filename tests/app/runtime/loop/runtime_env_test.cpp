/*
 * Checks how three settings are read from environment variables: the post-roll time, the streaming
 * switch and the ultra-short bypass. Each test walks a table of raw values, feeds them through a
 * lookup that knows one variable, and compares the parsed result, with the default expected for
 * values that are not understood.
 */
#include "app/runtime/loop/runtime_env.h"

#include <gtest/gtest.h>

#include <map>

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

// A lookup with one variable set (or none).
EnvLookup env_with(std::string_view name, std::optional<std::string> value) {
  // The name is copied into the lambda, because the returned lookup outlives the call and a view
  // might not.
  return [name = std::string(name), value](std::string_view asked) -> std::optional<std::string> {
    // A reader that asks for another name gets nothing, so its default would show up in the rows
    // that expect something else.
    if (asked == name) return value;
    return std::nullopt;
  };
}

TEST(RuntimeEnv, PostRollAcceptsOnlyPlainMillisecondsUpTo1000) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds expected;
  };
  // Blanks around the number and one leading plus are accepted, and leading zeros do not count as
  // size: the long row ending in 300 gives 300. A number above the limit is not clamped, so 1001
  // falls back to 250 and not to 1000.
  const Case cases[] = {
      {std::nullopt, milliseconds{250}},
      {"", milliseconds{250}},
      {"0", milliseconds{0}},
      {"1000", milliseconds{1000}},
      {"1001", milliseconds{250}},
      {"+400", milliseconds{400}},
      {" 400 ", milliseconds{400}},
      {"\t+12\n", milliseconds{12}},
      {"+", milliseconds{250}},
      {"-5", milliseconds{250}},
      {"-0", milliseconds{250}},
      {"++5", milliseconds{250}},
      {"4 00", milliseconds{250}},
      {"12ms", milliseconds{250}},
      {"0x10", milliseconds{250}},
      {"000000000000000000000000300", milliseconds{300}},
      {"99999999999999999999999999", milliseconds{250}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_post_roll(env_with(kPostRollVar, c.value)), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(RuntimeEnv, StreamingIsOffOnlyForTheFourWords) {
  struct Case {
    std::optional<std::string> value;
    bool streaming;
  };
  // Blanks and case are ignored, but the word must match whole: "off!" and "disabled" leave
  // streaming on.
  const Case cases[] = {
      {std::nullopt, true}, {"", true},  {"0", false},   {"no", false},  {" OFF ", false},
      {"False", false},     {"1", true}, {"off!", true}, {"none", true}, {"disabled", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_streaming_enabled(env_with(kStreamingVar, c.value)), c.streaming) << c.value.value_or("<unset>");
  }
}

TEST(RuntimeEnv, UltraShortBypassIsOnOnlyForTheThreeWords) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {"1", true}, {" YES ", true}, {"True", true}, {"on", false}, {"2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ultra_short_bypass(env_with(kUltraShortBypassVar, c.value)), c.on) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace voxella::app::runtime
