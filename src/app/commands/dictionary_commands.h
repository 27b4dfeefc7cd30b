#pragma once
// The dictionary page's list and writes: each runs the matching user dictionary operation on the
// blocking pool and answers the entries, the stored entry (or whether a row went) or the
// operation's message. Without the user dictionary service (no database) each answers
// "user dictionary service unavailable".

#include "app/commands/command_call.h"

namespace voxella::app::commands {

// Every stored entry, manual and learned, enabled or not, read from storage (not the index).
boost::asio::awaitable<Answer> list_user_dictionary_entries(Call& call);
boost::asio::awaitable<Answer> add_user_dictionary_entry(Call& call);
boost::asio::awaitable<Answer> update_user_dictionary_entry(Call& call);
boost::asio::awaitable<Answer> delete_user_dictionary_entry(Call& call);
boost::asio::awaitable<Answer> set_user_dictionary_entry_enabled(Call& call);
// Deletes a learned entry (never one the user made) and reloads when one was deleted.
boost::asio::awaitable<Answer> undo_auto_dict_entry(Call& call);

}  // namespace voxella::app::commands
