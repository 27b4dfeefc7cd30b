#include "core/assistant/focus_rules.h"

#include <array>

#include "base/log.h"
#include "base/utf8.h"
#include "core/config/context_router.h"

namespace voxella::core {
namespace {

constexpr std::string_view kUntitledCurrentLine = "[focus] fail-closed: target 有标题但 current 标题为空，拒绝匹配";

// Applied in this order, each once at its last occurrence.
constexpr std::array<std::string_view, 3> kTitleSeparators = {" - ", " \xE2\x80\x94 ", " | "};
// A suffix this long (UTF-8 bytes) is part of the title, not an application name.
constexpr std::size_t kMaxSuffixBytes = 40;
// Unsaved-document markers: asterisk, bullet, fisheye, black circle, black large circle.
constexpr std::array<char32_t, 5> kTitleMarkers = {U'*', U'\u2022', U'\u25C9', U'\u25CF', U'\u2B24'};

bool is_trimmed(char32_t c) {
  if (base::utf8::is_white_space(c)) return true;
  for (char32_t marker : kTitleMarkers) {
    if (c == marker) return true;
  }
  return false;
}

std::string_view trim_markers(std::string_view text) {
  // Leading: advance past trimmed scalars.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_trimmed(base::utf8::next_scalar(text, next))) break;
    start = next;
  }
  text.remove_prefix(start);
  // Trailing: find the end of the last scalar that is kept.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_trimmed(base::utf8::next_scalar(text, pos))) keep = pos;
  }
  return text.substr(0, keep);
}

}  // namespace

std::string normalize_window_title(std::string_view title) {
  std::string_view text = title;
  for (std::string_view separator : kTitleSeparators) {
    const std::size_t at = text.rfind(separator);
    if (at == std::string_view::npos) continue;
    if (text.size() - (at + separator.size()) < kMaxSuffixBytes) text = text.substr(0, at);
  }
  return std::string(trim_markers(text));
}

bool focus_target_matches(const model::FocusSnapshot& current, const model::FocusSnapshot& target) {
  if (target.app_executable.empty()) return false;
  if (lower_case(current.app_executable) != lower_case(target.app_executable)) return false;
  if (target.window_title.empty()) return true;
  if (current.window_title.empty()) {
    base::log_line(kUntitledCurrentLine);
    return false;
  }
  return normalize_window_title(current.window_title) == normalize_window_title(target.window_title);
}

}  // namespace voxella::core
