#pragma once
// The shortcut commands: commit one of the three hotkey strings (live first, then persisted, the
// live change rolled back when it cannot be written), and suspend or resume every input trigger
// while a page records a key binding.
//
// All four run under the services' shortcut lock, so a commit's "previous" value is never another
// commit's new one and a suspension never interleaves with a resume. A suspension belongs to the
// window that asked for it: when that window hides or its page's bridge closes (a reload or a
// crash mid-recording), the triggers come back by themselves instead of staying dead until the
// program restarts.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "app/commands/command_call.h"
#include "base/json/value.h"

namespace voxella::app::commands {

inline constexpr std::string_view kUnknownHotkeyRoleText = "unknown hotkey role: {}";
inline constexpr std::string_view kPageLostResumeLine = "[commands] 录制快捷键的窗口 {} 已{}，输入触发已自动恢复";

boost::asio::awaitable<Answer> commit_hotkey_main(Call& call);
boost::asio::awaitable<Answer> commit_hotkey_binding(Call& call);
boost::asio::awaitable<Answer> suspend_hotkeys(Call& call);
boost::asio::awaitable<Answer> resume_hotkeys(Call& call);

// The suspended flags of the shortcut manager, the mouse hook and the keyboard hook, as
// {"hotkeys": b, "mouse": b, "keyboard": b}; null for a trigger that is not running.
base::json::Value trigger_cells(const AppServices& services);

// Resumes the triggers whenever the window holding a suspension hides or loses its page.
void resume_triggers_on_page_loss(framework::App& app, base::Runtime& runtime, std::shared_ptr<AppServices> services);

}  // namespace voxella::app::commands
