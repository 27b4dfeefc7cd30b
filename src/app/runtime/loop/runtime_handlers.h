#pragma once
// The one seam between the command loop and the operations other components own: recording
// start and stop, the text paths, undo and send, pending inserts, result cards, HelpMeDo answers
// and the automatic dictionary. The loop awaits every entry to its end on its own task, with
// exclusive use of the runtime state.
//
// default_runtime_handlers() gives the program's own operations. Where an operation's component
// is not built yet its entry takes that operation's failure path, or writes one line naming the
// operation and ends the active task it would have carried on: never a silent no-op, never a
// task left stuck. Tests replace entries with recording fakes.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/runtime/loop/task_coordinator.h"
#include "app/runtime/loop/task_types.h"

namespace voxella::app::runtime {

struct RuntimeState;

using Awaitable = boost::asio::awaitable<void>;
using StateStep = std::function<Awaitable(RuntimeState& state)>;

struct RuntimeHandlers {
  // Recording start with the press type and what started it; arms the task timers.
  std::function<Awaitable(RuntimeState&, PressType, RecordingTrigger)> start_recording;
  // Throws the active recording away without a result.
  StateStep reset_to_idle;
  // Ends the active recording and hands its audio to recognition.
  StateStep stop_recording;
  // Carries out the coordinator's answer (text paths, completion, undo, cancel, error path).
  std::function<Awaitable(RuntimeState&, CoordinatorAction)> dispatch_worker_outcome;
  std::function<Awaitable(RuntimeState&, std::string text)> apply_short_organized;
  // The final polish, then the paste into the task's window or the result card.
  std::function<Awaitable(RuntimeState&, std::string text)> polish_and_inject;
  std::function<Awaitable(RuntimeState&, std::string text, std::string code, std::string message)>
      handle_translation_failed;
  StateStep undo_last_insert;
  StateStep send_action;
  StateStep show_busy_hint;
  StateStep handle_result_card_ready;
  StateStep handle_result_card_closed;
  // The main key's press: true when it resumed a pending insert meant for the foreground window.
  std::function<boost::asio::awaitable<bool>(RuntimeState&)> resume_pending_insert_for_foreground;
  StateStep resume_insert;
  std::function<Awaitable(RuntimeState&, user::PrepareAgentInsert)> prepare_agent_insert;
  StateStep dismiss_pending_insert;
  std::function<Awaitable(RuntimeState&, user::ReplaceSelection)> replace_selection;
  std::function<Awaitable(RuntimeState&, worker::HelpMeDoCompleted)> handle_help_me_do_completed;
  // Pastes a HelpMeDo answer into its target window; true when pasted (else it goes to the card).
  std::function<boost::asio::awaitable<bool>(RuntimeState&, std::string text, FocusSnapshot target)>
      inject_help_me_do_result;
  std::function<Awaitable(RuntimeState&, worker::HelpMeDoFailed)> handle_help_me_do_failed;
  std::function<Awaitable(RuntimeState&, user::AutoDictEditMutation)> auto_dict_edit_mutation;
  std::function<Awaitable(RuntimeState&, user::AutoDictSendIntent)> auto_dict_send_intent;
  std::function<Awaitable(RuntimeState&, internal::AutoDictCacheSnapshot)> store_context_snapshot;
};

RuntimeHandlers default_runtime_handlers();

// The line an operation that is not built yet writes: "[runtime] {name} is not available yet".
void log_unavailable(std::string_view operation);
// log_unavailable, then ends the active task (if any) without a record: timers aborted, ducked
// audio restored, the recording dropped, status idle and task_state_changed idle.
void end_unavailable(RuntimeState& state, std::string_view operation);

}  // namespace voxella::app::runtime
