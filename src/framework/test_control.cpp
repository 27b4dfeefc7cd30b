#include "framework/test_control.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"
#include "desktop/delivery/text_injector.h"
#include "platform/sim/desktop.h"

namespace voxella::framework {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

constexpr std::uint64_t kMaxLargeAnswer = 256u << 20;
// The argument members that carry a secret in the credential and token commands.
constexpr std::string_view kSecretMembers[] = {"token", "secret", "value", "password"};
constexpr std::string_view kSecretCommandWords[] = {"credential", "token"};

bool carries_secret(std::string_view command) {
  for (auto word : kSecretCommandWords) {
    if (command.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The arguments as the recorder keeps them: a secret member's value replaced by the marker.
Value recorded_args(const InvokeRequest& request) {
  if (!carries_secret(request.command) || !request.payload.is_object()) return request.payload;
  Value args = request.payload;
  for (auto& [key, value] : args.as_object()) {
    for (auto secret : kSecretMembers) {
      if (key == secret) value = Value(std::string(kRedactedArgument));
    }
  }
  return args;
}
constexpr std::uint64_t kMaxVirtualKey = 0xFE;
constexpr std::size_t kMaxChordKeys = 4;
// Long presses are driven with key_down and key_up; a chord's hold only has to pass a threshold.
constexpr std::uint64_t kMaxChordHoldMs = 10000;
constexpr std::string_view kVirtualKeyText = "vk must be a virtual-key code from 1 to 254";

base::Result<std::string> text_arg(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || !v->is_string()) return base::Err(fmt::format("missing text `{}`", key));
  return v->as_string();
}

std::string text_or(const Value& body, std::string_view key, std::string fallback) {
  const Value* v = body.find(key);
  return v && v->is_string() ? v->as_string() : fallback;
}

base::Result<std::uint64_t> uint_arg(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || v->kind() != Value::Kind::UInt) return base::Err(fmt::format("missing whole number `{}`", key));
  return v->as_uint();
}

base::Result<std::shared_ptr<Window>> window_arg(App& app, const Value& body) {
  auto label = text_arg(body, "label");
  if (!label) return std::move(label).take_error();
  auto w = app.get_window(*label);
  if (!w) return base::Err(fmt::format("window `{}` not found", *label));
  return w;
}

Value window_json(const Window& w) {
  const auto pos = w.outer_position();
  const auto size = w.inner_size();
  return Value(Object{{"label", Value(w.label())},
                      {"url", Value(w.url().target)},
                      {"remote", Value(w.is_remote())},
                      {"title", Value(w.title())},
                      {"visible", Value(w.is_visible())},
                      {"focused", Value(w.is_focused())},
                      {"x", Value(static_cast<std::int64_t>(pos.x))},
                      {"y", Value(static_cast<std::int64_t>(pos.y))},
                      {"width", Value(static_cast<std::uint64_t>(size.width))},
                      {"height", Value(static_cast<std::uint64_t>(size.height))}});
}

base::Result<Value> done(base::Result<void> r) {
  if (!r) return std::move(r).take_error();
  return Value();
}

Value events_json(const EventRecorder& recorder) {
  base::json::Array out;
  for (const EventMessage& e : recorder.events()) {
    out.push_back(Value(Object{{"event", Value(e.name)},
                               {"payload", e.payload},
                               {"target", e.target ? Value(*e.target) : Value()}}));
  }
  return Value(std::move(out));
}

Value commands_json(const CommandRecorder& recorder) {
  base::json::Array out;
  for (const InvokedCommand& c : recorder.commands()) {
    out.push_back(Value(Object{{"command", Value(c.command)}, {"args", c.args}, {"window", Value(c.window)}}));
  }
  return Value(std::move(out));
}

// The simulated desktop as a user sees it: applications with one text field, and the clipboard.
base::Result<Value> desktop_op(platform::sim::SimDesktop& desktop, std::string_view op, const Value& body) {
  if (op == "clipboard") {
    auto text = desktop.clipboard_text();
    return Value(Object{{"text", text ? Value(*text) : Value()}});
  }
  if (op == "set_clipboard") {
    auto text = text_arg(body, "text");
    if (!text) return std::move(text).take_error();
    desktop.put_clipboard_text(*text);
    return Value();
  }
  if (op == "open_app") {
    auto exe = text_arg(body, "exe");
    if (!exe) return std::move(exe).take_error();
    const auto hwnd = desktop.open_app(*exe, text_or(body, "title", ""));
    return Value(Object{{"hwnd", Value(static_cast<std::uint64_t>(hwnd))}});
  }
  auto hwnd = uint_arg(body, "hwnd");
  if (!hwnd) return std::move(hwnd).take_error();
  if (op == "close_app") {
    desktop.close_window(*hwnd);
    return Value();
  }
  if (op == "field_text") return Value(Object{{"text", Value(desktop.field_text(*hwnd))}});
  base::json::Array sent;
  for (auto& s : desktop.submissions(*hwnd)) sent.push_back(Value(std::move(s)));
  return Value(Object{{"submissions", Value(std::move(sent))}});
}

base::Result<std::uint8_t> virtual_key(const Value* v) {
  if (!v || v->kind() != Value::Kind::UInt || v->as_uint() == 0 || v->as_uint() > kMaxVirtualKey)
    return base::Err(std::string(kVirtualKeyText));
  return static_cast<std::uint8_t>(v->as_uint());
}

// Presses `keys` in order, holds them `hold_ms` on the project clock, then releases them in
// reverse; answers once all are up. The control endpoint waits meanwhile, so the hold is bounded.
base::Result<Value> chord_op(platform::sim::SimDesktop& desktop, const Value& body) {
  const Value* keys = body.find("keys");
  if (!keys || !keys->is_array() || keys->as_array().empty() || keys->as_array().size() > kMaxChordKeys)
    return base::Err(fmt::format("keys must list 1 to {} virtual-key codes", kMaxChordKeys));
  std::vector<std::uint8_t> vks;
  for (const Value& key : keys->as_array()) {
    auto vk = virtual_key(&key);
    if (!vk) return std::move(vk).take_error();
    vks.push_back(*vk);
  }
  std::uint64_t hold_ms = 0;
  if (const Value* hold = body.find("hold_ms")) {
    if (hold->kind() != Value::Kind::UInt || hold->as_uint() > kMaxChordHoldMs)
      return base::Err(fmt::format("hold_ms must be a whole number of at most {}", kMaxChordHoldMs));
    hold_ms = hold->as_uint();
  }
  for (const std::uint8_t vk : vks) desktop.press(vk);
  if (hold_ms > 0) desktop::pause_on_project_clock(std::chrono::milliseconds{hold_ms});
  for (auto it = vks.rbegin(); it != vks.rend(); ++it) desktop.release(*it);
  return Value();
}

// {"cancel": true}, {"paths": [...]} or {"non_file": "..."}: the next dialog's answer.
base::Result<Value> dialog_answer_op(Dialogs& dialogs, const Value& body) {
  if (const Value* cancel = body.find("cancel"); cancel && cancel->is_bool() && cancel->as_bool()) {
    dialogs.script(DialogAnswer::cancel());
    return Value();
  }
  if (const Value* other = body.find("non_file"); other && other->is_string()) {
    dialogs.script(DialogAnswer::chose({DialogEntry{other->as_string(), false}}));
    return Value();
  }
  const Value* paths = body.find("paths");
  if (!paths || !paths->is_array()) return base::Err("dialog_answer needs `cancel`, `paths` or `non_file`");
  std::vector<DialogEntry> entries;
  for (const Value& path : paths->as_array()) {
    if (!path.is_string()) return base::Err("paths must be texts");
    entries.push_back(DialogEntry{path.as_string(), true});
  }
  dialogs.script(DialogAnswer::chose(std::move(entries)));
  return Value();
}

Value dialogs_shown_json(const Dialogs& dialogs) {
  Array out;
  for (const DialogShown& shown : dialogs.shown()) {
    Array filters;
    for (const DialogFilter& filter : shown.filters) {
      Array extensions;
      for (const std::string& ext : filter.extensions) extensions.push_back(Value(ext));
      filters.push_back(Value(Object{{"name", Value(filter.name)}, {"extensions", Value(std::move(extensions))}}));
    }
    out.push_back(Value(Object{{"kind", Value(shown.save ? "save" : "open")},
                               {"proposed_name", Value(shown.proposed_name)},
                               {"multiple", Value(shown.multiple)},
                               {"filters", Value(std::move(filters))}}));
  }
  return Value(Object{{"dialogs", Value(std::move(out))}});
}

Value shell_calls_json(const platform::sim::SimShell& shell) {
  Array out;
  for (const auto& call : shell.calls()) {
    out.push_back(Value(Object{{"op", Value(platform::sim::shell_op_name(call.op))},
                               {"target", Value(base::utf8::from_utf16(call.target))}}));
  }
  return Value(Object{{"calls", Value(std::move(out))}});
}

}  // namespace

void EventRecorder::deliver(const EventMessage& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<EventMessage> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CommandRecorder::record(const InvokeRequest& request) {
  InvokedCommand kept{request.command, recorded_args(request), request.window_label};
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(kept));
}

std::vector<InvokedCommand> CommandRecorder::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool test_control_requested() {
  const char* v = std::getenv(kTestControlSwitch.data());
  return test_control_value_on(v != nullptr ? std::optional<std::string_view>(v) : std::nullopt);
}

bool test_control_value_on(std::optional<std::string_view> value) { return value == "1"; }

std::shared_ptr<TestControlState> install_test_control(App& app, PageHost& host, platform::sim::SimDesktop* desktop) {
  auto state = std::make_shared<TestControlState>();
  app.add_event_sink(state->events);
  app.observe_invokes([commands = state->commands](const InvokeRequest& r) { commands->record(r); });
  app.add_invoke_handler([state](InvokeRequest& r, Responder& out) {
    if (r.command == "__test_echo") {
      out.resolve(r.payload);
      return true;
    }
    if (r.command == "__test_count") {
      out.resolve(Value(++state->counted_calls));
      return true;
    }
    if (r.command == "__test_large") {
      auto bytes = uint_arg(r.payload, "bytes");
      if (!bytes) {
        out.reject(bytes.error());
      } else if (*bytes > kMaxLargeAnswer) {
        out.reject("too large");
      } else {
        out.resolve(Value(std::string(*bytes, 'x')));
      }
      return true;
    }
    return false;
  });

  host.set_control_handler([&app, &host, state, desktop](std::string_view op,
                                                         const Value& body) -> base::Result<Value> {
    if (op == "create_window") {
      WindowOptions o;
      auto label = text_arg(body, "label");
      if (!label) return std::move(label).take_error();
      o.label = *label;
      if (auto url = text_or(body, "url", ""); !url.empty()) {
        o.url = WindowUrl::external(url);
      } else {
        o.url = WindowUrl::app(text_or(body, "page", "index.html"));
      }
      o.title = text_or(body, "title", "");
      if (const Value* v = body.find("visible"); v && v->is_bool()) o.visible = v->as_bool();
      if (const Value* v = body.find("width"); v && v->is_number()) o.inner_size.width = v->as_double();
      if (const Value* v = body.find("height"); v && v->is_number()) o.inner_size.height = v->as_double();
      auto w = app.create_window(std::move(o));
      if (!w) return std::move(w).take_error();
      return window_json(**w);
    }
    if (op == "show_window" || op == "hide_window" || op == "close_window" || op == "window") {
      auto w = window_arg(app, body);
      if (!w) return std::move(w).take_error();
      if (op == "show_window") return done((*w)->show());
      if (op == "hide_window") return done((*w)->hide());
      if (op == "close_window") return done((*w)->close());
      return window_json(**w);
    }
    if (op == "launch_url") {
      auto label = text_arg(body, "label");
      if (!label) return std::move(label).take_error();
      auto url = host.launch_url(*label);
      if (!url) return std::move(url).take_error();
      return Value(Object{{"url", Value(*url)}});
    }
    if (op == "emit") {
      auto event = text_arg(body, "event");
      if (!event) return std::move(event).take_error();
      Value payload = body.find("payload") ? *body.find("payload") : Value();
      if (auto target = text_or(body, "target", ""); !target.empty())
        return done(app.emit_to(target, *event, std::move(payload)));
      return done(app.emit(*event, std::move(payload)));
    }
    if (op == "tray_click" || op == "menu_pick") {
      auto tray = app.tray_by_id(text_or(body, "id", "main"));
      if (!tray) return base::Err("tray icon not found");
      if (op == "menu_pick") {
        auto item = text_arg(body, "item");
        if (!item) return std::move(item).take_error();
        return done(tray->pick_menu_item(*item));
      }
      const auto button = text_or(body, "button", "left");
      if (button != "left" && button != "right" && button != "middle")
        return base::Err("button must be left, right or middle");
      tray->click(button == "left" ? MouseButton::Left : button == "right" ? MouseButton::Right : MouseButton::Middle);
      return Value();
    }
    if (op == "focus_elsewhere") {
      app.focus_elsewhere();
      return Value();
    }
    if (op == "drop_files") {
      auto w = window_arg(app, body);
      if (!w) return std::move(w).take_error();
      DragDrop drop;
      if (const Value* paths = body.find("paths"); paths && paths->is_array()) {
        for (const auto& p : paths->as_array()) {
          if (!p.is_string()) return base::Err("paths must be texts");
          drop.paths.push_back(p.as_string());
        }
      }
      return done((*w)->drop_files(std::move(drop)));
    }
    if (op == "calls") return Value(Object{{"count", Value(state->counted_calls.load())}});
    if (op == "events") return events_json(*state->events);
    if (op == "commands") return commands_json(*state->commands);
    if (op == "load_wav") {
      auto path = text_arg(body, "path");
      if (!path) return std::move(path).take_error();
      WavLoader load;
      {
        std::lock_guard lock(state->mutex);
        load = state->load_wav;
      }
      if (!load) return base::Err("the test microphone is not ready yet");
      return done(load(*path));
    }
    if (op == "dialog_answer") return dialog_answer_op(*state->dialogs, body);
    if (op == "dialogs_shown") return dialogs_shown_json(*state->dialogs);
    if (op == "shell_calls") {
      if (!desktop) return base::Err("no simulated desktop");
      return shell_calls_json(desktop->shell());
    }
    if (op == "open_app" || op == "close_app" || op == "field_text" || op == "submissions" || op == "clipboard" ||
        op == "set_clipboard") {
      if (!desktop) return base::Err("no simulated desktop");
      return desktop_op(*desktop, op, body);
    }
    if (op == "key" || op == "key_down" || op == "key_up" || op == "chord" || op == "type_text") {
      if (!desktop) return base::Err("no simulated desktop");
      if (op == "type_text") {
        auto text = text_arg(body, "text");
        if (!text) return std::move(text).take_error();
        desktop->type_text(*text);
        return Value();
      }
      if (op == "chord") return chord_op(*desktop, body);
      auto vk = virtual_key(body.find("vk"));
      if (!vk) return std::move(vk).take_error();
      if (op == "key_down") {
        desktop->press(*vk);
      } else if (op == "key_up") {
        desktop->release(*vk);
      } else {
        desktop->tap(*vk);
      }
      return Value();
    }
    return base::Err(fmt::format("unknown control operation `{}`", op));
  }, state->secret);
  return state;
}

}  // namespace voxella::framework
