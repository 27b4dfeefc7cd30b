#include "desktop/delivery/text_injector.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "core/assistant/focus_rules.h"
#include "desktop/delivery/focus.h"

namespace voxella::desktop {
namespace {

constexpr std::string_view kTargetMismatchLine = "[injector] 焦点不匹配: 期望={} 当前={} (ERR_INJ_001)";
constexpr std::string_view kBackedUpLine = "[injector] 剪贴板已备份";
constexpr std::string_view kWriteFailedLine = "[injector] 剪贴板写入失败 → WaitingInsert (ERR_INJ_002)";
constexpr std::string_view kRestoredAfterWriteFailureLine = "[injector] 剪贴板已恢复（写入失败后）";
constexpr std::string_view kInjectorRestoredLine = "[injector] 剪贴板已恢复";
constexpr std::string_view kInjectedLine = "[injector] 注入完成: {} 字符 via Paste";
constexpr std::string_view kPasteFailedLine = "[injector] 粘贴操作失败 → WaitingInsert (ERR_INJ_003)";

constexpr std::string_view kEnterSentLine = "[text_injector] Enter 已发送";
constexpr std::string_view kEnterFailedLine = "[text_injector] Enter SendInput 失败";
constexpr std::string_view kCtrlEnterSentLine = "[text_injector] Ctrl+Enter 已发送";
constexpr std::string_view kCtrlEnterFailedLine = "[text_injector] Ctrl+Enter SendInput 返回 {} (期望 4)";
constexpr std::string_view kCopySentLine = "[text_injector] Ctrl+C 已发送（选区采集）";
constexpr std::string_view kCopyFailedLine = "[text_injector] Ctrl+C SendInput 返回 {} (期望 4)";
constexpr std::string_view kPasteSentLine = "[text_injector] Ctrl+V 已发送";
constexpr std::string_view kPasteShortcutFailedLine = "[text_injector] SendInput 返回 {} (期望 4)";
constexpr std::string_view kUndoRefusedLine = "[text_injector] 撤销拒绝：char_count={} 超出上限 {}（不截断假成功）";
constexpr std::string_view kBackspacesDoneLine = "[text_injector] Backspace ×{} 完成 ({} 成功, 分块批量)";
constexpr std::string_view kModifiersStillHeldLine =
    "[text_injector] modifier keys still held after {} ms; sending anyway";

constexpr std::uint16_t kVkReturn = 13;
constexpr std::uint16_t kVkControl = 17;
constexpr std::uint16_t kVkBack = 8;
constexpr std::uint16_t kVkC = 67;
constexpr std::uint16_t kVkV = 86;

constexpr auto kShortcutLeadPause = std::chrono::milliseconds{30};
constexpr auto kCopySettlePause = std::chrono::milliseconds{150};
constexpr auto kPasteSettlePause = std::chrono::milliseconds{200};
constexpr auto kBackspaceBatchPause = std::chrono::milliseconds{5};
// The send and undo shortcuts fire on their key press, while the user still holds Ctrl and Shift;
// an Enter sent then reaches the target as Ctrl+Shift+Enter (a line break in most chat boxes), a
// Backspace as Ctrl+Backspace (a whole word). So those keys wait a moment for the hand to lift.
constexpr auto kModifierReleaseWait = std::chrono::milliseconds{1000};
constexpr auto kModifierReleasePoll = std::chrono::milliseconds{10};
constexpr std::array<int, 5> kModifierKeys{platform::os::kVkShift, platform::os::kVkControl, platform::os::kVkMenu,
                                           platform::os::kVkLWin, platform::os::kVkRWin};
constexpr std::size_t kBackspaceBatch = 50;
constexpr std::size_t kMaxUndoChars = 1200;
// While the target (or another program) still reads the clipboard after Ctrl+V, the restore
// tries again rather than lose the user's clipboard.
constexpr int kRestoreOpenAttempts = 6;
constexpr auto kRestoreOpenInterval = std::chrono::milliseconds{10};
// How often a blocking pause looks at the project clock; a frozen clock is advanced by hand.
constexpr auto kPausePoll = std::chrono::milliseconds{1};

platform::os::Input key(std::uint16_t vk, bool up) {
  return platform::os::keyboard_input(vk, up ? platform::os::kKeyeventfKeyUp : 0, platform::os::kInjectorMarker);
}

// Modifier down, key down, key up, modifier up.
std::vector<platform::os::Input> chord(std::uint16_t modifier, std::uint16_t vk) {
  return {key(modifier, false), key(vk, false), key(vk, true), key(modifier, true)};
}

}  // namespace

bool injection_target_matches(const model::FocusSnapshot& target, const model::FocusSnapshot& current) {
  if (target.app_executable == kUnknownApp || current.app_executable == kUnknownApp) {
    return !target.window_title.empty() && target.window_title == current.window_title;
  }
  if (target.app_executable != current.app_executable) return false;
  if (target.window_title.empty() || current.window_title.empty()) return true;
  return core::normalize_window_title(target.window_title) == core::normalize_window_title(current.window_title);
}

std::size_t backspace_count(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return base::utf8::count_scalars(text);  // no break data: code points are the closest
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  graphemes->setText(unicode);
  std::size_t count = 0;
  graphemes->first();
  while (graphemes->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

void pause_on_project_clock(std::chrono::milliseconds d) {
  const auto due = base::Clock::now() + d;
  while (base::Clock::now() < due) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - base::Clock::now());
    std::this_thread::sleep_for(std::clamp(left, kPausePoll, kPausePoll * 10));
  }
}

TextInjector::TextInjector(platform::os::InputPort& input, platform::os::ClipboardPort& clipboard, Pause pause)
    : input_(input), clipboard_(clipboard), pause_(std::move(pause)) {}

std::optional<InjectResult> TextInjector::paste_text_via_clipboard(const InjectionRequest& request,
                                                                   const model::FocusSnapshot& current) {
  return paste(request, current);
}

std::optional<InjectResult> TextInjector::paste_text_with_full_backup(const InjectionRequest& request,
                                                                      const model::FocusSnapshot& current) {
  return paste(request, current);
}

// Both paths keep every format: a text-only backup would replace a copied picture or file list
// with the dictated text.
std::optional<InjectResult> TextInjector::paste(const InjectionRequest& request, const model::FocusSnapshot& current) {
  if (!injection_target_matches(request.target, current)) {
    base::log_line(fmt::format(fmt::runtime(kTargetMismatchLine), request.target.app_name, current.app_name));
    return std::nullopt;
  }
  const ClipboardBackup backup = backup_clipboard_for_inject(clipboard_);
  const bool backed_up = !std::holds_alternative<std::monostate>(backup);
  if (backed_up) base::log_line(kBackedUpLine);
  const OpenRetry retry{kRestoreOpenAttempts, kRestoreOpenInterval, pause_};

  if (!set_clipboard_text(clipboard_, request.text)) {
    base::log_line(kWriteFailedLine);
    if (backed_up) {
      restore_clipboard_after_inject(clipboard_, backup, &retry);
      base::log_line(kRestoredAfterWriteFailureLine);
    }
    return std::nullopt;
  }
  const bool pasted = send_paste_shortcut();
  if (backed_up) {
    restore_clipboard_after_inject(clipboard_, backup, &retry);
    base::log_line(kInjectorRestoredLine);
  }
  if (!pasted) {
    base::log_line(kPasteFailedLine);
    return std::nullopt;
  }
  const std::size_t count = base::utf8::count_scalars(request.text);
  base::log_line(fmt::format(fmt::runtime(kInjectedLine), count));
  return InjectResult{count, InjectMethod::Paste};
}

void TextInjector::wait_for_modifiers_released() {
  const auto held = [this] {
    return std::ranges::any_of(
        kModifierKeys, [this](int vk) { return (input_.get_async_key_state(vk) & platform::os::kKeyStateDown) != 0; });
  };
  for (auto waited = std::chrono::milliseconds{0}; held(); waited += kModifierReleasePoll) {
    if (waited >= kModifierReleaseWait) {
      base::log_linef(kModifiersStillHeldLine, kModifierReleaseWait.count());
      return;
    }
    pause_(kModifierReleasePoll);
  }
}

bool TextInjector::send_submit_keys(model::SendActionMode mode) {
  if (mode != model::SendActionMode::Disabled) wait_for_modifiers_released();
  switch (mode) {
    case model::SendActionMode::Enter: {
      const std::vector<platform::os::Input> events{key(kVkReturn, false), key(kVkReturn, true)};
      const bool sent = input_.send_input(events) == events.size();
      base::log_line(sent ? kEnterSentLine : kEnterFailedLine);
      return sent;
    }
    case model::SendActionMode::CtrlEnter: {
      const auto events = chord(kVkControl, kVkReturn);
      const std::uint32_t inserted = input_.send_input(events);
      if (inserted == events.size()) {
        base::log_line(kCtrlEnterSentLine);
        return true;
      }
      base::log_line(fmt::format(fmt::runtime(kCtrlEnterFailedLine), inserted));
      return false;
    }
    case model::SendActionMode::Disabled:
      return false;
  }
  return false;
}

bool TextInjector::send_copy_shortcut() {
  return send_shortcut(kVkC, kCopySentLine, kCopyFailedLine, kCopySettlePause);
}

bool TextInjector::send_paste_shortcut() {
  return send_shortcut(kVkV, kPasteSentLine, kPasteShortcutFailedLine, kPasteSettlePause);
}

// The target application reads the clipboard only when it handles the keys, hence the pauses.
bool TextInjector::send_shortcut(std::uint16_t vk, std::string_view sent_line, std::string_view failed_line,
                                 std::chrono::milliseconds settle) {
  pause_(kShortcutLeadPause);
  const auto events = chord(kVkControl, vk);
  const std::uint32_t inserted = input_.send_input(events);
  if (inserted != events.size()) {
    base::log_line(fmt::format(fmt::runtime(failed_line), inserted));
    return false;
  }
  base::log_line(sent_line);
  pause_(settle);
  return true;
}

bool TextInjector::send_backspaces(std::size_t count) {
  if (count > kMaxUndoChars) {
    base::log_line(fmt::format(fmt::runtime(kUndoRefusedLine), count, kMaxUndoChars));
    return false;
  }
  if (count > 0) wait_for_modifiers_released();
  std::size_t erased = 0;
  std::vector<platform::os::Input> events;
  events.reserve(2 * kBackspaceBatch);
  for (std::size_t remaining = count; remaining > 0;) {
    const std::size_t batch = std::min(remaining, kBackspaceBatch);
    events.clear();
    for (std::size_t i = 0; i < batch; ++i) {
      events.push_back(key(kVkBack, false));
      events.push_back(key(kVkBack, true));
    }
    erased += input_.send_input(events) / 2;
    remaining -= batch;
    if (remaining > 0) pause_(kBackspaceBatchPause);
  }
  base::log_line(fmt::format(fmt::runtime(kBackspacesDoneLine), count, erased));
  return erased == count;
}

}  // namespace voxella::desktop
