#include "app/commands/wechat_auth_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime/oneshot.h"

namespace voxella::app::commands {
namespace {

constexpr double kMinWidth = 320;
constexpr double kMaxWidth = 560;
constexpr double kMinHeight = 300;
constexpr double kMaxHeight = 560;

constexpr std::string_view kRectInvalid = "微信授权区域尺寸无效";
constexpr std::string_view kOpenNotScheduled = "调度微信授权页创建失败: {}";
constexpr std::string_view kOpenTimedOut = "打开微信授权页超时";
constexpr std::string_view kOpenChannelClosed = "微信授权页创建结果通道提前关闭";
constexpr std::string_view kPositionNotScheduled = "调度微信授权页定位失败: {}";
constexpr std::string_view kPositionTimedOut = "定位微信授权页超时";
constexpr std::string_view kPositionChannelClosed = "微信授权页定位结果通道提前关闭";

// One open's claim on its job: the job runs only if it claims the open before the waiting call
// gives up, and the call gives up only while the job has not started.
enum class OpenTicket : std::uint8_t { Waiting, Running, GivenUp };

AuthRect rect_of(const Call& call) {
  return AuthRect{call.real("x"), call.real("y"), call.real("width"), call.real("height")};
}

// The main-thread job's answer travels back through a one-shot; the job is copied into the
// framework's queue, so the sending half is shared. Dropping an unrun job closes the channel.
template <class T>
using SharedSender = std::shared_ptr<std::optional<base::OneShotSender<base::Result<T>>>>;

template <class T>
void reply(const SharedSender<T>& sender, base::Result<T> result) {
  if (!sender->has_value()) return;
  auto one = std::move(**sender);
  sender->reset();
  (void)std::move(one).send(std::move(result));  // the call may have stopped listening
}

}  // namespace

bool accepted_auth_rect(const AuthRect& r) {
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height)) {
    return false;
  }
  return r.x >= 0 && r.y >= 0 && r.width >= kMinWidth && r.width <= kMaxWidth && r.height >= kMinHeight &&
         r.height <= kMaxHeight;
}

boost::asio::awaitable<Answer> open_wechat_auth_window(Call& call) {
  auto url = open_wechat_auth_webview(call.text("url"));
  if (!url) co_return std::move(url).take_error();
  const AuthRect rect = rect_of(call);
  if (!accepted_auth_rect(rect)) co_return base::Err(std::string(kRectInvalid));

  auto channel = base::make_oneshot<base::Result<void>>();
  auto& rx = channel.second;
  auto sender = std::make_shared<std::optional<base::OneShotSender<base::Result<void>>>>(std::move(channel.first));
  auto ticket = std::make_shared<std::atomic<OpenTicket>>(OpenTicket::Waiting);
  // The job holds the only sending half: a job dropped unrun closes the channel.
  auto scheduled =
      call.app.run_on_main_thread([&app = call.app, url = std::move(*url), rect, sender = std::move(sender), ticket] {
        OpenTicket waiting = OpenTicket::Waiting;
        if (!ticket->compare_exchange_strong(waiting, OpenTicket::Running)) return;
        reply(sender, show_wechat_auth_webview(app, url, rect));
      });
  if (!scheduled) co_return base::Err(fmt::format(fmt::runtime(kOpenNotScheduled), scheduled.error()));

  std::optional<base::Result<base::Result<void>>> got = co_await rx.recv_within(kWeChatAuthWait);
  if (!got) {
    OpenTicket waiting = OpenTicket::Waiting;
    if (ticket->compare_exchange_strong(waiting, OpenTicket::GivenUp)) co_return base::Err(std::string(kOpenTimedOut));
    // The job started just as the time ran out: its window work is under way and its answer is
    // the true one.
    got = co_await rx.recv();
  }
  if (!*got) co_return base::Err(std::string(kOpenChannelClosed));
  if (!**got) co_return std::move(**got).take_error();
  co_return json_bool(true);
}

boost::asio::awaitable<Answer> position_wechat_auth_window(Call& call) {
  const AuthRect rect = rect_of(call);
  if (!accepted_auth_rect(rect)) co_return base::Err(std::string(kRectInvalid));

  auto channel = base::make_oneshot<base::Result<bool>>();
  auto& rx = channel.second;
  auto sender = std::make_shared<std::optional<base::OneShotSender<base::Result<bool>>>>(std::move(channel.first));
  auto scheduled = call.app.run_on_main_thread([&app = call.app, rect, sender = std::move(sender)] {
    reply(sender, reposition_wechat_auth_webview(app, rect));
  });
  if (!scheduled) co_return base::Err(fmt::format(fmt::runtime(kPositionNotScheduled), scheduled.error()));

  std::optional<base::Result<base::Result<bool>>> got = co_await rx.recv_within(kWeChatAuthWait);
  if (!got) co_return base::Err(std::string(kPositionTimedOut));
  if (!*got) co_return base::Err(std::string(kPositionChannelClosed));
  if (!**got) co_return std::move(**got).take_error();
  co_return json_bool(***got);
}

Answer close_wechat_auth_window(Call& call) {
  if (auto closed = close_wechat_auth_webview(call.app); !closed) return std::move(closed).take_error();
  return std::string(kNullAnswer);
}

}  // namespace voxella::app::commands
