/*
 * Checks a sign-in address, then keeps one frameless window over a slot in main.
 * open_wechat_auth_webview does the checking and touches no window; show_wechat_auth_webview does
 * not check again, so it must be given a result of that check. Showing tests the slot, reuses or
 * creates the view, places it through reposition_wechat_auth_webview and only then makes it
 * visible. No state is kept here: each call looks the view up by its label, and repositioning or
 * closing without a view is not an error.
 */
#include "app/wechat_auth_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "main/capability_table.h"
#include "main/site_hosts.h"

namespace voxella::app {
namespace {

constexpr std::string_view kHttps = "https";
constexpr std::string_view kQrConnectPath = "/connect/qrconnect";
constexpr std::string_view kSiteCallbackPath = "/api/auth/wechat/callback";
constexpr std::string_view kSignInCallbackPath = "/auth/wechat/callback";
constexpr std::string_view kResponseType = "code";
constexpr std::string_view kScope = "snsapi_login";
// One logical pixel of tolerance: the page measures its slot in fractional CSS pixels.
constexpr double kFitTolerance = 1.0;

// Validation, in the order the rules run.
constexpr std::string_view kAddressMalformed = "微信授权地址格式无效";
constexpr std::string_view kAddressNotAllowed = "微信授权地址不在允许范围内";
constexpr std::string_view kParametersMissing = "微信授权地址缺少必要参数";
constexpr std::string_view kCallbackMissing = "微信授权地址缺少回调地址";
constexpr std::string_view kCallbackMalformed = "微信回调地址格式无效";
constexpr std::string_view kCallbackNotAllowed = "微信回调地址不在允许范围内";

// Window work.
constexpr std::string_view kAuthMainNotFound = "主窗口未找到";
constexpr std::string_view kOutsideMain = "微信授权区域超出主窗口";
constexpr std::string_view kNavigateFailed = "刷新微信授权页失败: {}";
constexpr std::string_view kOwnerFailed = "关联微信授权页与主窗口失败: {}";
constexpr std::string_view kCreateFailed = "创建微信授权页失败: {}";
constexpr std::string_view kMainPositionFailed = "读取主窗口位置失败: {}";
constexpr std::string_view kSizeFailed = "设置微信授权页尺寸失败: {}";
constexpr std::string_view kPlaceFailed = "定位微信授权页失败: {}";
constexpr std::string_view kAuthShowFailed = "显示微信授权页失败: {}";
constexpr std::string_view kCloseFailed = "关闭微信授权页失败: {}";

// Chosen over the template when there are no arguments, so a fixed text is never read as a format
// pattern.
base::Error text(std::string_view fixed) { return base::Err(std::string(fixed)); }

template <class... A>
base::Error text(std::string_view pattern, const A&... args) {
  return base::Err(fmt::format(fmt::runtime(pattern), args...));
}

// A user name is read as a parse error by the strict reader; it is a refused address all the same.
enum class ParseFailure { Malformed, UserInfo };
// `why` is written only on failure, so it means something only when the result is an error.
base::Result<main::OpenUrl> parse(std::string_view text, ParseFailure& why) {
  auto url = main::parse_open_url(text);
  if (!url) why = url.error() == main::kUserInfoRefusedText ? ParseFailure::UserInfo : ParseFailure::Malformed;
  return url;
}

// A port reported by the parser is refused whatever its number, since the callers compare only
// host and path afterwards.
bool plain_https(const main::OpenUrl& url) { return url.scheme == kHttps && url.has_authority && !url.port; }

// Host and path must match as a pair: one site's path on the other site's host is refused. So is a
// query or fragment, even an empty one that the parser reports as present.
bool allowed_callback(const main::OpenUrl& url) {
  if (!plain_https(url) || url.query || url.fragment) return false;
  return (url.host == main::kMakerSiteHost && url.path == kSiteCallbackPath) ||
         (url.host == main::kMakerSignInHost && url.path == kSignInCallbackPath);
}

// A parameter that is absent and one that is present but empty count the same.
bool has_value(const std::optional<std::string>& v) { return v && !v->empty(); }

// Main, with its scale and client size in physical pixels; the slot must lie inside that.
base::Result<std::shared_ptr<framework::Window>> fitting_main(framework::App& app, const AuthRect& rect,
                                                              double& scale) {
  auto main_window = app.get_window(main::kMainLabel);
  if (!main_window) return text(kAuthMainNotFound);
  scale = main_window->scale_factor();
  const framework::PhysicalSize client = main_window->inner_size();
  // The client size is divided by the scale to compare in logical pixels. A client 1200 pixels
  // wide at scale 1.5 is 800 logical, so a slot ending at 800.8 passes and one ending at 802 is
  // refused.
  if (rect.x + rect.width > client.width / scale + kFitTolerance ||
      rect.y + rect.height > client.height / scale + kFitTolerance) {
    return text(kOutsideMain);
  }
  return main_window;
}

// Takes the sum in 64 bits, because two 32-bit values added can leave the 32-bit range before they
// are clamped.
std::int32_t saturated(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

framework::WindowOptions view_options(const main::OpenUrl& url, const AuthRect& rect) {
  framework::WindowOptions o;
  o.label = std::string(kWeChatAuthLabel);
  o.url = framework::WindowUrl::external(main::to_string(url));
  o.title = std::string(kWeChatAuthTitle);
  o.inner_size = {rect.width, rect.height};
  o.decorations = false;
  o.skip_taskbar = true;
  o.shadow = false;
  o.resizable = false;
  o.visible = false;  // shown only once it lies over the slot
  // The owner is named by label, so main must exist when the window is created;
  // show_wechat_auth_webview has looked it up by then.
  o.owner = std::string(main::kMainLabel);
  // WeChat's page may go on to its callbacks and nowhere else: the frameless view looks like
  // the program, so any other site in it could pass itself off as the program.
  o.allowed_pages = {{std::string(main::kWeChatOpenHost), std::string(kQrConnectPath)},
                     {std::string(main::kMakerSiteHost), std::string(kSiteCallbackPath)},
                     {std::string(main::kMakerSignInHost), std::string(kSignInCallbackPath)}};
  return o;
}

}  // namespace

base::Result<main::OpenUrl> open_wechat_auth_webview(std::string_view address) {
  // Shared by both parses below. Each reads it only after its own failure, which has just set it.
  ParseFailure why = ParseFailure::Malformed;
  auto url = parse(address, why);
  if (!url) return text(why == ParseFailure::UserInfo ? kAddressNotAllowed : kAddressMalformed);
  // The host and path are compared whole, so a longer path or a subdomain does not match.
  if (!plain_https(*url) || url->host != main::kWeChatOpenHost || url->path != kQrConnectPath) {
    return text(kAddressNotAllowed);
  }
  // A view into `url`, which stays alive and unchanged until the checks are done. No query reads
  // as an empty one, which then fails as missing parameters.
  const std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
  if (!has_value(main::form_value(query, "appid")) || !has_value(main::form_value(query, "state")) ||
      main::form_value(query, "response_type") != kResponseType || main::form_value(query, "scope") != kScope) {
    return text(kParametersMissing);
  }
  const std::optional<std::string> redirect = main::form_value(query, "redirect_uri");
  if (!redirect) return text(kCallbackMissing);
  // The callback is an address inside an address, so it goes through the same strict reader and
  // gets its own texts.
  auto callback = parse(*redirect, why);
  if (!callback) return text(why == ParseFailure::UserInfo ? kCallbackNotAllowed : kCallbackMalformed);
  if (!allowed_callback(*callback)) return text(kCallbackNotAllowed);
  return url;
}

std::int32_t physical_offset(double logical, double scale) {
  const double scaled = logical * scale;
  // Must come before the clamp: NaN passes through it, and converting NaN to an integer is
  // undefined.
  if (std::isnan(scaled)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // Clamping before the cast keeps the conversion defined for huge values. For example, 10.5 at
  // scale 1.5 is 15.75 and gives 16.
  return static_cast<std::int32_t>(std::clamp(std::round(scaled), lo, hi));
}

base::Result<void> show_wechat_auth_webview(framework::App& app, const main::OpenUrl& url, const AuthRect& rect) {
  double scale = 1.0;
  // Tested before the view is touched, so a slot that does not fit neither navigates an open view
  // nor creates a new one.
  auto main_window = fitting_main(app, rect, scale);
  if (!main_window) return std::move(main_window).take_error();
  std::shared_ptr<framework::Window> view = app.get_window(kWeChatAuthLabel);
  if (view) {
    if (auto moved = view->navigate(main::to_string(url)); !moved) return text(kNavigateFailed, moved.error());
  } else {
    // An owned window is created on its owner's native window.
    if (auto owner = (*main_window)->native_handle(); !owner) return text(kOwnerFailed, owner.error());
    auto created = app.create_window(view_options(url, rect));
    if (!created) return text(kCreateFailed, created.error());
    view = std::move(*created);
  }
  // Placing comes before showing, so a new view never appears away from its slot. If placing
  // fails, a new view stays hidden and is found by its label on the next call.
  if (auto placed = reposition_wechat_auth_webview(app, rect); !placed) return std::move(placed).take_error();
  if (auto shown = view->show(); !shown) return text(kAuthShowFailed, shown.error());
  (void)view->set_focus();  // the page still shows without the keyboard focus
  return base::Ok();
}

base::Result<bool> reposition_wechat_auth_webview(framework::App& app, const AuthRect& rect) {
  auto view = app.get_window(kWeChatAuthLabel);
  // Looked up before main, so with no view the answer is false even when main is gone or the slot
  // would not fit.
  if (!view) return false;
  double scale = 1.0;
  auto main_window = fitting_main(app, rect, scale);
  if (!main_window) return std::move(main_window).take_error();
  auto origin = (*main_window)->inner_position();
  if (!origin) return text(kMainPositionFailed, origin.error());
  // The size is passed in logical pixels, while the position below is worked out in physical ones.
  if (auto sized = view->set_size(framework::LogicalSize{rect.width, rect.height}); !sized) {
    return text(kSizeFailed, sized.error());
  }
  // Main's client origin plus the scaled slot offset: an origin of 100 and a slot x of 40 at scale
  // 1.25 give 100 + 50 = 150.
  const framework::PhysicalPosition at{saturated(std::int64_t{origin->x} + physical_offset(rect.x, scale)),
                                       saturated(std::int64_t{origin->y} + physical_offset(rect.y, scale))};
  if (auto moved = view->set_position(at); !moved) return text(kPlaceFailed, moved.error());
  return true;
}

base::Result<void> close_wechat_auth_webview(framework::App& app) {
  auto view = app.get_window(kWeChatAuthLabel);
  if (!view) return base::Ok();
  if (auto closed = view->close(); !closed) return text(kCloseFailed, closed.error());
  return base::Ok();
}

}  // namespace voxella::app
