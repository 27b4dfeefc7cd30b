// The one-pass sensitive-window filter against the one it replaced (sensitive_window_oracle.h),
// over random names and titles built from the keywords and title words, their letter case changed,
// joined to letters, digits, separators, Han, characters whose lower case is longer or takes an
// ICU look-up (İ, Σ, the Kelvin sign, fullwidth letters), white space and ill-formed UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/assistant/sensitive_window.h"
#include "sensitive_window_oracle.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

constexpr int kCases = 20000;

const std::vector<std::string> kPieces = {
    "keepass", "KeePass", "keepass.exe", "openvpn-gui.exe", "1password", "onepassword", "PASSWORD", "password",
    "密码", "钥匙串", "todesk", "teamviewer", "tunnelblick", "sign in", "Sign In", "login", "LOGİN", "otp", "2FA",
    "register", "verify", "private", "incognito", "验证码", "两步验证", "无痕", "隐私", "登录", "注册", ".exe",
    "-", "_", " ", "\t", "x", "my", "9", "中文", "文档", "Σ", "σς", "İ", "\xE2\x84\xAA", "ＡＢ", "ß", "ǅ", "ᾼ",
    "カタカナ", "한국어", "\xE5\xAF", "\xF0\x9F", "\xFF", "é", "\xF0\xA0\x80\x80"};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string text() {
    std::string out;
    const std::size_t pieces = below(6);
    for (std::size_t i = 0; i < pieces; ++i) {
      std::string piece = kPieces[below(kPieces.size())];
      if (below(4) == 0) {
        for (char& c : piece) {
          if (c >= 'a' && c <= 'z' && below(2) == 0) c = static_cast<char>(c - 'a' + 'A');
        }
      }
      out += piece;
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(SensitiveWindowProperty, OnePassAnswersAsTheSearchPerWordDid) {
  Generator gen(20261216);
  int sensitive = 0;
  for (int i = 0; i < kCases; ++i) {
    const std::string name = gen.text();
    const std::string title = gen.text();
    const model::FocusSnapshot focus{name, "C:\\x.exe", title};
    ASSERT_EQ(is_sensitive_app(name, title), oracle::is_sensitive_app(name, title))
        << "case " << i << " name \"" << name << "\" title \"" << title << "\"";
    const bool window = oracle::is_sensitive_window(focus);
    ASSERT_EQ(is_sensitive_window(focus), window) << "case " << i << " name \"" << name << "\" title \"" << title << "\"";
    sensitive += window ? 1 : 0;
  }
  // Both answers come up often.
  EXPECT_GT(sensitive, kCases / 10);
  EXPECT_LT(sensitive, kCases * 9 / 10);
}

}  // namespace
}  // namespace voxella::core
