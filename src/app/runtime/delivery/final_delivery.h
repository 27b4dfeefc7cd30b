#pragma once
// The end of a dictation: the final polish against the text around the caret, the paste into the
// task's window (or the result card when the text is too long or the paste cannot be done), and
// the completion after a confirmed insertion. Runs on the command loop's task.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/delivery/result_card.h"
#include "app/runtime/delivery/waiting_insert.h"
#include "app/runtime/loop/task_types.h"
#include "core/refine/auto_dict_learning.h"
#include "core/refine/insertion_tracker.h"
#include "desktop/delivery/text_injector.h"
#include "model/finished_task.h"
#include "model/preferences.h"
#include "platform/os/os_ports.h"

namespace voxella::app::runtime {

struct RuntimeState;

// A text of more than this many characters after the polish is never pasted.
inline constexpr std::size_t kLongTextThreshold = 1199;

// What the paste needs of the desktop: the window in front and the clipboard paste. Both block
// the calling thread; the paste logs why it delivered nothing.
class TextDelivery {
 public:
  virtual ~TextDelivery() = default;
  virtual model::FocusSnapshot capture_focus_snapshot() = 0;
  // The characters pasted, or none when nothing was (another window in front, the clipboard or
  // the keystroke refused).
  virtual std::optional<std::uint64_t> paste_text_via_clipboard(std::string_view trace_id, const std::string& text,
                                                                const model::FocusSnapshot& target,
                                                                const model::FocusSnapshot& current) = 0;
  // The same paste with every clipboard format kept and put back (HelpMeDo answers, resumed
  // texts); by default the paste above, which keeps them too.
  virtual std::optional<std::uint64_t> paste_text_with_full_backup(std::string_view trace_id, const std::string& text,
                                                                   const model::FocusSnapshot& target,
                                                                   const model::FocusSnapshot& current) {
    return paste_text_via_clipboard(trace_id, text, target, current);
  }
  // The keys after an insertion: Backspace `count` times (undo), Enter or Ctrl+Enter (send).
  // True only when every key went; a desktop without them refuses with a line.
  virtual bool send_backspaces(std::size_t count);
  virtual bool send_submit_keys(model::SendActionMode mode);
  // Brings a window of the target's program back to the front; false when none could be.
  virtual bool restore_foreground(const model::FocusSnapshot& target);
  // The clipboard primitives of a selection replace: the text write, the byte-exact backup of
  // every format (an error text when one cannot be copied) and its restore, the sequence number,
  // the text now on the clipboard, and Ctrl+C / Ctrl+V with their pauses.
  virtual bool set_clipboard_text(std::string_view text);
  virtual base::Result<desktop::ClipboardFormatsBackup> backup_clipboard_formats();
  virtual bool restore_clipboard_formats(const desktop::ClipboardFormatsBackup& backup);
  virtual std::uint32_t clipboard_sequence();
  virtual std::optional<std::string> read_clipboard_text();
  virtual bool send_copy_shortcut();
  virtual bool send_paste_shortcut();
};

// The desktop's foreground window and the clipboard injector over the build's ports, which must
// outlive it. The injector's pauses block on the project clock; tests pass their own.
std::shared_ptr<TextDelivery> platform_text_delivery(platform::os::OsPorts ports,
                                                     desktop::Pause pause = desktop::pause_on_project_clock);
// For runtimes built without the ports: the unknown window in front, and every paste refused
// with a line saying so (the text then goes to the result card).
std::shared_ptr<TextDelivery> unavailable_text_delivery();

// One insertion kept for automatic dictionary learning.
struct InsertionForLearning {
  std::string trace_id;
  model::FocusSnapshot target;
  std::string text;
  std::optional<std::string> cursor_before;
  std::optional<std::string> cursor_after;
};

// The neighbours of the delivery; the start-up wires the real paste. Tests may set the card and
// learning members; empty, they show the runtime's result card and record into its tracker.
struct DeliveryPorts {
  std::shared_ptr<TextDelivery> delivery = unavailable_text_delivery();
  std::function<void(RuntimeState&, TextResultCard)> show_text_result_card;
  std::function<void(const InsertionForLearning&)> record_inserted_text_for_learning;
  // Starts a learning run as a detached task; nothing waits for it. Empty: the runtime's own run
  // with the state's learner and event sink.
  std::function<void(RuntimeState&, core::AutoDictLearningRun)> run_auto_dict_learning;
};

// Shows the text in the result card through the delivery ports' card entry (the runtime's own
// card when the entry is empty).
void deliver_to_result_card(RuntimeState& state, TextResultCard card);

// Polishes the text against the caret context and pastes it, or shows it in the result card.
boost::asio::awaitable<void> polish_and_inject(RuntimeState& state, std::string text);

// Completes the task whose text was inserted: the post-insert window, the success record,
// learning, the timers, then the send when the user asked for it.
boost::asio::awaitable<void> complete_inserted_task(RuntimeState& state, std::string text);

}  // namespace voxella::app::runtime
