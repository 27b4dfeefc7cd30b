#pragma once
// The credential, sign-in value and token commands.
//
// The seven credential commands run their one store call as a blocking job under the services'
// credential lock, taken in arrival order from before the job starts until after it ends, so a
// reader never sees a sign-in value half written and two writes of one value never interleave
// their chunks. Keys are checked before the lock is requested: a refused key never waits behind a
// slow store call and never reaches the store. The token commands are synchronous and take no
// credential lock. No secret, value or token is ever written to a line or an error.

#include <string>
#include <string_view>

#include "app/commands/command_call.h"
#include "base/result.h"
#include "core/backend/backend_access.h"

namespace voxella::app::commands {

// The credential key of a sign-in value, "auth_{region}_{name}": the region exactly "cn" or
// "intl" (checked first), the name 1 to 200 ASCII letters, digits, ".", "_" or "-".
base::Result<std::string> auth_credential_key(std::string_view region, std::string_view name);

// Refuses a plain key that is empty or lies where the sign-in values live (an "auth_" prefix, or a
// chunk name ending in ".c" and digits): plain keys share one key space with them, so a plain
// write or delete could otherwise break a stored sign-in value.
base::Result<void> check_plain_credential_key(std::string_view key);

boost::asio::awaitable<Answer> store_credential(Call& call);
boost::asio::awaitable<Answer> has_credential(Call& call);
boost::asio::awaitable<Answer> delete_credential(Call& call);
boost::asio::awaitable<Answer> store_auth_value(Call& call);
boost::asio::awaitable<Answer> get_auth_value(Call& call);
boost::asio::awaitable<Answer> has_auth_value(Call& call);
boost::asio::awaitable<Answer> remove_auth_value(Call& call);

// The signed-in user's token in the process-wide store: absent or null clears it.
Answer set_proxy_user_token(Call& call);
Answer get_proxy_user_token(Call& call);
// The agent service's token, read once per process.
Answer get_agent_proxy_token(Call& call);
// The API base URL the pages call the agent, account and feedback endpoints under.
Answer get_agent_proxy_base_url(Call& call);

// The JSON answers of the two backend commands, from `access`.
Answer agent_proxy_token_answer(const core::BackendAccess& access);
Answer agent_proxy_base_url_answer(const core::BackendAccess& access);

}  // namespace voxella::app::commands
