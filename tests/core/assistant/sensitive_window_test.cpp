#include "core/assistant/sensitive_window.h"

#include <gtest/gtest.h>

#include <string>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

TEST(SensitiveApp, NamesAreComparedAsGivenWithWordStartKeywords) {
  struct Case {
    std::string name;
    bool sensitive;
  };
  const Case cases[] = {
      {"KeePass.exe", false},  // the caller lower-cases; the filter does not
      {"keepass.exe", true},
      {"keepassxc.exe", true},
      {"openvpn-gui.exe", true},
      {"mykeepass.exe", false},  // an ASCII keyword inside a word does not count
      {"my-keepass.exe", true},
      {"a_password.exe", true},
      {"1password.exe", true},
      {"onepassword.exe", true},
      {"xpassword-password.exe", true},  // the second occurrence starts a word
      {"xpasswordpassword.exe", false},
      {"密码本.exe", true},  // a non-ASCII keyword counts anywhere
      {"我的密码本.exe", true},
      {"钥匙串访问.exe", true},
      {"中文keepass.exe", true},  // after a non-ASCII character a word starts
      {"notepad.exe", false},
      {"teamviewer_service.exe", true},
      {"todesk.exe", true},
      {"tunnelblick", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_app(c.name, "Document"), c.sensitive) << c.name;
}

TEST(SensitiveApp, TitleWordsMatchAnywhereAfterLowerCasing) {
  struct Case {
    std::string title;
    bool sensitive;
  };
  const Case cases[] = {
      {"Sign In - Browser", true}, {"LOGIN", true},
      {"Enter your OTP", true},    {"请输入验证码", true},
      {"用户登录 - 浏览器", true}, {"InPrivate - Edge", true},
      {"Incognito tab", true},     {"两步验证", true},
      {"Set up 2FA", true},        {"Sign-in", false},
      {"Report - Word", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_app("notepad.exe", c.title), c.sensitive) << c.title;
}

TEST(SensitiveWindow, TrimsAndLowerCasesTheNameAndTrimsTheTitle) {
  struct Case {
    model::FocusSnapshot focus;
    bool sensitive;
  };
  const Case cases[] = {
      {{"KeePass.exe", "C:\\KeePass\\KeePass.exe", "Database"}, true},
      {{"  KEEPASSXC.EXE\t", "C:\\k.exe", ""}, true},
      {{"\xE2\x84\xAA"
        "eePass.exe",
        "C:\\k.exe", ""},
       true},  // full Unicode lower case, not ASCII only
      {{"Notepad.exe", "C:\\Windows\\notepad.exe", "  Sign In  "}, true},
      {{"Notepad.exe", "C:\\Windows\\notepad.exe", "Notes"}, false},
      {{"unknown", "unknown", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sensitive_window(c.focus), c.sensitive) << c.focus.app_name << " / " << c.focus.window_title;
    // What the rewrite and HelpMeDo requests carry of the window: no title of a sensitive one.
    EXPECT_EQ(backend_window_title(c.focus),
              c.sensitive ? std::nullopt : std::optional<std::string>(c.focus.window_title))
        << c.focus.app_name;
  }
}

}  // namespace
}  // namespace voxella::core
