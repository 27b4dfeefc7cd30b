#include "base/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf8.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

// Sets one variable through the OS's own interface for its native text: the UTF-16 environment
// on Windows, bytes on Linux. Nothing else in this suite's process reads these names.
void set_variable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  const std::wstring wide_name(name.begin(), name.end());
  const std::u16string wide_value = utf8::to_utf16(value);
  ASSERT_EQ(_wputenv_s(wide_name.c_str(), reinterpret_cast<const wchar_t*>(wide_value.c_str())), 0);
#else
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
#endif
}

TEST(EnvironmentVariable, ReadsTheValueAsUtf8WhateverItsCharacters) {
  struct Case {
    const char* name;
    const char* value;
  };
  // Han and Latin-1 letters lie outside most ANSI code pages; the microphone is beyond the BMP,
  // a surrogate pair in UTF-16.
  const Case cases[] = {
      {"VOXELLA_ENV_TEST_ASCII", "https://example.test/api?x=1"},
      {"VOXELLA_ENV_TEST_HAN", "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBE\x93\xE5\x85\xA5"},
      {"VOXELLA_ENV_TEST_MIXED", "C:\\Users\\J\xC3\xBCrgen\\\xE6\xA1\x8C\xE9\x9D\xA2 \xF0\x9F\x8E\x99"},
  };
  for (const Case& c : cases) {
    set_variable(c.name, c.value);
    EXPECT_EQ(environment_variable(c.name), std::optional<std::string>(c.value)) << c.name;
  }
}

TEST(EnvironmentVariable, AnUnsetVariableIsNothing) {
  EXPECT_EQ(environment_variable("VOXELLA_ENV_TEST_NEVER_SET"), std::nullopt);
}

}  // namespace
}  // namespace voxella::base
