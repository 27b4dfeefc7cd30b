/*
 * Checks that fault texts of the JSON reader can be stripped of the input they quote, leaving the
 * length in its place. One test feeds hand-written faults, including escaped and truncated ones;
 * the other takes a fault from the reader itself, so a change in the reader's wording shows up
 * here.
 */
#include "base/json/fault_redaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"

namespace voxella::base::json {
namespace VOXELLA_FILE_LOCAL {

// stable is a boolean so that a string given for it makes the reader quote that string in its
// fault.
struct Probe {
  std::optional<bool> stable;
  std::optional<std::string> text;
};

constexpr auto json_codec(Tag<Probe>) {
  return record<Probe>("Probe", field("stable", &Probe::stable), field("text", &Probe::text));
}

TEST(FaultRedaction, QuotedValuesBecomeTheirLengths) {
  struct Case {
    std::string fault;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"invalid type: string \"hello\", expected a boolean at line 1 column 17",
       "invalid type: string (5 chars), expected a boolean at line 1 column 17"},
      {R"(invalid type: string "say \"hi\" \\ now", expected u64 at line 1 column 30)",
       "invalid type: string (14 chars), expected u64 at line 1 column 30"},
      {"invalid type: string \"\u4f60\u597d\\n\\u{1f}\", expected a boolean at line 2 column 3",
       "invalid type: string (4 chars), expected a boolean at line 2 column 3"},
      {"invalid type: string \"\", expected u8 at line 1 column 9",
       "invalid type: string (0 chars), expected u8 at line 1 column 9"},
      {"unknown variant `whisper`, expected `enter` or `ctrl_enter` at line 1 column 20",
       "unknown variant (7 chars), expected `enter` or `ctrl_enter` at line 1 column 20"},
      {"missing field `type` at line 1 column 12", "missing field `type` at line 1 column 12"},
      {"duplicate field `text` at line 1 column 19", "duplicate field `text` at line 1 column 19"},
      {"invalid type: integer `5`, expected a string at line 1 column 10",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"invalid type: string \"cut off", "invalid type: string (7 chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_fault_values(c.fault), c.redacted) << c.fault;
}

TEST(FaultRedaction, NoValueOfARealReaderFaultSurvives) {
  const auto probe = read<Probe>(R"({"text":"ok","stable":"secret \"marker\" 语音"})");
  ASSERT_FALSE(probe.ok());
  // The raw fault must contain the marker first, or its absence after redaction would prove
  // nothing.
  ASSERT_NE(probe.error().find("marker"), std::string::npos) << probe.error();
  const std::string redacted = redact_fault_values(probe.error());
  EXPECT_EQ(redacted.find("marker"), std::string::npos) << redacted;
  // The value is 6 letters, a space, 8 characters for the quoted marker, a space and 2 Han
  // letters: 18.
  EXPECT_NE(redacted.find("invalid type: string (18 chars), expected a boolean at line 1 column"), std::string::npos)
      << redacted;
}

}  // namespace
}  // namespace voxella::base::json
