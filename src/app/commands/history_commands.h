#pragma once
// The pages' window onto the local history, the timing traces and the runtime's status. The
// history and trace commands run their database work as blocking jobs; the status command copies
// the shared record under its read lock. None of them emits an event.
//
// While the saving of history texts is off, no answer carries a stored text: list items lose their
// preview and get_history_text answers "not_saved" without reading the database.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

inline constexpr std::string_view kHistoryDegradedText = "历史服务不可用（降级模式）";

// The newest rows as list items, after the retention purge (whose outcome never fails the list).
boost::asio::awaitable<Answer> get_recent_history(Call& call);
// One row's text, or "not_saved".
boost::asio::awaitable<Answer> get_history_text(Call& call);
// Null whether or not a row had that id.
boost::asio::awaitable<Answer> delete_history_record(Call& call);
// The number of rows deleted; timing traces stay.
boost::asio::awaitable<Answer> delete_all_history_records(Call& call);
// The number of rows whose texts were removed; the rows stay.
boost::asio::awaitable<Answer> clear_history_text(Call& call);
// The newest timing traces.
boost::asio::awaitable<Answer> get_debug_traces(Call& call);
// A copy of the runtime's status record.
boost::asio::awaitable<Answer> get_app_status(Call& call);

}  // namespace voxella::app::commands
