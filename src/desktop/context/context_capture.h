#pragma once
// The desktop side of the HelpMeDo context: the clipboard baseline at the start of an ask
// recording, the clipboard text, and the selection copied by a synthesised Ctrl+C under a full
// clipboard backup that is put back afterwards. Every failure gives no context, never an error.
//
// Privacy first: nothing is read, and no key is sent, while a sensitive window is in front (or,
// for a selection, is the target); a clipboard its source application marked as not for
// monitoring or history (password managers do) is never read. Ctrl+C never goes to a console,
// where it interrupts the running program.
//
// Blocking calls for the runtime's task: up to 50 ms for a clipboard read, at least 180 ms for
// a selection; the pauses run on the project clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/assistant/help_me_do_context.h"
#include "core/config/context_router.h"
#include "desktop/delivery/clipboard.h"
#include "desktop/delivery/text_injector.h"
#include "model/finished_task.h"
#include "platform/os/clipboard_port.h"
#include "platform/os/input_port.h"
#include "platform/os/window_port.h"

namespace voxella::desktop {

using core::ClipboardContext;

// Whether a window must never receive a synthesised Ctrl+C.
using CopyShortcutRefusal = std::function<bool(const model::FocusSnapshot& window)>;

// The one rule for Ctrl+C: a window the router sends to scene Command (terminals and consoles)
// is refused, since Ctrl+C interrupts what runs there instead of copying.
bool copy_shortcut_refused(const core::ContextRouter& router, const model::FocusSnapshot& window);

// Whether the clipboard's source asked to keep its content out of monitors and history:
// "ExcludeClipboardContentFromMonitorProcessing" or "Clipboard Viewer Ignore" listed, or
// "CanIncludeInClipboardHistory" holding 0. A flag that cannot be read counts as set.
bool clipboard_marked_private(platform::os::ClipboardPort& clipboard);

class ContextCapture {
 public:
  ContextCapture(platform::os::InputPort& input, platform::os::WindowPort& windows,
                 platform::os::ClipboardPort& clipboard, CopyShortcutRefusal refuses_copy,
                 Pause pause = pause_on_project_clock);

  // The clipboard's sequence number, then the time, and the trace id.
  core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id);
  // GetClipboardSequenceNumber, for comparing against a baseline.
  std::uint32_t clipboard_sequence();

  // The clipboard text, read once more after 50 ms when the first read gives nothing. Nothing
  // for a sensitive window in front, a private clipboard, or no (or an empty) text.
  std::optional<ClipboardContext> capture_clipboard_context();

  // The text selected in the window in front, copied by Ctrl+C with every clipboard format
  // backed up first and restored once on every way out. No key is sent when the backup is
  // refused, or when the window in front or `target` is sensitive or refuses Ctrl+C.
  std::optional<std::string> capture_selection_via_copy(const model::FocusSnapshot& target);

 private:
  // The clipboard text unless it is private; nothing also for an empty text.
  std::optional<ClipboardTextCapture> read_public_text();
  // read_public_text, once more after 50 ms when it gave nothing.
  std::optional<ClipboardTextCapture> read_with_retry();
  std::optional<std::string> copy_selection();

  platform::os::WindowPort& windows_;
  platform::os::ClipboardPort& clipboard_;
  CopyShortcutRefusal refuses_copy_;
  Pause pause_;
  TextInjector keys_;
};

}  // namespace voxella::desktop
