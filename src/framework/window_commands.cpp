#include "framework/window_commands.h"

#include "framework/app.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kNoWindowText = "window not found";
constexpr std::string_view kBadPositionText = "invalid position: expected {\"Logical\":{\"x\":…,\"y\":…}}";

void answer(Responder& out, const base::Result<void>& done) {
  if (done) {
    out.resolve(base::json::Value());
  } else {
    out.reject(done.error());
  }
}

std::optional<LogicalPosition> logical_position(const base::json::Value& payload) {
  const auto* value = payload.find("value");
  const auto* logical = value ? value->find("Logical") : nullptr;
  const auto* x = logical ? logical->find("x") : nullptr;
  const auto* y = logical ? logical->find("y") : nullptr;
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  return LogicalPosition{x->as_double(), y->as_double()};
}

}  // namespace

void register_window_commands(App& app) {
  auto own = [&app](InvokeRequest& r, Responder& out) -> std::shared_ptr<Window> {
    auto window = app.get_window(r.window_label);
    if (!window) out.reject(std::string(kNoWindowText));
    return window;
  };
  app.register_plugin_command("plugin:window|show", [own](InvokeRequest& r, Responder out) {
    if (auto w = own(r, out)) answer(out, w->show());
  });
  app.register_plugin_command("plugin:window|hide", [own](InvokeRequest& r, Responder out) {
    if (auto w = own(r, out)) answer(out, w->hide());
  });
  app.register_plugin_command("plugin:window|set_position", [own](InvokeRequest& r, Responder out) {
    auto w = own(r, out);
    if (!w) return;
    auto position = logical_position(r.payload);
    if (!position) return out.reject(std::string(kBadPositionText));
    answer(out, w->set_position(*position));
  });
}

}  // namespace voxella::framework
