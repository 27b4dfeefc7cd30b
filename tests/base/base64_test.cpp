/*
 * Checks the encoder on known pairs and on bytes that are not text, and checks that the appending
 * form and the size function agree with it.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

TEST(Base64, EncodesTheStandardTestVectors) {
  struct Case {
    std::string input;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.input), c.encoded) << c.input;
}

TEST(Base64, HighBytesUseTheLastLettersOfTheAlphabet) {
  // The explicit length matters: the literal begins with a zero byte and would otherwise read as
  // empty.
  EXPECT_EQ(base64_encode(std::string("\x00\x01\x02", 3)), "AAEC");
  // FB FF BF splits into the six-bit values 62, 63, 62, 63, which are + and / in turn.
  EXPECT_EQ(base64_encode("\xFB\xFF\xBF"), "+/+/");
  EXPECT_EQ(base64_encode("\xFF"), "/w==");
}

TEST(Base64, AppendKeepsWhatTheTextAlreadyHolds) {
  for (const std::string input : {"", "f", "fo", "foo", "foobar"}) {
    std::string out = R"({"audio":")";
    base64_append(out, input);
    EXPECT_EQ(out, R"({"audio":")" + base64_encode(input)) << input;
    EXPECT_EQ(base64_encoded_size(input.size()), base64_encode(input).size()) << input;
  }
}

}  // namespace
}  // namespace voxella::base
