#pragma once
// The WeChat sign-in view's commands. Open and position check what they can without a window,
// then hand the window work to the main thread and wait for it at most kWeChatAuthWait; close
// runs where the call arrives.

#include <chrono>

#include "app/commands/command_call.h"
#include "app/wechat_auth_view.h"

namespace voxella::app::commands {

inline constexpr auto kWeChatAuthWait = std::chrono::seconds{8};

// All four finite, x and y not negative, 320 ≤ width ≤ 560 and 300 ≤ height ≤ 560.
bool accepted_auth_rect(const AuthRect& rect);

// True once the view shows the checked address over the slot. A call that timed out leaves its
// job nothing to do: the page was told the open failed, so no window may appear after that.
boost::asio::awaitable<Answer> open_wechat_auth_window(Call& call);
// True when the view was placed again, false without a view.
boost::asio::awaitable<Answer> position_wechat_auth_window(Call& call);
Answer close_wechat_auth_window(Call& call);

}  // namespace voxella::app::commands
