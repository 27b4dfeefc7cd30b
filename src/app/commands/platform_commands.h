#pragma once
// The commands about the platform the pages cannot answer themselves: where the floating cards
// may place themselves, and the permission and card-activation hooks, which on this platform
// have nothing to ask or change and give fixed answers.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

// The work area of the monitor the user works on, physical pixels with its scale; else the
// calling window's monitor in full.
boost::asio::awaitable<Answer> get_floating_work_area(Call& call);
// Every permission granted; no system query.
boost::asio::awaitable<Answer> check_macos_permissions(Call& call);
// False for a known kind (no prompt, no pane); "未知权限种类: {}" for any other.
boost::asio::awaitable<Answer> request_macos_permission(Call& call);
// The agent card's hooks around showing and hiding itself; neither changes anything here.
boost::asio::awaitable<Answer> activate_self_for_card(Call& call);
boost::asio::awaitable<Answer> yield_activation_after_card_hide(Call& call);

}  // namespace voxella::app::commands
