/*
 * Sorts window events into two kinds it acts on, file drops and close requests, and ignores the
 * rest. A drop feeds the approved attachments held in the application's state; a close request is
 * cancelled and turned into hiding for two known labels, while other windows close as usual.
 */
#include "app/window_events.h"

#include <filesystem>

#include "app/commands/context_file_commands.h"
#include "app/commands/managed_states.h"
#include "base/log.h"
#include "base/utf8.h"
#include "main/capability_table.h"

namespace voxella::app {
namespace {

constexpr std::string_view kMainHideFailedLine = "[window] 主窗口隐藏到托盘失败: {}";
constexpr std::string_view kAgentCardHideFailedLine = "[window] agent 卡隐藏失败: {}";

// Earlier drag phases are skipped because nothing has been handed over until the drop itself.
// Without the managed state the drop is ignored silently.
void approve_drop(framework::App& app, const framework::DragDrop& drop) {
  if (drop.phase != framework::DragDrop::Phase::Drop || drop.paths.empty()) return;
  auto approved = app.try_state<commands::ApprovedAttachments>();
  if (!approved) return;
  std::vector<std::filesystem::path> paths;
  paths.reserve(drop.paths.size());
  // The paths arrive as UTF-8 and go through UTF-16, so non-ASCII names do not depend on the ANSI
  // code page on Windows.
  for (const auto& text : drop.paths) paths.emplace_back(base::utf8::to_utf16(text));
  commands::approve_dropped_files(*approved, paths);
}

}  // namespace

void on_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event) {
  if (const auto* drop = std::get_if<framework::DragDrop>(&event.kind)) return approve_drop(app, *drop);
  const auto* close = std::get_if<framework::WindowEvent::CloseRequested>(&event.kind);
  if (!close) return;
  if (window.label() == main::kMainLabel) {
    // The process lives on in the tray; only the quit ends it.
    close->request.prevent_close();
    if (auto hidden = window.hide(); !hidden) base::log_line(fmt::format(fmt::runtime(kMainHideFailedLine), hidden.error()));
    return;
  }
  if (window.label() == main::kAgentCardLabel) {
    // Cancelled before hiding, so the window survives even if hide fails. The visibility event
    // below is sent in either case.
    close->request.prevent_close();
    if (auto hidden = window.hide(); !hidden) {
      base::log_line(fmt::format(fmt::runtime(kAgentCardHideFailedLine), hidden.error()));
    }
    (void)app.emit(runtime::kAgentCardVisibilityEvent, base::json::Object{{"visible", base::json::Value(false)}});
  }
}

}  // namespace voxella::app
