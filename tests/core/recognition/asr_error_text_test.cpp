#include "core/recognition/asr_error_text.h"

#include <gtest/gtest.h>

#include <string>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

TEST(AsrErrorText, ClassifyErrorText) {
  struct Case {
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"stream failed [ERR_ASR_009] after timeout", "ERR_ASR_009"},
      {"[ERR_X] timeout", "ERR_ASR_001"},  // a bracketed code under 8 bytes is ignored
      {"[ERR_ASR_009 no closing bracket, timeout", "ERR_ASR_001"},
      {"[ERR_LONGNAME]", "ERR_LONGNAME"},
      {"[ERR_语音] timeout", "ERR_语音"},  // 10 bytes, though only 6 characters
      {"x [ERR_ASR_010] then [ERR_ASR_002]", "ERR_ASR_010"},
      {"请求超时", "ERR_ASR_001"},
      {"Read TIMEOUT", "ERR_ASR_001"},
      {"could not Connect to host", "ERR_ASR_003"},
      {"service unavailable", "ERR_ASR_003"},
      {"DNS lookup failed", "ERR_ASR_003"},
      {"network down", "ERR_ASR_003"},
      {"http status 403", "ERR_SEC_001"},
      {"401", "ERR_SEC_001"},
      {"Forbidden", "ERR_SEC_001"},
      {"UNAUTHORIZED", "ERR_SEC_001"},
      {"timeout then 403", "ERR_ASR_001"},  // the first rule wins
      {"non-200 answer", "ERR_ASR_008"},
      {"返回错误", "ERR_ASR_008"},
      {"", "ERR_ASR_008"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_text(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace voxella::core
