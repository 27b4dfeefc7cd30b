#include "desktop/context/context_capture.h"

#include <array>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/assistant/sensitive_window.h"
#include "desktop/delivery/focus.h"

namespace voxella::desktop {
namespace {

constexpr std::string_view kBackupRefusedLine = "[selection] 剪贴板含无法安全备份的格式 ({})，放弃 Ctrl+C 选区采集";
constexpr std::string_view kCopyFailedLine = "[selection] Ctrl+C SendInput 失败";
constexpr std::string_view kSequenceUnchangedLine = "[selection] Ctrl+C 后 seq 未变化（可能没有选中文本）";
constexpr std::string_view kPartialRestoreLine = "[selection] 剪贴板恢复 best-effort 完成（部分格式可能丢失）";
constexpr std::string_view kSelectionSensitiveLine = "[selection] 敏感窗口，跳过选区采集";
constexpr std::string_view kSelectionConsoleLine = "[selection] 目标为命令行窗口，不发送 Ctrl+C";
constexpr std::string_view kClipboardSensitiveLine = "[context_capture] 敏感窗口在前台，跳过剪贴板采集";
constexpr std::string_view kClipboardPrivateLine = "[context_capture] 剪贴板内容被来源应用标记为不可采集，跳过";

// The registered formats by which a clipboard's source keeps it out of monitors and history.
constexpr std::u16string_view kExcludeFromMonitorFormat = u"ExcludeClipboardContentFromMonitorProcessing";
constexpr std::u16string_view kViewerIgnoreFormat = u"Clipboard Viewer Ignore";
constexpr std::u16string_view kHistoryFormat = u"CanIncludeInClipboardHistory";

constexpr auto kReadRetryPause = std::chrono::milliseconds{50};
// The application that answered Ctrl+C may still hold the clipboard open; the restore tries
// again rather than lose the user's clipboard.
constexpr int kRestoreOpenAttempts = 6;
constexpr auto kRestoreOpenInterval = std::chrono::milliseconds{10};

bool format_listed(platform::os::ClipboardPort& clipboard, std::u16string_view name) {
  auto format = clipboard.register_clipboard_format(name);
  if (!format) return false;  // never registered by anyone: nobody can have set it
  return clipboard.is_clipboard_format_available(*format);
}

// "CanIncludeInClipboardHistory" holds a DWORD; only 0 keeps the content out. Unreadable → 0.
bool history_flag_refuses(platform::os::ClipboardPort& clipboard) {
  auto format = clipboard.register_clipboard_format(kHistoryFormat);
  if (!format || !clipboard.is_clipboard_format_available(*format)) return false;
  ClipboardGuard open(clipboard);
  if (!open.open()) return true;
  const platform::os::Hglobal block = clipboard.get_clipboard_data(*format);
  if (block == platform::os::kNullHglobal) return true;
  const std::byte* bytes = clipboard.global_lock(block);
  if (bytes == nullptr) return true;
  std::uint32_t value = 0;
  const bool whole = clipboard.global_size(block) >= sizeof(value);
  if (whole) std::memcpy(&value, bytes, sizeof(value));
  (void)clipboard.global_unlock(block);
  return !whole || value == 0;
}

// Restores the backup exactly once, whichever way the capture leaves.
class RestoreOnExit {
 public:
  RestoreOnExit(platform::os::ClipboardPort& clipboard, const ClipboardFormatsBackup& backup, Pause pause)
      : clipboard_(clipboard), backup_(backup), retry_{kRestoreOpenAttempts, kRestoreOpenInterval, std::move(pause)} {}
  ~RestoreOnExit() {
    if (!restore_clipboard_formats(clipboard_, backup_, &retry_)) base::log_line(kPartialRestoreLine);
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  platform::os::ClipboardPort& clipboard_;
  const ClipboardFormatsBackup& backup_;
  OpenRetry retry_;
};

}  // namespace

bool copy_shortcut_refused(const core::ContextRouter& router, const model::FocusSnapshot& window) {
  return core::route_app_context(router, window).scene == model::Scene::Command;
}

bool clipboard_marked_private(platform::os::ClipboardPort& clipboard) {
  return format_listed(clipboard, kExcludeFromMonitorFormat) || format_listed(clipboard, kViewerIgnoreFormat) ||
         history_flag_refuses(clipboard);
}

ContextCapture::ContextCapture(platform::os::InputPort& input, platform::os::WindowPort& windows, platform::os::ClipboardPort& clipboard,
                               CopyShortcutRefusal refuses_copy, Pause pause)
    : windows_(windows),
      clipboard_(clipboard),
      refuses_copy_(std::move(refuses_copy)),
      pause_(pause),
      keys_(input, clipboard, std::move(pause)) {}

core::ContextBaseline ContextCapture::snapshot_clipboard_baseline(std::string trace_id) {
  const std::uint32_t sequence = clipboard_.get_clipboard_sequence_number();
  return core::ContextBaseline{std::move(trace_id), sequence, base::unix_millis(base::wall_now())};
}

std::uint32_t ContextCapture::clipboard_sequence() { return clipboard_.get_clipboard_sequence_number(); }

std::optional<ClipboardTextCapture> ContextCapture::read_public_text() {
  if (clipboard_marked_private(clipboard_)) {
    base::log_line(kClipboardPrivateLine);
    return std::nullopt;
  }
  return read_clipboard_context(clipboard_);
}

std::optional<ClipboardTextCapture> ContextCapture::read_with_retry() {
  if (auto first = read_public_text()) return first;
  pause_(kReadRetryPause);
  return read_public_text();
}

std::optional<ClipboardContext> ContextCapture::capture_clipboard_context() {
  if (core::is_sensitive_window(capture_focus_snapshot(windows_))) {
    base::log_line(kClipboardSensitiveLine);
    return std::nullopt;
  }
  auto read = read_with_retry();
  if (!read || read->text.empty()) return std::nullopt;
  return ClipboardContext{core::truncate_context_text(read->text), read->captured_at_ms};
}

std::optional<std::string> ContextCapture::capture_selection_via_copy(const model::FocusSnapshot& target) {
  const model::FocusSnapshot front = capture_focus_snapshot(windows_);
  if (core::is_sensitive_window(front) || core::is_sensitive_window(target)) {
    base::log_line(kSelectionSensitiveLine);
    return std::nullopt;
  }
  if (refuses_copy_ && (refuses_copy_(target) || refuses_copy_(front))) {
    base::log_line(kSelectionConsoleLine);
    return std::nullopt;
  }
  return copy_selection();
}

std::optional<std::string> ContextCapture::copy_selection() {
  auto backup = backup_clipboard_formats(clipboard_);
  if (!backup) {
    base::log_line(fmt::format(fmt::runtime(kBackupRefusedLine), backup.error()));
    return std::nullopt;
  }
  const RestoreOnExit restore(clipboard_, *backup, pause_);
  const std::uint32_t before = clipboard_.get_clipboard_sequence_number();
  if (!keys_.send_copy_shortcut()) {
    base::log_line(kCopyFailedLine);
    return std::nullopt;
  }
  if (clipboard_.get_clipboard_sequence_number() == before) {
    base::log_line(kSequenceUnchangedLine);
    return std::nullopt;
  }
  auto read = read_with_retry();
  if (!read || read->text.empty()) return std::nullopt;
  return core::truncate_context_text(read->text);
}

}  // namespace voxella::desktop
