/*
 * Feeds JSON texts to the readers of backend replies, the rollout settings and artifact index
 * lines, and compares the resulting records or the full error text. The readers share their
 * habits: keys may come in any order, unknown keys are skipped, and a record may also be given as
 * an array in field order. They differ in what may be absent, so each has its own tables of
 * defaults and refusals. Error positions are part of the expected text, so a change in when a
 * fault is noticed breaks these tests.
 */
#include "model/backend_answers.h"

#include <gtest/gtest.h>

#include <string>

#include "model/help_me_do_records.h"

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

// One input and the complete message it must produce, position included.
struct Refusal {
  const char* text;
  const char* error;
};

TEST(HelpMeDoResponse, OkWithTextReadsWithDefaultsForTheRest) {
  auto response = deserialize_help_me_do_response(R"({"ok":true,"text":"答案"})");
  ASSERT_TRUE(response.ok()) << response.error();
  HelpMeDoResponse expected;
  expected.ok = true;
  expected.text = "答案";
  EXPECT_EQ(*response, expected);

  auto not_ok = deserialize_help_me_do_response(R"({"ok":false})");
  ASSERT_TRUE(not_ok.ok()) << not_ok.error();
  // Only "ok" was given and false is its default, so the result equals an untouched record.
  EXPECT_EQ(*not_ok, HelpMeDoResponse{});

  // In array form values are taken by position. Only the first, ok, is required; the remaining
  // eight may be cut off and keep their defaults.
  auto array_form = deserialize_help_me_do_response("[true]");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_TRUE(array_form->ok);
  EXPECT_FALSE(array_form->needs_card);
}

TEST(HelpMeDoResponse, ReadsEveryFieldNullsAsNoneAndSkipsOtherKeys) {
  // Keys are matched by exact case: "OK":1 counts as unknown and is skipped like the nested
  // "extra". Were it taken for "ok", it would fail as a repeated field or a non-boolean.
  auto full = deserialize_help_me_do_response(
      R"({"message":"稍后再试","ok":false,"text":"  ","provider":"p","model":"m","duration_ms":42,)"
      R"("needs_card":true,"route_override_reason":"r","error_code":"ERR_X","OK":1,"extra":[[{}]]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_FALSE(full->ok);
  EXPECT_EQ(full->text, "  ");  // a blank text stays present; the client decides what it means
  EXPECT_EQ(full->provider, "p");
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->duration_ms, 42u);
  EXPECT_TRUE(full->needs_card);
  EXPECT_EQ(full->route_override_reason, "r");
  EXPECT_EQ(full->error_code, "ERR_X");
  EXPECT_EQ(full->message, "稍后再试");

  // For the optional fields null means the same as leaving the key out.
  auto nulls = deserialize_help_me_do_response(
      R"({"ok":true,"text":null,"provider":null,"model":null,"duration_ms":null,"route_override_reason":null,)"
      R"("error_code":null,"message":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  HelpMeDoResponse expected;
  expected.ok = true;
  EXPECT_EQ(*nulls, expected);
}

// The record's reader and the shared key matcher must name the same nine fields: each key, given
// twice, is refused as a repeated field.
TEST(HelpMeDoResponse, EveryKeyTheMatcherNamesIsReadAsItsField) {
  struct Case {
    const char* key;
    const char* value;
  };
  // Each value has the right type for its key, so the first copy is read without a fault and the
  // second copy is what causes the error.
  const Case cases[] = {{"ok", "true"},
                        {"text", "\"t\""},
                        {"provider", "\"p\""},
                        {"model", "\"m\""},
                        {"duration_ms", "1"},
                        {"needs_card", "true"},
                        {"route_override_reason", "\"r\""},
                        {"error_code", "\"e\""},
                        {"message", "\"m\""}};
  for (const auto& c : cases) {
    EXPECT_TRUE(match_help_me_do_response_field(c.key).has_value()) << c.key;
    const std::string member = std::string("\"") + c.key + "\":" + c.value;
    auto result = deserialize_help_me_do_response("{" + member + "," + member + "}");
    ASSERT_FALSE(result.ok()) << c.key;
    // rfind with start 0 tests for a prefix. The position that follows depends on the length of
    // the key and value, so it is left out.
    EXPECT_EQ(result.error().rfind(std::string("duplicate field `") + c.key + "`", 0), 0u) << result.error();
  }
}

TEST(HelpMeDoResponse, RefusesWithExactFaultTexts) {
  // The column is that of the last character read when the fault is noticed. In {"ok":null} the
  // null fills columns 7 to 10, giving 10; a missing field shows only at the closing brace, column
  // 12 of {"text":"x"}; a repeated key is caught at its closing quote, before its value is read.
  const Refusal cases[] = {
      {R"({"text":"x"})", "missing field `ok` at line 1 column 12"},
      {"{}", "missing field `ok` at line 1 column 2"},
      {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      // The default of "needs_card" is for an absent key only.
      {R"({"ok":true,"needs_card":null})", "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"ok":true,"needs_card":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 30"},
      {R"({"ok":true,"duration_ms":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 27"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {"[]", "invalid length 0, expected struct HelpMeDoResponse with 9 elements at line 1 column 1"},
      {R"("ok")", "invalid type: string \"ok\", expected struct HelpMeDoResponse at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_help_me_do_response(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(ConfigResponse, AbsentKeysAndShortArraysReadAsTheDefaults) {
  struct Case {
    const char* text;
    bool ok;
    bool flag;
    const char* server_time;  // nullptr for none
  };
  // Here even "ok" may be absent, so an empty object or array is a full set of defaults, unlike in
  // HelpMeDoResponse. Array positions are ok, rollout, server_time, and the nested rollout may be
  // an array too: "[true,[true]]" sets both flags.
  const Case cases[] = {
      {"{}", false, false, nullptr},
      {"[]", false, false, nullptr},
      {" [ ] ", false, false, nullptr},
      {R"({"ok":true,"rollout":{}})", true, false, nullptr},
      {R"({"ok":true,"rollout":{"rollout_short_press_model_first":true,"other_flag":5}})", true, true, nullptr},
      {R"({"rollout":{"rollout_short_press_model_first":true}})", false, true, nullptr},
      {R"({"ok":true,"server_time":null,"unknown":{"a":[1]}})", true, false, nullptr},
      {R"({"ok":true,"server_time":"2026-01-01T00:00:00Z"})", true, false, "2026-01-01T00:00:00Z"},
      {"[true]", true, false, nullptr},
      {"[true,[true]]", true, true, nullptr},
      {"[true,[],\"t\"]", true, false, "t"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_config_response(c.text);
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
    EXPECT_EQ(result->ok, c.ok) << c.text;
    EXPECT_EQ(result->rollout.rollout_short_press_model_first, c.flag) << c.text;
    // A null pointer cannot be compared with a string, so an expected absence is checked through
    // has_value instead.
    if (c.server_time) {
      EXPECT_EQ(result->server_time, c.server_time) << c.text;
    } else {
      EXPECT_FALSE(result->server_time.has_value()) << c.text;
    }
  }
}

TEST(ConfigResponse, RefusesNullsAndBrokenRolloutAsAWhole) {
  // Absent is fine but null is not for "ok", "rollout" and its flag; only server_time accepts
  // null. A fault inside rollout fails the whole reply instead of falling back to defaults. Extra
  // array elements are refused at their first character: in "[true,[],null,1]" the 1 stands in
  // column 15.
  const Refusal cases[] = {
      {R"({"ok":true,"rollout":null})", "invalid type: null, expected struct RuntimeRolloutConfig at line 1 column 25"},
      {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"ok":true,"rollout":{"rollout_short_press_model_first":null}})",
       "invalid type: null, expected a boolean at line 1 column 60"},
      {R"({"ok":true,"rollout":{"rollout_short_press_model_first":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 57"},
      {R"({"ok":true,"rollout":true})",
       "invalid type: boolean `true`, expected struct RuntimeRolloutConfig at line 1 column 25"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok` at line 1 column 15"},
      {"[true,[true,false]]", "trailing characters at line 1 column 13"},
      {"[true,[],null,1]", "trailing characters at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_config_response(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(RuntimeRolloutConfig, ReadsOnItsOwn) {
  auto flag = deserialize_runtime_rollout_config(R"({"rollout_short_press_model_first":true})");
  ASSERT_TRUE(flag.ok()) << flag.error();
  EXPECT_TRUE(flag->rollout_short_press_model_first);
  // The capital R makes this an unknown key. It is skipped without an error and the flag keeps its
  // default, false.
  auto cased = deserialize_runtime_rollout_config(R"({"Rollout_short_press_model_first":true})");
  ASSERT_TRUE(cased.ok()) << cased.error();
  EXPECT_FALSE(cased->rollout_short_press_model_first);
}

// The raw string leaves the doubled backslashes for the JSON reader, which turns each pair into
// one. The negative created_at shows that the timestamp is signed.
constexpr const char* kArtifactLine =
    R"({"artifact_id":"a1","file_path":"C:\\Users\\u\\Documents\\Tarn\\报告.pdf","filename":"报告.pdf",)"
    R"("ext":"pdf","created_at":-1700000000000,"v":1})";

TEST(ArtifactEntry, ReadsAnIndexLine) {
  auto entry = deserialize_artifact_entry(kArtifactLine);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(*entry,
            (ArtifactEntry{"a1", R"(C:\Users\u\Documents\Tarn\报告.pdf)", "报告.pdf", "pdf", -1700000000000, 1}));

  // Versions other than 1 still read; the artifact commands skip them.
  auto later = deserialize_artifact_entry(
      R"({"v":4294967295,"ext":"","filename":"f","file_path":"p","artifact_id":"a","created_at":9223372036854775807})");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->v, 4294967295u);
  EXPECT_EQ(later->created_at, INT64_MAX);

  // The lowest signed 64-bit value must survive; reading the digits as a positive number first and
  // then negating would overflow.
  auto array_form = deserialize_artifact_entry(R"(["a","p","f","e",-9223372036854775808,2])");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(array_form->created_at, INT64_MIN);
}

TEST(ArtifactEntry, RefusesWithExactFaultTexts) {
  // Every field is required, in object and array form alike. When several are absent the first in
  // field order is named: the third case lacks file_path, filename and created_at and reports
  // file_path. For v both sides of the range are tried, -1 and 4294967296, and 1.5 is refused for
  // created_at rather than cut to 1.
  const Refusal cases[] = {
      {R"({"artifact_id":"a","file_path":"p","filename":"f","ext":"e","created_at":1})",
       "missing field `v` at line 1 column 75"},
      {"{}", "missing field `artifact_id` at line 1 column 2"},
      {R"({"artifact_id":"a","ext":"e","v":1})", "missing field `file_path` at line 1 column 35"},
      {R"({"artifact_id":"a","file_path":"p","filename":"f","ext":"e","created_at":1,"v":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 81"},
      {R"({"artifact_id":"a","file_path":"p","filename":"f","ext":"e","created_at":1,"v":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 89"},
      {R"({"artifact_id":"a","file_path":"p","filename":"f","ext":"e","created_at":1.5,"v":1})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 76"},
      {R"({"artifact_id":"a","file_path":"p","filename":"f","ext":"e","created_at":1,"v":null})",
       "invalid type: null, expected u32 at line 1 column 83"},
      {R"({"artifact_id":null,"file_path":"p","filename":"f","ext":"e","created_at":1,"v":1})",
       "invalid type: null, expected a string at line 1 column 19"},
      {R"(["a","p","f","e",1])", "invalid length 5, expected struct ArtifactEntry with 6 elements at line 1 column 18"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_artifact_entry(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace voxella::model
