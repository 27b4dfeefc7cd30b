/*
 * Turns two page commands into calls on the App, which the handlers capture by reference and which
 * must therefore outlive them.
 */
#include "framework/process_plugin.h"

#include <cmath>
#include <limits>

namespace voxella::framework {
namespace {

constexpr std::string_view kBadCodeText = "invalid args `code` for command `exit`: expected an i32";

}  // namespace

void register_process_plugin(App& app) {
  app.register_plugin_command("plugin:process|exit", [&app](InvokeRequest& r, Responder out) {
    int code = 0;
    if (const auto* given = r.payload.find("code"); given && !given->is_null()) {
      const double value = given->is_number() ? given->as_double() : std::nan("");
      // A non-number has become NaN, which equals nothing, so this one test refuses it along with
      // 1.5 and 2147483648, while -1 passes. It must precede the cast, which is undefined for a
      // double outside int's range.
      if (!(value == std::trunc(value) && value >= std::numeric_limits<int>::min() &&
            value <= std::numeric_limits<int>::max())) {
        return out.reject(std::string(kBadCodeText));
      }
      code = static_cast<int>(value);
    }
    out.resolve(base::json::Value());
    app.exit(code);
  });
  app.register_plugin_command("plugin:process|restart", [&app](InvokeRequest&, Responder out) {
    out.resolve(base::json::Value());
    app.restart();
  });
}

}  // namespace voxella::framework
