/*
 * Decides what the running instance does with the arguments of a second launch. Each argument that
 * passes the callback check is sent to the main window as an event. After that the main window is
 * restored, unless the launch carried the autostart flag and no link; then the window is left
 * alone.
 */
#include "app/single_instance.h"

#include <algorithm>

#include "app/autostart.h"
#include "base/json/value.h"
#include "base/log.h"
#include "main/capability_table.h"

namespace voxella::app {
namespace {

constexpr std::string_view kCallbackPrefix = "voxella://auth-callback";
constexpr std::size_t kMaxCallbackBytes = 8192;

constexpr std::string_view kLinkReceivedLine = "[deep-link] 收到 OAuth 回跳（payload 不记录）";
constexpr std::string_view kLoginDuplicateLine = "[single-instance] Windows 登录启动重复投递已拦截，保持后台驻留";
constexpr std::string_view kRestoringLine = "[single-instance] 第二实例尝试启动已拦截，唤起本实例主窗";
constexpr std::string_view kRestoreFailedLine = "[single-instance] 恢复主窗口失败: {}";

}  // namespace

bool is_auth_callback_url(std::string_view argument) {
  if (argument.size() < kCallbackPrefix.size() || argument.size() > kMaxCallbackBytes) return false;
  if (!argument.starts_with(kCallbackPrefix)) return false;
  // Only the part after the prefix is judged from here: an empty tail, "/", "?" and "/?a=1" pass,
  // while "x", "/x" and "?a=1#b" are refused.
  const std::string_view tail = argument.substr(kCallbackPrefix.size());
  if (tail.empty()) return true;
  if (tail.size() == 1) return tail == "/" || tail == "?";
  if (!tail.starts_with("?") && !tail.starts_with("/?")) return false;
  return tail.find('#') == std::string_view::npos;
}

void handle_second_instance(framework::App& app, const std::vector<std::string>& args, const std::string& cwd,
                            const RestoreMainWindow& restore) {
  (void)cwd;  // the second launch's folder means nothing here
  bool forwarded = false;
  for (const auto& arg : args) {
    if (!is_auth_callback_url(arg)) continue;
    forwarded = true;
    base::log_line(kLinkReceivedLine);
    // Only the main window: any local process can launch the program with a link, and the card
    // windows show outside content.
    (void)app.emit_to(main::kMainLabel, kAuthDeepLinkEvent, base::json::Value(arg));  // a lost event is no failure
  }
  // A forwarded link outweighs the autostart flag: a launch that carries both still brings the
  // window forward.
  if (!forwarded && std::find(args.begin(), args.end(), kAutostartFlag) != args.end()) {
    return base::log_line(kLoginDuplicateLine);
  }
  base::log_line(kRestoringLine);
  if (auto restored = restore(app); !restored) base::log_linef(fmt::runtime(kRestoreFailedLine), restored.error());
}

}  // namespace voxella::app
