/*
 * Decides which desktop text, if any, accompanies an instruction, and packs the captured text into
 * an item for the request. choose_help_me_do_context_source compares two clipboard sequence
 * numbers and then searches the wording. Once the text has been read, one of the two item builders
 * gives it an id, a source, a role and a UTC time, after truncate_context_text has bounded its
 * length. No state is kept between calls.
 */
#include "core/assistant/help_me_do_context.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/ids.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/config/context_router.h"

namespace voxella::core {
namespace {

constexpr std::string_view kTruncatedLine = "[context_capture] 剪贴板文本过长 ({} 字符)，截断到 {}";

constexpr std::array<std::string_view, 7> kClipboardWords = {"剪贴板",   "刚复制", "复制的", "刚才复制",
                                                             "我复制的", "粘贴板", "剪切板"};
constexpr std::array<std::string_view, 7> kDeixisWords = {"选中", "选中的", "这段", "这个", "这篇", "这句", "这部分"};
constexpr std::array<std::string_view, 7> kShortBareCommands = {"翻译一下", "总结一下",   "解释一下",    "润色一下",
                                                                "改短一点", "翻译成英文", "改得礼貌一点"};

constexpr std::string_view kClipboardIdPrefix = "clip-";
constexpr std::string_view kSelectionIdPrefix = "sel-";
constexpr std::string_view kClipboardSource = "clipboard_text";
constexpr std::string_view kClipboardRole = "clipboard_context";
constexpr std::string_view kSelectionSource = "selected_text";
constexpr std::string_view kSelectionRole = "selected_context";

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

}  // namespace

HelpMeDoContextChoice choose_help_me_do_context_source(std::uint32_t baseline_sequence, std::uint32_t current_sequence,
                                                       std::string_view instruction) {
  // Tested for inequality, not growth, so a counter that wrapped round still counts as a change.
  // From 41 to 42 the clipboard wins whatever the instruction says.
  if (current_sequence != baseline_sequence) return HelpMeDoContextChoice::Clipboard;
  const std::string lower = lower_case(instruction);
  // Clipboard words go before pointing words: "翻译我复制的这段" holds both and means the clipboard.
  if (contains_any(lower, kClipboardWords)) return HelpMeDoContextChoice::Clipboard;
  if (contains_any(lower, kDeixisWords)) return HelpMeDoContextChoice::Selection;
  const std::string_view bare = base::utf8::trim(lower);
  // The whole trimmed instruction must match: "总结一下" picks the selection, while "总结一下会议" names its
  // own subject and gives None.
  if (std::find(kShortBareCommands.begin(), kShortBareCommands.end(), bare) != kShortBareCommands.end()) {
    return HelpMeDoContextChoice::Selection;
  }
  return HelpMeDoContextChoice::None;
}

std::string truncate_context_text(std::string_view text) {
  // Counting scalars keeps the cut off the middle of a UTF-8 sequence; 8000 three-byte characters,
  // 24000 bytes, pass whole.
  const std::size_t chars = base::utf8::count_scalars(text);
  if (chars <= kMaxContextChars) return std::string(text);
  base::log_linef(fmt::runtime(kTruncatedLine), chars, kMaxContextChars);
  return std::string(base::utf8::take_scalars(text, kMaxContextChars));
}

// A text already cut to the limit passes through unchanged and without a second log line.
model::CapturedTextItem clipboard_text_item(std::string_view text, std::int64_t captured_at_ms) {
  return model::CapturedTextItem{base::new_prefixed_id(kClipboardIdPrefix), std::string(kClipboardSource),
                                 std::string(kClipboardRole), truncate_context_text(text),
                                 base::format_utc_millis(base::WallTime{std::chrono::milliseconds{captured_at_ms}})};
}

model::CapturedTextItem selection_text_item(std::string_view text) {
  return model::CapturedTextItem{base::new_prefixed_id(kSelectionIdPrefix), std::string(kSelectionSource),
                                 std::string(kSelectionRole), truncate_context_text(text),
                                 base::format_utc_millis(base::wall_now())};
}

}  // namespace voxella::core
