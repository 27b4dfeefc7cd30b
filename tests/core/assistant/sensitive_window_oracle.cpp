#include "sensitive_window_oracle.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/utf8.h"
#include "core/config/context_router.h"

namespace voxella::core::oracle {
namespace {

constexpr std::array<std::string_view, 12> kSensitiveExecutables = {
    "todesk.exe",    "keepass.exe",   "anydesk.exe",   "lastpass.exe",  "dashlane.exe",   "roboform.exe",
    "1password.exe", "bitwarden.exe", "keepassxc.exe", "wireguard.exe", "teamviewer.exe", "openvpn-gui.exe",
};

constexpr std::array<std::string_view, 17> kSensitiveNameKeywords = {
    "1password",   "onepassword", "password",   "密码",     "keychain", "钥匙串",
    "bitwarden",   "keepass",     "lastpass",   "dashlane", "roboform", "openvpn",
    "tunnelblick", "wireguard",   "teamviewer", "anydesk",  "todesk",
};

constexpr std::array<std::string_view, 16> kSensitiveTitleWords = {
    "password", "密码", "登录",     "login", "sign in", "注册",      "register", "verify",
    "验证码",   "otp",  "两步验证", "2fa",   "private", "incognito", "无痕",     "隐私",
};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An ASCII keyword counts only at the start of a word: at the start of the name or after a byte
// that is no ASCII letter or digit (a UTF-8 continuation byte of a non-ASCII character included).
// Every occurrence is tried, so "xpassword-password" still matches.
bool contains_keyword(std::string_view name, std::string_view keyword) {
  if (!is_ascii(keyword)) return name.find(keyword) != std::string_view::npos;
  for (std::size_t pos = name.find(keyword); pos != std::string_view::npos; pos = name.find(keyword, pos + 1)) {
    if (pos == 0 || !is_ascii_alnum(name[pos - 1])) return true;
  }
  return false;
}

// Full Unicode lower case. A text none of whose characters changes when lower-cased apart from
// ASCII letters (ASCII names, Chinese titles) skips ICU: the result is then the ASCII lower case,
// exactly (in the root locale only Final_Sigma depends on context, and sigma changes anyway).
// The hooks call the filter, so the common case stays cheap.
std::string lower_for_match(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::utf8::next_scalar(text, pos);
    if (c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
      return core::lower_case(text);
    }
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_sensitive_app(std::string_view app_name, std::string_view window_title) {
  if (std::find(kSensitiveExecutables.begin(), kSensitiveExecutables.end(), app_name) != kSensitiveExecutables.end()) {
    return true;
  }
  for (std::string_view keyword : kSensitiveNameKeywords) {
    if (contains_keyword(app_name, keyword)) return true;
  }
  if (window_title.empty()) return false;
  const std::string title = lower_for_match(window_title);
  return std::any_of(kSensitiveTitleWords.begin(), kSensitiveTitleWords.end(),
                     [&](std::string_view word) { return title.find(word) != std::string::npos; });
}

bool is_sensitive_window(const model::FocusSnapshot& focus) {
  return is_sensitive_app(lower_for_match(base::utf8::trim(focus.app_name)), base::utf8::trim(focus.window_title));
}

}  // namespace voxella::core::oracle
