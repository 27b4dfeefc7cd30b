/*
 * Lets a test drive and observe the running application: an operation name and a JSON body come in
 * through the page host's control handler, and a JSON value or an error goes back.
 * install_test_control does the wiring: an event sink and an invoke observer fill the recorders,
 * an override answers stubbed commands, and an invoke handler serves a few commands of its own.
 * The helpers before it check arguments and build answers. Stubs, state readers and the microphone
 * loader are shared through TestControlState under its mutex, while the recorders have their own
 * locks. The simulated desktop may be absent, and operations that need it then return an error.
 */
#include "framework/test_control.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "desktop/delivery/text_injector.h"
#include "framework/desktop_mirror.h"
#include "framework/dialogs.h"
#include "platform/sim/desktop.h"

namespace voxella::framework {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// 256 * 2^20 = 268435456 bytes. The shift is done in 32-bit unsigned arithmetic, where 4096u would
// already wrap to 0.
constexpr std::uint64_t kMaxLargeAnswer = 256u << 20;
// The argument members that carry a secret in the credential, sign-in value and token commands.
constexpr std::string_view kSecretMembers[] = {"token", "secret", "value", "password"};
constexpr std::string_view kSecretCommandWords[] = {"credential", "auth_value", "token"};

// The words match anywhere in the command's name, so a name such as `save_credential_entry` counts
// as well as `credential` alone.
bool carries_secret(std::string_view command) {
  for (auto word : kSecretCommandWords) {
    if (command.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The text of the arguments as the recorder keeps them: a secret member's value replaced by the
// marker.
std::string recorded_args(const InvokeRequest& request) {
  // Other commands, and payloads that are not objects, keep the text they arrived with; the
  // payload is written out only when there is no such text.
  if (!carries_secret(request.command) || !request.payload.is_object()) {
    return request.args_text.empty() ? base::json::write(request.payload) : request.args_text;
  }
  // The marker goes into a copy, because the request itself must keep its real value for whoever
  // handles it. The result is then written from this copy and not taken from args_text, which
  // still holds the secret.
  Value args = request.payload;
  for (auto& [key, value] : args.as_object()) {
    for (auto secret : kSecretMembers) {
      if (key == secret) value = Value(std::string(kRedactedArgument));
    }
  }
  return base::json::write(args);
}
constexpr std::uint64_t kMaxVirtualKey = 0xFE;
constexpr std::size_t kMaxChordKeys = 4;
// Long presses are driven with key_down and key_up; a chord's hold only has to pass a threshold.
constexpr std::uint64_t kMaxChordHoldMs = 10000;
// A stub's answer waits at most this long, so a test's control call stays bounded.
constexpr std::uint64_t kMaxStubDelayMs = 60000;
constexpr std::string_view kVirtualKeyText = "vk must be a virtual-key code from 1 to 254";

// For members an operation cannot do without: an absent member and one of another type give the
// same error.
base::Result<std::string> text_arg(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || !v->is_string()) return base::Err(fmt::format("missing text `{}`", key));
  return v->as_string();
}

// The lenient counterpart of text_arg: a member of the wrong type counts as absent, so a `title`
// of 5 gives the fallback and no error.
std::string text_or(const Value& body, std::string_view key, std::string fallback) {
  const Value* v = body.find(key);
  return v && v->is_string() ? v->as_string() : fallback;
}

// Tests the kind and not just for a number, so -1 and 1.5 are refused and as_uint is reached only
// for a value that holds an unsigned whole number.
base::Result<std::uint64_t> uint_arg(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || v->kind() != Value::Kind::UInt) return base::Err(fmt::format("missing whole number `{}`", key));
  return v->as_uint();
}

// Four whole numbers [left, top, right, bottom].
base::Result<platform::os::Rect> rect_arg(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  auto bad = [&] { return base::Err(fmt::format("`{}` must be four whole numbers", key)); };
  if (!v || !v->is_array() || v->as_array().size() != 4) return bad();
  std::int32_t n[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const Value& e = v->as_array()[i];
    if (e.kind() != Value::Kind::Int && e.kind() != Value::Kind::UInt) return bad();
    // A double holds each 32-bit integer exactly, so the range test and the cast lose nothing.
    // 2147483647 passes and 2147483648 is refused before the cast could go out of range.
    const double d = e.as_double();
    if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max()) return bad();
    n[i] = static_cast<std::int32_t>(d);
  }
  return platform::os::Rect{n[0], n[1], n[2], n[3]};
}

// A whole number that fits a signed 32-bit pixel coordinate.
base::Result<std::int32_t> coordinate_arg(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  // The kind is tested first, so as_double is asked only of a number. Negative values are allowed,
  // since a monitor may lie left of or above the primary one: -1920 passes.
  if (!v || (v->kind() != Value::Kind::Int && v->kind() != Value::Kind::UInt) ||
      v->as_double() < std::numeric_limits<std::int32_t>::min() ||
      v->as_double() > std::numeric_limits<std::int32_t>::max()) {
    return base::Err(fmt::format("`{}` must be a whole number of pixels", key));
  }
  return static_cast<std::int32_t>(v->as_double());
}

// A missing or non-text `fault` becomes the empty name, which matches nothing and ends in the same
// error as an unknown one.
base::Result<WindowFault> fault_arg(const Value& body) {
  const std::string name = text_or(body, "fault", "");
  if (name == "hide") return WindowFault::Hide;
  if (name == "show") return WindowFault::Show;
  if (name == "set_position") return WindowFault::SetPosition;
  if (name == "set_size") return WindowFault::SetSize;
  if (name == "unminimize") return WindowFault::Unminimize;
  if (name == "set_focus") return WindowFault::SetFocus;
  return base::Err(std::string("fault must be hide, show, set_position, set_size, unminimize or set_focus"));
}

// Returns a shared pointer, so the Window object stays alive until the operation is over, even
// when that operation closes it.
base::Result<std::shared_ptr<Window>> window_arg(App& app, const Value& body) {
  auto label = text_arg(body, "label");
  if (!label) return std::move(label).take_error();
  auto w = app.get_window(*label);
  if (!w) return base::Err(fmt::format("window `{}` not found", *label));
  return w;
}

// The position is the outer one and the size the inner one, so x, y, width and height do not
// describe a single rectangle. An unowned window has a null `owner`.
Value window_json(const Window& w) {
  const auto pos = w.outer_position();
  const auto size = w.inner_size();
  const auto logical = w.logical_inner_size();
  return Value(Object{{"label", Value(w.label())},
                      {"url", Value(w.url().target)},
                      {"remote", Value(w.is_remote())},
                      {"title", Value(w.title())},
                      {"visible", Value(w.is_visible())},
                      {"focused", Value(w.is_focused())},
                      {"x", Value(static_cast<std::int64_t>(pos.x))},
                      {"y", Value(static_cast<std::int64_t>(pos.y))},
                      {"width", Value(static_cast<std::uint64_t>(size.width))},
                      {"height", Value(static_cast<std::uint64_t>(size.height))},
                      {"logical_width", Value(logical.width)},
                      {"logical_height", Value(logical.height)},
                      {"owner", w.owner() ? Value(*w.owner()) : Value()},
                      {"decorations", Value(w.decorations())},
                      {"skip_taskbar", Value(w.skip_taskbar())},
                      {"shadow", Value(w.shadow())},
                      {"resizable", Value(w.resizable())}});
}

// Lets an operation with nothing to report end in one line: success becomes a null value and an
// error passes through.
base::Result<Value> done(base::Result<void> r) {
  if (!r) return std::move(r).take_error();
  return Value();
}

Value events_json(const EventRecorder& recorder) {
  base::json::Array out;
  // The recorder hands out a copy, which lives as long as the loop, so events can go on being
  // recorded while the answer is built.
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
  if (op == "install_program") {
    // A program that exits at once with `exit_code` (0 when not given) when it is started.
    auto path = text_arg(body, "path");
    if (!path) return std::move(path).take_error();
    const Value* code = body.find("exit_code");
    // Checked before the narrowing below, as 4294967296 would otherwise turn into exit code 0.
    if (code && (code->kind() != Value::Kind::UInt || code->as_uint() > std::numeric_limits<std::uint32_t>::max())) {
      return base::Err(std::string("exit_code must be a whole number below 2^32"));
    }
    const auto exit_code = static_cast<std::uint32_t>(code ? code->as_uint() : 0);
    // The code is captured by value because the program may be started long after this call has
    // returned.
    desktop.install_program(*path, [exit_code](const auto&) { return std::optional<std::uint32_t>(exit_code); });
    return Value();
  }
  if (op == "open_app") {
    auto exe = text_arg(body, "exe");
    if (!exe) return std::move(exe).take_error();
    const auto hwnd = desktop.open_app(*exe, text_or(body, "title", ""));
    return Value(Object{{"hwnd", Value(static_cast<std::uint64_t>(hwnd))}});
  }
  // The operations above need no existing window. Those from here on act on one, so its handle is
  // checked once for them all.
  auto hwnd = uint_arg(body, "hwnd");
  if (!hwnd) return std::move(hwnd).take_error();
  if (op == "close_app") {
    desktop.close_window(*hwnd);
    return Value();
  }
  if (op == "field_text") return Value(Object{{"text", Value(desktop.field_text(*hwnd))}});
  // Only `submissions` is left, because the control handler lets in just the operations dealt with
  // here. One added to its list without a branch above would end up answering with submissions.
  base::json::Array sent;
  for (auto& s : desktop.submissions(*hwnd)) sent.push_back(Value(std::move(s)));
  return Value(Object{{"submissions", Value(std::move(sent))}});
}

// Takes the pointer that find returns, so a missing member, a wrong type and a number out of range
// share one error. The range test comes before the cast to 8 bits, where 256 would become 0.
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
  // The codes and the hold time are all checked before the first press, so a refused chord leaves
  // no key down.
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

base::Result<CommandStub> stub_arg(const Value& body) {
  CommandStub stub;
  const Value* answer = body.find("answer");
  const Value* error = body.find("error");
  // The two tests are equal when both members are present or both absent, and either case is
  // refused. Only presence counts, so `answer` may be null and still be the answer.
  if ((answer != nullptr) == (error != nullptr)) return base::Err(std::string("give exactly one of `answer` and `error`"));
  if (error) {
    if (!error->is_string()) return base::Err(std::string("`error` must be a text"));
    stub.error = error->as_string();
  } else {
    stub.answer = *answer;
  }
  if (const Value* delay = body.find("delay_ms")) {
    if (delay->kind() != Value::Kind::UInt || delay->as_uint() > kMaxStubDelayMs)
      return base::Err(fmt::format("delay_ms must be a whole number of at most {}", kMaxStubDelayMs));
    stub.delay_ms = delay->as_uint();
  }
  return stub;
}

void answer_stub(const CommandStub& stub, Responder& out) {
  // stub_arg fills just one of the two, so a stub without an answer is a rejection, even when its
  // error text is empty.
  if (stub.answer) return out.resolve(*stub.answer);
  out.reject(stub.error);
}

// Answers the call with its stub, if the command has one; a delayed answer comes from a thread
// of its own, so the main thread goes on meanwhile.
bool answer_stubbed(TestControlState& state, InvokeRequest& r, Responder& out) {
  // Copied out under the lock and answered after it is released, so the mutex is not held while
  // the page is answered, and the stub may be replaced or removed meanwhile.
  CommandStub stub;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.stubs.find(r.command);
    // Leaves `out` untouched, so the call can still go to the command's ordinary handler.
    if (it == state.stubs.end()) return false;
    stub = it->second;
  }
  if (stub.delay_ms == 0) {
    answer_stub(stub, out);
    return true;
  }
  // The thread owns its stub and responder and refers to nothing in the state, which is why it can
  // be detached and may outlast it. The caller's responder has been moved from by then, and the
  // true below says that the call is taken.
  std::thread([stub = std::move(stub), out = std::move(out)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds{stub.delay_ms});
    answer_stub(stub, out);
  }).detach();
  return true;
}

// {"cancel": true}, {"paths": [...]} or {"non_file": "..."}: the next dialog's answer.
base::Result<Value> dialog_answer_op(Dialogs& dialogs, const Value& body) {
  // The first usable member wins, in the order cancel, non_file, paths. A `cancel` of false does
  // not count and falls through to the others.
  if (const Value* cancel = body.find("cancel"); cancel && cancel->is_bool() && cancel->as_bool()) {
    dialogs.script(DialogAnswer::cancel());
    return Value();
  }
  if (const Value* other = body.find("non_file"); other && other->is_string()) {
    // The false flag is what sets this entry apart from those made from `paths`, which carry true.
    dialogs.script(DialogAnswer::chose({DialogEntry{other->as_string(), false}}));
    return Value();
  }
  const Value* paths = body.find("paths");
  if (!paths || !paths->is_array()) return base::Err("dialog_answer needs `cancel`, `paths` or `non_file`");
  // Gathered in full before anything is scripted, so one bad path leaves the dialogs as they were.
  // An empty list is accepted and scripts a choice of no entries.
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

// The simulated shell keeps its targets in UTF-16, so they are converted to UTF-8 for the JSON
// answer.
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

void EventRecorder::clear() {
  // Declared before the lock guard and so destroyed after it: the old messages are freed once the
  // mutex is released, and a delivery does not have to wait for that.
  std::vector<EventMessage> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(events_);
}

void CommandRecorder::record(const InvokeRequest& request) {
  // Built before the lock is taken, so that writing and redacting the arguments does not hold up
  // other callers. They are kept as text and become a value again only in commands().
  Kept kept{request.command, recorded_args(request), request.window_label};
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(kept));
}

std::vector<InvokedCommand> CommandRecorder::commands() const {
  std::lock_guard lock(mutex_);
  std::vector<InvokedCommand> out;
  out.reserve(commands_.size());
  for (const Kept& kept : commands_) {
    // The text was a parsed frame's or written by the writer: it reads back.
    auto args = base::json::parse(kept.args_text);
    // A text that does not parse would give null arguments and not a missing entry, so the number
    // and order of the calls hold either way.
    out.push_back(InvokedCommand{kept.command, args ? std::move(*args) : Value(), kept.window});
  }
  return out;
}

bool test_control_requested() {
  const char* v = std::getenv(kTestControlSwitch.data());
  // getenv gives null for an unset variable, and a string_view must not be built from null, so
  // that case is passed on as an empty optional.
  return test_control_value_on(v != nullptr ? std::optional<std::string_view>(v) : std::nullopt);
}

// Just the exact text turns the control on: an unset variable, an empty one, `true` and `01` all
// leave it off.
bool test_control_value_on(std::optional<std::string_view> value) { return value == "1"; }

// The handlers set here keep references to `app` and `host` and the bare `desktop` pointer, so all
// three must outlive them. `desktop` may be null, and operations that use it test for that first.
std::shared_ptr<TestControlState> install_test_control(App& app, PageHost& host, platform::sim::SimDesktop* desktop) {
  auto state = std::make_shared<TestControlState>();
  app.add_event_sink(state->events);
  app.observe_invokes([commands = state->commands](const InvokeRequest& r) { commands->record(r); });
  app.set_invoke_override(
      [state = std::weak_ptr<TestControlState>(state)](InvokeRequest& r, Responder& out) {
        // The state is held weakly and locked for the length of one call. Once it is gone the
        // override answers false, and the call goes on as if it had no stub.
        auto held = state.lock();
        return held && answer_stubbed(*held, r, out);
      });
  app.add_invoke_handler([state](InvokeRequest& r, Responder& out) {
    if (r.command == "__test_echo") {
      out.resolve(r.payload);
      return true;
    }
    if (r.command == "__test_count") {
      // Counts first and answers with the new total, so the first call gets 1. The `calls`
      // operation reads the same counter without changing it.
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
    // Any other command is left for the handlers that know it.
    return false;
  });

  host.set_control_handler([&app, &host, state, desktop](std::string_view op,
                                                         const Value& body) -> base::Result<Value> {
    if (op == "create_window") {
      WindowOptions o;
      auto label = text_arg(body, "label");
      if (!label) return std::move(label).take_error();
      o.label = *label;
      // A non-empty `url` wins over `page`; with neither given, the window opens the program's
      // index.html.
      if (auto url = text_or(body, "url", ""); !url.empty()) {
        o.url = WindowUrl::external(url);
      } else {
        o.url = WindowUrl::app(text_or(body, "page", "index.html"));
      }
      o.title = text_or(body, "title", "");
      // These optional members are ignored when they have the wrong type, which leaves the value
      // WindowOptions starts with.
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
    if (op == "move_window") {
      // As a user's drag would: the window's Moved event follows.
      auto w = window_arg(app, body);
      if (!w) return std::move(w).take_error();
      // Both coordinates are checked before the window moves, so a bad `y` does not leave it
      // shifted along `x` alone.
      auto x = coordinate_arg(body, "x");
      if (!x) return std::move(x).take_error();
      auto y = coordinate_arg(body, "y");
      if (!y) return std::move(y).take_error();
      return done((*w)->set_position(PhysicalPosition{*x, *y}));
    }
    if (op == "navigate_window") {
      // The window's page goes elsewhere by itself, as a link or a redirect would take it.
      auto w = window_arg(app, body);
      if (!w) return std::move(w).take_error();
      auto url = text_arg(body, "url");
      if (!url) return std::move(url).take_error();
      return done((*w)->navigate(*url));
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
      // A missing payload is sent as null.
      Value payload = body.find("payload") ? *body.find("payload") : Value();
      // An empty `target` is treated like a missing one, and the event is then emitted without a
      // target.
      if (auto target = text_or(body, "target", ""); !target.empty())
        return done(app.emit_to(target, *event, std::move(payload)));
      return done(app.emit(*event, std::move(payload)));
    }
    if (op == "tray") {
      // Whether the icon has its native menu, and how often the simulated shell showed one of its menus.
      if (!desktop) return base::Err("no simulated desktop");
      auto tray = app.tray_by_id(text_or(body, "id", "main"));
      if (!tray) return base::Err("tray icon not found");
      std::uint64_t shown = 0;
      // The simulated shell's list is not limited to this icon, so only menus owned by its window
      // are counted.
      for (const auto& menu : desktop->tray().shown_menus()) {
        if (menu.owner == tray->native_window()) ++shown;
      }
      return Value(Object{{"menu", Value(tray->menu().has_value())}, {"native_menu_shown", Value(shown)}});
    }
    if (op == "tray_click" || op == "menu_pick") {
      // A user's clicks on the simulated notification area; a pick is a right click whose menu
      // answers the item, as the user's own pick would.
      if (!desktop) return base::Err("no simulated desktop");
      auto tray = app.tray_by_id(text_or(body, "id", "main"));
      if (!tray) return base::Err("tray icon not found");
      if (op == "menu_pick") {
        auto item = text_arg(body, "item");
        if (!item) return std::move(item).take_error();
        // The item is looked up before the pick is set, so an unknown item leaves no pick waiting
        // for some later menu.
        auto command = tray->menu_command(*item);
        if (!command) return std::move(command).take_error();
        // Must come before the click, because the right click is what opens the menu and the menu
        // then needs its answer ready.
        desktop->tray().pick_next_menu_item(*command);
        if (!desktop->tray().click(tray->native_window(), tray->native_id(), platform::sim::TrayButton::Right))
          return base::Err("the tray icon is not in the notification area");
        return Value();
      }
      const auto button = text_or(body, "button", "left");
      if (button != "left" && button != "right" && button != "middle")
        return base::Err("button must be left, right or middle");
      // The test above has let through only three names, so the last branch can be nothing but
      // middle.
      const auto pressed = button == "left"    ? platform::sim::TrayButton::Left
                           : button == "right" ? platform::sim::TrayButton::Right
                                               : platform::sim::TrayButton::Middle;
      if (!desktop->tray().click(tray->native_window(), tray->native_id(), pressed))
        return base::Err("the tray icon is not in the notification area");
      return Value();
    }
    if (op == "add_monitor") {
      if (!desktop) return base::Err("no simulated desktop");
      auto monitor = rect_arg(body, "monitor");
      if (!monitor) return std::move(monitor).take_error();
      auto work = rect_arg(body, "work");
      if (!work) return std::move(work).take_error();
      auto dpi = uint_arg(body, "dpi");
      if (!dpi) return std::move(dpi).take_error();
      const Value* primary = body.find("primary");
      desktop->add_monitor(platform::sim::MonitorSetup{*monitor, *work, static_cast<std::uint32_t>(*dpi),
                                                       primary && primary->is_bool() && primary->as_bool()});
      // The app is given the whole list again, read back from the desktop now that the new monitor
      // is in it.
      app.set_monitors(desktop_monitors(*desktop));
      return Value();
    }
    if (op == "front_window") {
      // A window of the program by its label, or another application's by its handle.
      if (body.find("label")) {
        auto w = window_arg(app, body);
        if (!w) return std::move(w).take_error();
        // Shown before it is focused, and a failure to show ends the operation with the focus left
        // alone.
        if (auto shown = (*w)->show(); !shown) return std::move(shown).take_error();
        return done((*w)->set_focus());
      }
      if (!desktop) return base::Err("no simulated desktop");
      auto hwnd = uint_arg(body, "hwnd");
      if (!hwnd) return std::move(hwnd).take_error();
      desktop->focus(*hwnd);
      // Two sides are told: the simulated desktop which window is in front, and the app that the
      // focus is no longer with its own windows.
      app.focus_elsewhere();
      return Value();
    }
    if (op == "window_fault") {
      auto w = window_arg(app, body);
      if (!w) return std::move(w).take_error();
      auto fault = fault_arg(body);
      if (!fault) return std::move(fault).take_error();
      // An `error` that is missing or not a text reaches set_fault as an empty optional, not as an
      // empty message.
      const Value* error = body.find("error");
      (*w)->set_fault(*fault, error && error->is_string() ? std::optional(error->as_string()) : std::nullopt);
      return Value();
    }
    if (op == "webview_runtime") {
      if (!desktop) return base::Err("no simulated desktop");
      const Value* old = body.find("old");
      if (!old || !old->is_bool()) return base::Err(std::string("`old` must be true or false"));
      desktop->webviews().set_old_runtime(old->as_bool());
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
      // Without a `paths` array the drop goes ahead with no files, but a single path that is not a
      // text refuses the whole drop.
      if (const Value* paths = body.find("paths"); paths && paths->is_array()) {
        for (const auto& p : paths->as_array()) {
          if (!p.is_string()) return base::Err("paths must be texts");
          drop.paths.push_back(p.as_string());
        }
      }
      return done((*w)->drop_files(std::move(drop)));
    }
    if (op == "stub_command") {
      auto command = text_arg(body, "command");
      if (!command) return std::move(command).take_error();
      if (command->empty()) return base::Err(std::string("`command` must not be empty"));
      auto stub = stub_arg(body);
      if (!stub) return std::move(stub).take_error();
      // Taken only after the stub has been fully checked, so a refused request changes nothing. A
      // second stub for the same command replaces the first.
      std::lock_guard lock(state->mutex);
      state->stubs.insert_or_assign(*command, std::move(*stub));
      return Value();
    }
    if (op == "unstub_command") {
      auto command = text_arg(body, "command");
      if (!command) return std::move(command).take_error();
      std::lock_guard lock(state->mutex);
      // False when the command had no stub. A delayed answer already under way has its own copy of
      // the stub and still arrives.
      const bool removed = state->stubs.erase(*command) > 0;
      return Value(Object{{"removed", Value(removed)}});
    }
    if (op == "calls") return Value(Object{{"count", Value(state->counted_calls.load())}});
    if (op == "events") return events_json(*state->events);
    if (op == "clear_events") {
      state->events->clear();
      return done(base::Ok());
    }
    if (op == "commands") return commands_json(*state->commands);
    if (op == "read") {
      auto name = text_arg(body, "name");
      if (!name) return std::move(name).take_error();
      // The reader is copied under the lock and called outside it, so it may take the state's
      // mutex itself, and a slow one does not block commands looking for their stubs.
      std::function<Value()> reader;
      {
        std::lock_guard lock(state->mutex);
        if (auto it = state->readers.find(*name); it != state->readers.end()) reader = it->second;
      }
      if (!reader) return base::Err(fmt::format("no state view `{}`", *name));
      return reader();
    }
    if (op == "load_wav") {
      auto path = text_arg(body, "path");
      if (!path) return std::move(path).take_error();
      // Handled like the reader above: copied under the lock, run without it. The loader stays
      // empty until something sets it, which is reported as not ready.
      WavLoader load;
      {
        std::lock_guard lock(state->mutex);
        load = state->load_wav;
      }
      if (!load) return base::Err("the test microphone is not ready yet");
      return done(load(*path));
    }
    if (op == "dialog_answer" || op == "dialogs_shown") {
      // The program's own dialogs, registered with its plugins.
      auto dialogs = app.try_state<Dialogs>();
      if (!dialogs) return base::Err("the dialogs are not set up yet");
      // The result type is spelled out so that both arms of the conditional have the same type.
      return op == "dialog_answer" ? dialog_answer_op(*dialogs, body) : base::Result<Value>(dialogs_shown_json(*dialogs));
    }
    if (op == "shell_calls") {
      if (!desktop) return base::Err("no simulated desktop");
      return shell_calls_json(desktop->shell());
    }
    if (op == "open_app" || op == "close_app" || op == "field_text" || op == "submissions" || op == "clipboard" ||
        op == "set_clipboard" || op == "install_program") {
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
      // Typing text and chords have returned by now, as neither takes a `vk`; the three single-key
      // operations share this check.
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
