#pragma once
// The runtime's side of automatic dictionary learning: the command loop's handlers for the edit
// watcher's commands, and the two small tasks that read the edited field's text.
//
// - An edit marks the window's recent insertions and restarts the delayed snapshot: 200 ms after
//   the last edit the field's text is read and sent back as AutoDictCacheSnapshot.
// - An Enter takes the window's edited insertions; a detached task then decides which field text
//   was sent (the live one or the snapshot of the last 3 s), checks 180 ms later that the Enter
//   really sent it, and runs the learning with it.
//
// The snapshot tasks never touch the RuntimeState: they hold what they were handed and report
// only through the runtime channel (snapshot) or the learner's shared handles (send intent). No
// line carries a field's text.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/storage/history_jobs.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "base/runtime/clock.h"
#include "core/refine/auto_dict_learning.h"
#include "core/refine/insertion_tracker.h"

namespace voxella::app::runtime {

struct RuntimeState;

inline constexpr base::Clock::duration kEditSnapshotDelay = std::chrono::milliseconds{200};
inline constexpr base::Clock::duration kSendSettleDelay = std::chrono::milliseconds{180};

// The whole text of the focused field, or nothing (no field, a password field, more than 5000
// characters, or a read that failed or ran out of time).
using FocusedTextReader = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// The window in front now.
using FocusCapture = std::function<FocusSnapshot()>;

// The desktop reads of the snapshot tasks; both callable from any runtime thread.
struct AutoDictFieldReads {
  FocusCapture capture_focus;
  FocusedTextReader read_focused_text;
};

// Whether the window in front still is `target` and is not a sensitive application.
bool target_still_safe(const FocusCapture& capture_focus, const FocusSnapshot& target);

// Waits 200 ms, reads the field while `window` stays in front and safe, and sends a text that is
// not blank, untrimmed, as AutoDictCacheSnapshot with the waiting send; a closed channel drops it.
boost::asio::awaitable<void> capture_auto_dict_snapshot_later(AutoDictFieldReads reads, FocusSnapshot window,
                                                              RuntimeSender sender);

// What the command loop hands to the send-intent task.
struct SendIntentSnapshot {
  std::shared_ptr<storage::EventSink> app;
  core::AutoDictLearner learner;
  AutoDictFieldReads reads;
  FocusSnapshot window;
  std::vector<core::TrackedInsertion> insertions;  // at least one, newest first
  std::optional<std::string> cached_text;           // the window's snapshot of the last 3 s
  std::string base_url;
};

// Picks the sent text (live, else cached), checks after 180 ms that the Enter sent it, then awaits
// the learning run with trigger keyboard_send_intent and label "kbd_send".
boost::asio::awaitable<void> capture_send_intent_snapshot(SendIntentSnapshot job);

// The command loop's handlers.
boost::asio::awaitable<void> handle_auto_dict_edit(RuntimeState& state, user::AutoDictEditMutation edit);
boost::asio::awaitable<void> handle_auto_dict_send_intent(RuntimeState& state, user::AutoDictSendIntent send);
boost::asio::awaitable<void> handle_auto_dict_cache_snapshot(RuntimeState& state,
                                                             internal::AutoDictCacheSnapshot snapshot);

// Aborts the pending delayed snapshot, if any, and starts a new one for `window`.
void reschedule_auto_dict_snapshot(RuntimeState& state, const FocusSnapshot& window);

// The application handle as the learning run's event sink.
std::shared_ptr<storage::EventSink> learning_event_sink(const RuntimeState& state);

}  // namespace voxella::app::runtime
