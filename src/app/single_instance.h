#pragma once
// What a second launch of the program means to the running instance: sign-in callback links go
// to the main window's page, a duplicate login launch is swallowed, anything else brings the
// main window back.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"

namespace voxella::app {

// The event a callback link is forwarded as; its payload is the link exactly as received.
inline constexpr std::string_view kAuthDeepLinkEvent = "auth-deep-link";

// Brings the main window back (shown, un-minimised, focused); the error text when it cannot.
using RestoreMainWindow = std::function<base::Result<void>(framework::App&)>;

// The bare "voxella://auth-callback", or it followed by "/", "?" or "/?" and a query without a
// fragment; 8192 bytes at most. Bytes compared as they are: no case folding, no decoding.
bool is_auth_callback_url(std::string_view argument);

// The single-instance callback, on the main thread. Links are never logged.
void handle_second_instance(framework::App& app, const std::vector<std::string>& args, const std::string& cwd,
                            const RestoreMainWindow& restore);

}  // namespace voxella::app
