// The narrowing rules applied before anything reaches the diagnostics, and the stage durations.

#include <gtest/gtest.h>

#include <string>

#include "adapters/storage/telemetry_service.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A result is kept only if it matches whole and in exact case: one of the fixed outcome names,
// `failed:CANCELED`, or `failed:ERR_` followed by nothing but capitals, digits and underscores.
// That tail may be empty, so `failed:ERR_` stays while `failed:ERR` does not. The remaining cases
// become `redacted_result`, which keeps free text, such as a sentence the user spoke, out of this
// field.
TEST(SanitizePerfTrace, KeepsOnlyKnownOutcomesAndUpperCaseFailureCodes) {
  struct Case {
    std::string result;
    std::string stored;
  };
  const Case cases[] = {
      {"success", "success"},
      {"waiting_insert", "waiting_insert"},
      {"redacted_result", "redacted_result"},
      {"failed:CANCELED", "failed:CANCELED"},
      {"help_me_do_dispatched", "help_me_do_dispatched"},
      {"failed:ERR_ASR_004", "failed:ERR_ASR_004"},
      {"failed:ERR_", "failed:ERR_"},
      {"failed:ERR_9_Z", "failed:ERR_9_Z"},
      {"failed:ERR_asr", "redacted_result"},
      {"failed:ERR_A B", "redacted_result"},
      {"failed:ERR_A\n", "redacted_result"},
      {"failed:CANCELLED", "redacted_result"},
      {"failed:canceled", "redacted_result"},
      {"failed:", "redacted_result"},
      {"failed:ERR", "redacted_result"},
      {" failed:ERR_A", "redacted_result"},
      {"Success", "redacted_result"},
      {"success ", "redacted_result"},
      {"app_started", "redacted_result"},
      {"用户的文字", "redacted_result"},
      {"", "redacted_result"},
  };
  // The other fields are filled so that a change to one of them would show.
  for (const Case& c : cases) {
    model::PerfTrace trace;
    trace.trace_id = "t";
    trace.task_id = "k";
    trace.result = c.result;
    trace.asr_start_at = "2026-12-15T10:00:00.000+08:00";
    trace.error_code = "ERR_ASR_004";
    trace.press_type = model::PressType::Translation;
    const model::PerfTrace narrowed = sanitize_perf_trace(trace);
    EXPECT_EQ(narrowed.result, c.stored) << "result '" << c.result << "'";
    // Nothing but the result is touched.
    EXPECT_EQ(narrowed.trace_id, trace.trace_id);
    EXPECT_EQ(narrowed.task_id, trace.task_id);
    EXPECT_EQ(narrowed.asr_start_at, trace.asr_start_at);
    EXPECT_EQ(narrowed.error_code, trace.error_code);
    EXPECT_EQ(narrowed.press_type, trace.press_type);
  }
}

// Two separate limits apply: more than 240 characters in all, or 24 characters in a row from
// U+4E00 to U+9FFF. Either one replaces the whole message with its length, counted in characters
// of the full message, not in bytes and not for the run alone.
TEST(RedactErrorMessage, LongTextsAndIdeographRunsBecomeTheirLength) {
  const std::string ideograph = "\xE4\xB8\x80";        // U+4E00
  const std::string last_ideograph = "\xE9\xBF\xBF";   // U+9FFF
  const std::string extension_a = "\xE3\x90\x80";      // U+3400, outside the counted block
  const std::string fullwidth_comma = "\xEF\xBC\x8C";  // U+FF0C
  struct Case {
    std::string name;
    std::string message;
    std::string stored;  // empty: unchanged
  };
  // Some numbers: 241 two-byte letters are 482 bytes but report 241, and 23 ideographs, a space
  // and 24 more report 48, not 24. A comma or an Extension A character between ideographs starts
  // the count again, so 23 + 23 around a comma stays unchanged.
  const Case cases[] = {
      {"empty", "", ""},
      {"240 ASCII", repeat("a", 240), ""},
      {"241 ASCII", repeat("a", 241), "redacted_message len=241"},
      {"240 two-byte letters count as characters", repeat("\xC3\xA9", 240), ""},
      {"241 two-byte letters", repeat("\xC3\xA9", 241), "redacted_message len=241"},
      {"run of 23", repeat(ideograph, 23), ""},
      {"run of 24", repeat(ideograph, 24), "redacted_message len=24"},
      {"run of 24 at the block's end", "x" + repeat(last_ideograph, 24), "redacted_message len=25"},
      {"23, full-width comma, 23", repeat(ideograph, 23) + fullwidth_comma + repeat(ideograph, 23), ""},
      {"23, space, 24", repeat(ideograph, 23) + " " + repeat(ideograph, 24), "redacted_message len=48"},
      {"other CJK blocks end no run", repeat(extension_a, 30), ""},
      {"mixed blocks break the run", repeat(ideograph + extension_a, 20), ""},
  };
  for (const Case& c : cases) {
    const std::string expected = c.stored.empty() ? c.message : c.stored;
    EXPECT_EQ(redact_error_message(c.message), expected) << c.name;
  }
}

TEST(StageDuration, WholeMillisecondsBetweenTwoRfc3339Stamps) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt start;
    Opt end;
    std::optional<std::uint64_t> ms;
  };
  // Offsets are resolved before subtracting: 10:00:00 at +08:00 is 02:00:00Z, so the second case
  // gives 500. A space or a lower-case `t` may separate date and time. An end before its start
  // gives 0, since the type is unsigned, while a missing or unreadable stamp gives no value at
  // all. Callers can thus tell "took no time" from "not known".
  const Case cases[] = {
      {"2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:01.250+08:00", 1250},
      {"2026-12-15T10:00:00.000+08:00", "2026-12-15T02:00:00.500Z", 500},
      {"2026-12-15 10:00:00.000+08:00", "2026-12-15t10:00:00.010+08:00", 10},
      {"2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:00.0019+08:00", 1},  // fraction dropped
      {"2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:00.0009+08:00", 0},
      {"2026-12-15T10:00:01.000+08:00", "2026-12-15T10:00:00.000+08:00", 0},  // negative
      {"2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:00.000+08:00", 0},
      {"2026-12-15T10:00:00.000+08:00", "not a time", std::nullopt},
      {"2026-12-15T10:00:00", "2026-12-15T10:00:01.000+08:00", std::nullopt},  // no offset
      {std::nullopt, "2026-12-15T10:00:01.000+08:00", std::nullopt},
      {"2026-12-15T10:00:00.000+08:00", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stage_duration_ms(c.start, c.end), c.ms)
        << c.start.value_or("(none)") << " -> " << c.end.value_or("(none)");
  }
}

// A null source and a source that returns no path both fall back to the current folder, so
// telemetry has a place to go even when the local data path is unknown.
TEST(TelemetryDir, StorageNameAndTelemetryBelowLocalAppDataOrTheCurrentFolder) {
  EXPECT_EQ(telemetry_dir([] { return std::optional<std::filesystem::path>("/data/Local"); }),
            std::filesystem::path("/data/Local/ridurav-iziru-vodiz/telemetry"));
  EXPECT_EQ(telemetry_dir([] { return std::optional<std::filesystem::path>(); }),
            std::filesystem::path("./ridurav-iziru-vodiz/telemetry"));
  EXPECT_EQ(telemetry_dir(nullptr), std::filesystem::path("./ridurav-iziru-vodiz/telemetry"));
}

}  // namespace
}  // namespace voxella::storage
