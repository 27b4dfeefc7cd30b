/*
 * Reads which program and window are in front, and later finds a window of that program again and
 * activates it. A capture goes from the window handle to its title and process, then to the image
 * path, and keeps what it had when a step fails. Restoring walks the top-level windows, looks up
 * each one's image path with the same query, sorts the matches into two lists by title, and tries
 * them in turn. The snapshot is the only link between the two halves.
 */
#include "desktop/delivery/focus.h"

#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "core/config/context_router.h"
#include "core/assistant/focus_rules.h"

namespace voxella::desktop {
namespace {

constexpr std::string_view kNoForegroundLine = "[focus] GetForegroundWindow 返回 null";
constexpr std::string_view kNoProcessLine = "[focus] GetWindowThreadProcessId 返回 pid=0";
constexpr std::string_view kOpenProcessFailedLine = "[focus] OpenProcess 失败 (pid={}): {}";
constexpr std::string_view kQueryImageFailedLine = "[focus] QueryFullProcessImageNameW 失败: {}";
constexpr std::string_view kRestoreNoExeLine = "[focus] restore_foreground: target exe 为空，跳过";
constexpr std::string_view kRestoreNoWindowsLine = "[focus] restore_foreground: 无法获取顶层窗口列表";
constexpr std::string_view kRestoredLine = "[focus] restore_foreground: 已恢复焦点到 {}";
constexpr std::string_view kRestoreRefusedLine = "[focus] restore_foreground: SetForegroundWindow 失败，尝试下一个候选";
constexpr std::string_view kRestoreNotFoundLine = "[focus] restore_foreground: 未找到可激活的匹配窗口: {}";

// GetWindowTextW's buffer (so at most 511 units) and QueryFullProcessImageNameW's (MAX_PATH).
constexpr int kTitleBufferUnits = 512;
// The count includes the closing NUL. A longer path makes the query fail, so a capture keeps
// "unknown" and a restore passes over that window.
constexpr std::size_t kImagePathBufferUnits = 260;

// The part after the last backslash; the whole path when it has none.
std::string file_name_of(std::string_view path) {
  // "C:\Apps\edit.exe" gives "edit.exe"; a path ending in a backslash gives an empty name.
  const std::size_t slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string read_title(platform::os::WindowPort& windows, platform::os::Hwnd hwnd) {
  return base::utf8::from_utf16(windows.get_window_text(hwnd, kTitleBufferUnits));
}

}  // namespace

model::FocusSnapshot unknown_app_context() {
  return model::FocusSnapshot{std::string(kUnknownApp), std::string(kUnknownApp), {}};
}

model::FocusSnapshot capture_focus_snapshot(platform::os::WindowPort& windows) {
  // Starting from the defaults makes every early return below a complete snapshot.
  model::FocusSnapshot snapshot = unknown_app_context();
  const platform::os::Hwnd hwnd = windows.get_foreground_window();
  if (hwnd == platform::os::kNullHwnd) {
    base::log_line(kNoForegroundLine);
    return snapshot;
  }
  snapshot.window_title = read_title(windows, hwnd);
  const platform::os::ProcessId process = windows.get_window_thread_process_id(hwnd).process;
  if (process == 0) {
    base::log_line(kNoProcessLine);
    return snapshot;
  }
  if (auto path = query_process_image_path(windows, process)) {
    // The name must be cut out before the next line moves the path away.
    snapshot.app_name = file_name_of(*path);
    snapshot.app_executable = std::move(*path);
  }
  return snapshot;
}

std::optional<std::string> query_process_image_path(platform::os::WindowPort& windows, platform::os::ProcessId process) {
  // The limited right is enough for the image name, and Windows grants it for many processes that
  // refuse fuller access.
  auto opened = windows.open_process(platform::os::kProcessQueryLimitedInformation, process);
  if (!opened) {
    base::log_line(fmt::format(fmt::runtime(kOpenProcessFailedLine), process, platform::os::system_error_text(opened.error())));
    return std::nullopt;
  }
  const platform::os::ProcessHandle handle(windows, *opened);
  auto image = windows.query_full_process_image_name(handle.get(), platform::os::kProcessNameWin32, kImagePathBufferUnits);
  if (!image) {
    base::log_line(fmt::format(fmt::runtime(kQueryImageFailedLine), platform::os::system_error_text(image.error())));
    return std::nullopt;
  }
  return base::utf8::from_utf16(*image);
}

bool restore_foreground(platform::os::WindowPort& windows, const model::FocusSnapshot& target) {
  // Only an empty path stops here. A snapshot holding "unknown" goes on to the walk, matches no
  // full image path and ends in the not-found line.
  if (target.app_executable.empty()) {
    base::log_line(kRestoreNoExeLine);
    return false;
  }
  const std::string target_exe = core::lower_case(target.app_executable);
  const std::optional<std::string> target_title =
      target.window_title.empty() ? std::nullopt : std::optional(core::normalize_window_title(target.window_title));

  // The desktop's first child is the topmost top-level window, and each next sibling lies below
  // it, so both lists fill in z-order.
  const platform::os::Hwnd first = windows.get_window(windows.get_desktop_window(), platform::os::kGwChild);
  if (first == platform::os::kNullHwnd) {
    base::log_line(kRestoreNoWindowsLine);
    return false;
  }
  std::vector<platform::os::Hwnd> exact;
  std::vector<platform::os::Hwnd> fallback;
  for (platform::os::Hwnd hwnd = first; hwnd != platform::os::kNullHwnd; hwnd = windows.get_window(hwnd, platform::os::kGwHwndNext)) {
    // The cheap test comes first, because the image query opens a process for each window that
    // gets past it.
    if (!windows.is_window_visible(hwnd)) continue;
    const platform::os::ProcessId process = windows.get_window_thread_process_id(hwnd).process;
    if (process == 0) continue;
    const auto path = query_process_image_path(windows, process);
    // Whole paths are compared, so a program of the same file name in another folder does not
    // match.
    if (!path || core::lower_case(*path) != target_exe) continue;
    // With no title to prefer, every window of the program counts as an exact match.
    if (!target_title) {
      exact.push_back(hwnd);
      continue;
    }
    const std::string title = read_title(windows, hwnd);
    // The empty test keeps an untitled window out of the exact list, even if the target's title
    // normalises to nothing.
    const bool same = !title.empty() && core::normalize_window_title(title) == *target_title;
    (same ? exact : fallback).push_back(hwnd);
  }

  const std::string name = file_name_of(target.app_executable);
  // With the target title "Notes" and windows "Other", "Notes", "Misc" from the top, the order
  // tried is "Notes", "Other", "Misc".
  for (const auto* list : {&exact, &fallback}) {
    for (platform::os::Hwnd hwnd : *list) {
      // Windows may refuse to let a background process take the foreground, so a refusal moves on
      // to the next candidate instead of ending the search.
      if (windows.set_foreground_window(hwnd)) {
        base::log_line(fmt::format(fmt::runtime(kRestoredLine), name));
        return true;
      }
      base::log_line(kRestoreRefusedLine);
    }
  }
  base::log_line(fmt::format(fmt::runtime(kRestoreNotFoundLine), name));
  return false;
}

}  // namespace voxella::desktop
