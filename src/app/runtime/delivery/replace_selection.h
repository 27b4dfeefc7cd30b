#pragma once
// Replacing the selection a HelpMeDo task was started on with the text the result card shows:
// proves that the same text is still selected in the same window (its guarded count and
// fingerprint), pastes over it under a clipboard backup, consumes the pending insert and tells
// the card the outcome in "replace_selection_result". Every refusal before the paste leaves the
// target, the clipboard and the store as they were. Runs on the command loop's task, which it
// holds for the 200 ms focus settle, the copy and the paste.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/loop/runtime_vocabulary.h"

namespace voxella::app::runtime {

struct RuntimeState;

// {task_id, ok, code, message}
std::string replace_selection_result_payload(std::string_view task_id, bool ok, std::string_view code,
                                             std::string_view message);
// To the "result-card" window only.
void emit_replace_selection_result(RuntimeState& state, std::string_view task_id, bool ok, std::string_view code,
                                   std::string_view message);

// The text now selected in the foreground window, read by Ctrl+C under a full clipboard backup
// that is put back; none when nothing could be read or the clipboard could not be restored.
boost::asio::awaitable<std::optional<std::string>> verify_selection_for_replace(RuntimeState& state);
// Pastes `text` under a full clipboard backup, restored whatever the paste gave.
bool paste_replacement(RuntimeState& state, const std::string& text);

boost::asio::awaitable<void> replace_selection(RuntimeState& state, user::ReplaceSelection replace);

}  // namespace voxella::app::runtime
