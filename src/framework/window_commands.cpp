/*
 * Registers the window commands a page can call on the application, and translates between their
 * JSON payloads and Window operations. A call looks up the calling window by the request's own
 * label, decodes and checks the payload where the command takes one, runs the operation and
 * answers through the Responder with a value or an error text. Commands come in three shapes:
 * plain operations, reads that cannot fail, and custom bodies for those that need arguments, the
 * App or an error path. Nothing is kept here between calls; the state lives in App and Window.
 */
#include "framework/window_commands.h"

#include <cmath>
#include <limits>

#include "framework/app.h"

namespace voxella::framework {
namespace {

namespace json = base::json;

constexpr std::string_view kNoWindowText = "window not found";
constexpr std::string_view kBadPositionText =
    "invalid position: expected {\"Logical\":{\"x\":…,\"y\":…}} or {\"Physical\":{\"x\":…,\"y\":…}}";
constexpr std::string_view kBadSizeText =
    "invalid size: expected {\"Logical\":{\"width\":…,\"height\":…}} or {\"Physical\":{\"width\":…,\"height\":…}}";
constexpr std::string_view kBadFlagText = "invalid value: expected true or false";
constexpr std::string_view kBadPointText = "invalid point: expected numbers x and y";
constexpr std::string_view kUnsupportedText = "unsupported on this platform";
constexpr std::string_view kLightTheme = "light";

// Turns an operation's result into the page's answer: success resolves with an empty value,
// failure rejects with the operation's own error text unchanged.
void answer(Responder& out, const base::Result<void>& done) {
  if (done) {
    out.resolve(json::Value());
  } else {
    out.reject(done.error());
  }
}

// The one member of a {"Logical": …} / {"Physical": …} value, with its variant name.
struct Tagged {
  bool logical = true;
  // Borrowed from the payload it was found in, so a Tagged must not outlive the request.
  const json::Value* body = nullptr;
};

// Reads payload["value"] as a one-member object. {"value":{"Logical":{"x":1,"y":2}}} gives logical
// = true with body at the inner object. A missing value, an empty object, both variants at once,
// an unknown tag or a body that is not an object all give none.
std::optional<Tagged> tagged(const json::Value& payload) {
  const auto* value = payload.find("value");
  if (!value || !value->is_object() || value->as_object().size() != 1) return std::nullopt;
  // The size check above has to come first: front() needs a member to exist.
  const auto& [tag, body] = value->as_object().front();
  if (!body.is_object()) return std::nullopt;
  if (tag == "Logical") return Tagged{true, &body};
  if (tag == "Physical") return Tagged{false, &body};
  return std::nullopt;
}

// Both named members, finite numbers; none when either is missing or not one.
std::optional<std::pair<double, double>> two_numbers(const json::Value& body, std::string_view a,
                                                     std::string_view b) {
  const auto* x = body.find(a);
  const auto* y = body.find(b);
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  const double vx = x->as_double();
  const double vy = y->as_double();
  // Infinity or NaN would slip through to the logical branches of the decoders, which do no range
  // check of their own.
  if (!std::isfinite(vx) || !std::isfinite(vy)) return std::nullopt;
  return std::pair{vx, vy};
}

// Guards the casts to integer types: converting a double outside the target's range is undefined
// behaviour, and a fraction would be dropped silently. 2.5 fails because floor gives 2; NaN fails
// every comparison.
bool whole_in(double v, double lo, double hi) { return v == std::floor(v) && v >= lo && v <= hi; }

// Logical positions may be fractional and pass as they are; physical ones must be whole and fit
// std::int32_t. So x = 10.5 is accepted under "Logical" and refused under "Physical", while x = -8
// is fine under both.
std::optional<Position> decode_position(const json::Value& payload) {
  auto t = tagged(payload);
  if (!t) return std::nullopt;
  auto xy = two_numbers(*t->body, "x", "y");
  if (!xy) return std::nullopt;
  if (t->logical) return LogicalPosition{xy->first, xy->second};
  // Both limits of a 32-bit integer are exact in a double, so the comparison in whole_in is exact
  // at the edges.
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (!whole_in(xy->first, lo, hi) || !whole_in(xy->second, lo, hi)) return std::nullopt;
  return PhysicalPosition{static_cast<std::int32_t>(xy->first), static_cast<std::int32_t>(xy->second)};
}

// Works like decode_position, but zero and negative sides are refused for both variants. A logical
// width of 0.5 passes; a physical one gets past the sign check and then fails whole_in, whose
// lower bound here is 1.
std::optional<Size> decode_size(const json::Value& payload) {
  auto t = tagged(payload);
  if (!t) return std::nullopt;
  auto wh = two_numbers(*t->body, "width", "height");
  if (!wh || wh->first <= 0 || wh->second <= 0) return std::nullopt;
  if (t->logical) return LogicalSize{wh->first, wh->second};
  constexpr double hi = std::numeric_limits<std::uint32_t>::max();
  if (!whole_in(wh->first, 1, hi) || !whole_in(wh->second, 1, hi)) return std::nullopt;
  return PhysicalSize{static_cast<std::uint32_t>(wh->first), static_cast<std::uint32_t>(wh->second)};
}

// Signed, since a window or monitor left of or above the desktop's origin has negative
// coordinates.
json::Value position_json(PhysicalPosition p) {
  return json::Object{{"x", json::Value(static_cast<std::int64_t>(p.x))},
                      {"y", json::Value(static_cast<std::int64_t>(p.y))}};
}

json::Value size_json(PhysicalSize s) {
  return json::Object{{"width", json::Value(static_cast<std::uint64_t>(s.width))},
                      {"height", json::Value(static_cast<std::uint64_t>(s.height))}};
}

// No monitor is a normal answer, not an error: the page gets an empty value. The member names are
// what page scripts read, so renaming one breaks them.
json::Value monitor_json(const std::optional<Monitor>& m) {
  if (!m) return json::Value();
  return json::Object{
      {"name", json::Value(m->name)},
      {"size", size_json(m->size)},
      {"position", position_json(m->position)},
      {"workArea", json::Object{{"position", position_json(m->work_position)}, {"size", size_json(m->work_size)}}},
      {"scaleFactor", json::Value(m->scale_factor)},
  };
}

using Body = std::function<void(App&, Window&, InvokeRequest&, Responder&)>;

// A command on the calling window; the label in the arguments is never read.
void on_own_window(App& app, std::string_view name, Body body) {
  // The name is built into an owned string, for example "plugin:window|show", so the caller's
  // string_view need not outlive this call.
  app.register_plugin_command(std::string("plugin:window|") + std::string(name),
                              [&app, body = std::move(body)](InvokeRequest& r, Responder out) {
                                // Looked up on each call, not at registration, because windows
                                // come and go while the commands stay registered. The label comes
                                // from the request itself, so a page cannot steer another window
                                // by naming it in its arguments.
                                auto window = app.get_window(r.window_label);
                                if (!window) return out.reject(std::string(kNoWindowText));
                                body(app, *window, r, out);
                              });
}

// A command that answers one value read off the calling window.
void query(App& app, std::string_view name, std::function<json::Value(Window&)> read) {
  // `read` has no way to report failure; a getter that returns a Result needs on_own_window
  // instead, as inner_position does.
  on_own_window(app, name, [read = std::move(read)](App&, Window& w, InvokeRequest&, Responder& out) {
    out.resolve(read(w));
  });
}

// A command that runs one operation on the calling window and answers nothing.
void action(App& app, std::string_view name, std::function<base::Result<void>(Window&)> run) {
  on_own_window(app, name, [run = std::move(run)](App&, Window& w, InvokeRequest&, Responder& out) {
    answer(out, run(w));
  });
}

}  // namespace

// The names given here are the interface pages call, so changing one breaks its callers. A new
// command without arguments fits action or query; one that reads the payload or needs the App goes
// through on_own_window.
void register_window_commands(App& app) {
  action(app, "show", [](Window& w) { return w.show(); });
  action(app, "hide", [](Window& w) { return w.hide(); });
  action(app, "set_focus", [](Window& w) { return w.set_focus(); });
  action(app, "minimize", [](Window& w) { return w.minimize(); });
  action(app, "unminimize", [](Window& w) { return w.unminimize(); });
  action(app, "maximize", [](Window& w) { return w.maximize(); });
  action(app, "unmaximize", [](Window& w) { return w.unmaximize(); });
  // Picks the direction from the window's state at the time of the call; both command names below
  // share this one behaviour.
  auto toggle = [](Window& w) { return w.is_maximized() ? w.unmaximize() : w.maximize(); };
  action(app, "toggle_maximize", toggle);
  action(app, "internal_toggle_maximize", toggle);
  // The system moves the window while the button is held; nothing is left for the framework.
  action(app, "start_dragging", [](Window&) { return base::Result<void>(base::Ok()); });

  on_own_window(app, "set_position", [](App&, Window& w, InvokeRequest& r, Responder& out) {
    // Decoding finishes before the window is touched, so a malformed payload leaves it where it
    // was.
    auto position = decode_position(r.payload);
    if (!position) return out.reject(std::string(kBadPositionText));
    answer(out, w.set_position(*position));
  });
  on_own_window(app, "set_size", [](App&, Window& w, InvokeRequest& r, Responder& out) {
    auto size = decode_size(r.payload);
    if (!size) return out.reject(std::string(kBadSizeText));
    answer(out, w.set_size(*size));
  });
  on_own_window(app, "set_ignore_cursor_events", [](App&, Window& w, InvokeRequest& r, Responder& out) {
    const auto* value = r.payload.find("value");
    // Only a JSON boolean counts; 1, "true" or a missing value is refused rather than read as a
    // flag.
    if (!value || !value->is_bool()) return out.reject(std::string(kBadFlagText));
    answer(out, w.set_ignore_cursor_events(value->as_bool()));
  });

  query(app, "title", [](Window& w) { return json::Value(w.title()); });
  query(app, "is_visible", [](Window& w) { return json::Value(w.is_visible()); });
  query(app, "is_focused", [](Window& w) { return json::Value(w.is_focused()); });
  query(app, "is_minimized", [](Window& w) { return json::Value(w.is_minimized()); });
  query(app, "is_maximized", [](Window& w) { return json::Value(w.is_maximized()); });
  query(app, "is_decorated", [](Window& w) { return json::Value(w.decorations()); });
  query(app, "is_resizable", [](Window& w) { return json::Value(w.resizable()); });
  query(app, "is_always_on_top", [](Window& w) { return json::Value(w.always_on_top()); });
  query(app, "is_minimizable", [](Window& w) { return json::Value(w.minimizable()); });
  query(app, "is_maximizable", [](Window& w) { return json::Value(w.maximizable()); });
  query(app, "is_closable", [](Window& w) { return json::Value(w.closable()); });
  // The stand-in has neither disabled nor full-screen windows.
  query(app, "is_enabled", [](Window&) { return json::Value(true); });
  query(app, "is_fullscreen", [](Window&) { return json::Value(false); });
  query(app, "theme", [](Window&) { return json::Value(kLightTheme); });
  query(app, "scale_factor", [](Window& w) { return json::Value(w.scale_factor()); });
  query(app, "inner_size", [](Window& w) { return size_json(w.inner_size()); });
  query(app, "outer_size", [](Window& w) { return size_json(w.outer_size()); });
  // Not a query, because inner_position can fail and its error text has to reach the page.
  on_own_window(app, "inner_position", [](App&, Window& w, InvokeRequest&, Responder& out) {
    auto at = w.inner_position();
    if (!at) return out.reject(at.error());
    out.resolve(position_json(*at));
  });
  query(app, "outer_position", [](Window& w) { return position_json(w.outer_position()); });
  query(app, "current_monitor", [](Window& w) { return monitor_json(w.current_monitor()); });

  // The monitor commands ask the App, not the window, yet still reject when the calling window no
  // longer exists, since on_own_window checks that first.
  on_own_window(app, "primary_monitor", [](App& a, Window&, InvokeRequest&, Responder& out) {
    out.resolve(monitor_json(a.primary_monitor()));
  });
  on_own_window(app, "available_monitors", [](App& a, Window&, InvokeRequest&, Responder& out) {
    json::Array all;
    for (const auto& m : a.monitors()) all.push_back(monitor_json(m));
    out.resolve(json::Value(std::move(all)));
  });
  on_own_window(app, "monitor_from_point", [](App& a, Window&, InvokeRequest& r, Responder& out) {
    // Here x and y sit directly in the payload, without the "value" and variant wrapper that
    // set_position expects.
    auto xy = two_numbers(r.payload, "x", "y");
    if (!xy) return out.reject(std::string(kBadPointText));
    // Floor, not truncation, keeps a fractional point on its own side of zero: -0.5 becomes -1,
    // where a bare cast would give 0 and could land on the neighbouring monitor.
    out.resolve(monitor_json(a.monitor_from_point(
        {static_cast<std::int32_t>(std::floor(xy->first)), static_cast<std::int32_t>(std::floor(xy->second))})));
  });
  on_own_window(app, "get_all_windows", [](App& a, Window&, InvokeRequest&, Responder& out) {
    json::Array labels;
    // Pages get labels only, in the order App::windows() lists them.
    for (const auto& w : a.windows()) labels.emplace_back(w->label());
    out.resolve(json::Value(std::move(labels)));
  });
  // Mobile scene names and the pointer position have no source in the stand-in.
  for (std::string_view name : {"activity_name", "scene_identifier", "cursor_position"}) {
    // Registered all the same, so that a page calling one gets a definite rejection with this
    // text.
    on_own_window(app, name, [](App&, Window&, InvokeRequest&, Responder& out) {
      out.reject(std::string(kUnsupportedText));
    });
  }
}

}  // namespace voxella::framework
