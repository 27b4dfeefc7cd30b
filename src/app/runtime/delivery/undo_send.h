#pragma once
// The three actions on a text just delivered into another application: undo erases it with
// Backspace while the post-insert window is live, the same window is in front and the field still
// ends with it; send presses Enter or Ctrl+Enter there and hands the user's edits to dictionary
// learning; the direct injection pastes a HelpMeDo answer into its window and opens the
// post-insert window for it. All run on the command loop's task; the UI Automation reads of undo
// and send are awaited off the loop's thread.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "app/runtime/loop/runtime_vocabulary.h"
#include "core/refine/auto_dict_learning.h"

namespace voxella::app::runtime {

struct RuntimeState;

inline constexpr std::string_view kUndoChangedCode = "ERR_UNDO_001";
inline constexpr std::string_view kUndoChangedMessage = "内容已变化，未撤销";
inline constexpr std::string_view kSendFailedCode = "ERR_SND_001";
inline constexpr std::string_view kSendFailedMessage = "发送失败，可重试或撤销";
// The learning source label of the send action.
inline constexpr std::string_view kSendActionLearningSource = core::kSendActionTriggerLabel;

boost::asio::awaitable<void> undo_last_insert(RuntimeState& state);
boost::asio::awaitable<void> send_action(RuntimeState& state);

// Pastes `text` into `target` (which the caller found in front) with every clipboard format kept;
// true when pasted, and the post-insert window is then open with an empty trace id. On false
// nothing changed and the caller shows the text in the result card.
boost::asio::awaitable<bool> inject_help_me_do_result(RuntimeState& state, std::string text, FocusSnapshot target);

}  // namespace voxella::app::runtime
