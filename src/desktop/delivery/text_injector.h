#pragma once
// Delivers a finished text into the focused application by clipboard paste, and synthesises the
// few keys that follow an insertion: Enter or Ctrl+Enter to send, Backspace to undo, Ctrl+C to
// capture a selection. Text is never typed key by key and nothing is retried. Every call blocks
// the calling thread for its pauses (a paste at least 230 ms); the runtime makes them from its
// command loop one at a time. Every synthesised key carries kInjectorMarker, so the program's
// own hooks pass it by.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/delivery/clipboard.h"
#include "model/finished_task.h"
#include "model/preferences.h"
#include "platform/os/clipboard_port.h"
#include "platform/os/input_port.h"

namespace voxella::desktop {

enum class InjectMethod { Paste };

// A text to deliver and the window in front when its task began.
struct InjectionRequest {
  std::string text;
  model::FocusSnapshot target;
};

// A delivered paste: the text's length in code points.
struct InjectResult {
  std::size_t char_count = 0;
  InjectMethod method = InjectMethod::Paste;
  friend bool operator==(const InjectResult&, const InjectResult&) = default;
};

// The injector's own target check: an "unknown" side needs an equal non-empty raw title;
// otherwise equal executables (letter case counts) and, when both are titled, equal normalised
// titles.
bool injection_target_matches(const model::FocusSnapshot& target, const model::FocusSnapshot& current);

// How many Backspace presses remove `text` after it was pasted: its extended grapheme clusters,
// since an edit control deletes "\r\n" and a combined emoji as one.
std::size_t backspace_count(std::string_view text);

// Waits `d` on the project clock, blocking the calling thread (a frozen clock holds it).
void pause_on_project_clock(std::chrono::milliseconds d);

class TextInjector {
 public:
  TextInjector(platform::os::InputPort& input, platform::os::ClipboardPort& clipboard,
               Pause pause = pause_on_project_clock);

  // Pastes the request's text when `current` is still its target, keeping and restoring every
  // clipboard format around it. Nothing when the target moved, the clipboard could not be
  // written or Ctrl+V was not fully inserted (the log line carries the code).
  std::optional<InjectResult> paste_text_via_clipboard(const InjectionRequest& request,
                                                       const model::FocusSnapshot& current);
  // The same path, for HelpMeDo answers and resumed waiting inserts.
  std::optional<InjectResult> paste_text_with_full_backup(const InjectionRequest& request,
                                                          const model::FocusSnapshot& current);

  // Enter or Ctrl+Enter; Disabled sends nothing and is false.
  bool send_submit_keys(model::SendActionMode mode);
  bool send_copy_shortcut();
  bool send_paste_shortcut();
  // `count` Backspace presses in batches; more than the undo limit is refused before sending.
  bool send_backspaces(std::size_t count);

 private:
  std::optional<InjectResult> paste(const InjectionRequest& request, const model::FocusSnapshot& current);
  // Ctrl + `vk` after a short pause; after success the line and the `settle` pause.
  // Until Shift, Ctrl, Alt and both Windows keys are up, for a second at most.
  void wait_for_modifiers_released();
  bool send_shortcut(std::uint16_t vk, std::string_view sent_line, std::string_view failed_line,
                     std::chrono::milliseconds settle);

  platform::os::InputPort& input_;
  platform::os::ClipboardPort& clipboard_;
  Pause pause_;
};

}  // namespace voxella::desktop
