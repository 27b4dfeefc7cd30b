#pragma once
// The WeChat sign-in view: WeChat's own QR-code page in a window of its own ("wechat-auth"),
// owned by main and laid over the slot the sign-in overlay keeps free for it. The address is
// checked before anything is shown, and the window is given the address as checked (written out
// again), so what was checked is what loads. The window has no page of the program and gets no
// secret, and it may load only WeChat's QR-connect page and the two callbacks. The window work
// runs on the main thread only.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "main/open_url.h"

namespace voxella::app {

inline constexpr std::string_view kWeChatAuthLabel = "wechat-auth";
inline constexpr std::string_view kWeChatAuthTitle = "微信登录";

// The slot, logical pixels from the top-left corner of main's client area.
struct AuthRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The authorisation address parsed, when it is WeChat's QR-connect page with the needed
// parameters and a callback on one of the maker's two sign-in addresses; else the first failing
// rule's text.
base::Result<main::OpenUrl> open_wechat_auth_webview(std::string_view text);

// Creates the view (or points the one view at the new address), places it and shows it.
base::Result<void> show_wechat_auth_webview(framework::App& app, const main::OpenUrl& url, const AuthRect& rect);
// Places the view over the slot again; false when there is no view.
base::Result<bool> reposition_wechat_auth_webview(framework::App& app, const AuthRect& rect);
// Asks the view to close; no view is success.
base::Result<void> close_wechat_auth_webview(framework::App& app);

// x × scale as a whole pixel offset: halves away from zero, NaN as 0, held to the 32-bit range.
std::int32_t physical_offset(double logical, double scale);

}  // namespace voxella::app
