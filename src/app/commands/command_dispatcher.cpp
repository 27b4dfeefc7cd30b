/*
 * Takes a page's call from name to answer. The name selects a table row, a Call is built from it,
 * and decode_inputs fills the Call by slicing the argument text once and then decoding each input
 * in row order. After that the window check and the body run, either directly or in a spawned
 * coroutine that owns everything it needs. Both paths turn exceptions into error answers and
 * finish in answer(), except for a successful restart, which leaves the page without one.
 */
#include "app/commands/command_dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/log.h"

namespace voxella::app::commands {
namespace {

namespace json = base::json;

constexpr std::string_view kDispatchLogTag = "[commands]";
constexpr std::string_view kInvalidArgsText = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view kMissingKeyText = "command {} missing required key {}";
constexpr std::string_view kBytesPayloadText =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
constexpr std::string_view kDuplicateKeyText = "duplicate field `{}`";
constexpr std::string_view kPositionMark = " at line ";
constexpr std::string_view kFieldServices = "services";
constexpr std::string_view kFieldState = "state";
constexpr std::string_view kFieldApproved = "approved";

// Where each declared argument's value sits in the args text.
struct Slot {
  // Repeated is kept apart from Present so that decode_arg can refuse a key given twice instead of
  // silently picking one of its values.
  enum class Kind { Absent, Present, Repeated } kind = Kind::Absent;
  std::string_view text;
};
using Slots = std::array<Slot, kMaxParams>;

// The reader's fault without its " at line L column C" tail: the position is one inside the
// argument's own text and means nothing to the page.
std::string without_position(std::string fault) {
  const std::size_t at = fault.rfind(kPositionMark);
  if (at != std::string::npos && fault.find(" column ", at) != std::string::npos) fault.resize(at);
  return fault;
}

// One pass over the top-level object: the text of every declared key, repeated keys marked. A
// payload that is not an object has no keys.
void locate(const CommandRow& row, std::string_view args, Slots& slots) {
  json::Reader reader(args);
  // Leaving early here or below keeps the slots found so far. Keys that were not reached stay
  // Absent, so a required one is later reported as missing.
  if (reader.peek() != '{' || !reader.enter()) return;
  bool first = true;
  std::string_view key;
  while (reader.next_key(first, key) == json::Reader::Step::Item) {
    const int index = row.param_index(key);
    if (!reader.expect_colon()) return;
    // The slice has to begin at the value itself, because is_null_text compares the whole slice
    // with the bare word null.
    reader.peek();
    const std::size_t start = reader.position();
    // The value is skipped before the index is tested, so the reader also moves past keys the row
    // does not declare; those are then ignored.
    if (!reader.skip_value()) return;
    if (index < 0) continue;
    Slot& slot = slots[static_cast<std::size_t>(index)];
    if (slot.kind == Slot::Kind::Absent) {
      // The slice points into `args` and is not a copy, so the argument text must outlive the
      // slots.
      slot = Slot{Slot::Kind::Present, args.substr(start, reader.position() - start)};
    } else {
      slot.kind = Slot::Kind::Repeated;
    }
  }
}

bool is_null_text(std::string_view text) { return text == "null"; }

template <class C>
base::Result<ArgValue> read_as(std::string_view text, const C& codec) {
  auto value = json::read_with(text, codec);
  if (!value) return base::Err(without_position(value.error()));
  return ArgValue(std::move(*value));
}

base::Result<ArgValue> read_arg(const Param& param, std::string_view text) {
  switch (param.type) {
    case ArgType::String:
      return read_as(text, json::StringCodec{});
    case ArgType::Bool:
      return read_as(text, json::BoolCodec{});
    case ArgType::U32: {
      // Decoding at 32 bits keeps the narrower range of the argument; widening afterwards lets
      // unsigned_number read U32 and U64 arguments from the same variant type.
      auto v = json::read_with(text, json::IntegerCodec<std::uint32_t>{});
      if (!v) return base::Err(without_position(v.error()));
      return ArgValue(static_cast<std::uint64_t>(*v));
    }
    case ArgType::U64:
      return read_as(text, json::IntegerCodec<std::uint64_t>{});
    case ArgType::I64:
      return read_as(text, json::IntegerCodec<std::int64_t>{});
    case ArgType::F64:
      return read_as(text, json::RealCodec<double>{});
    case ArgType::StringList:
      return read_as(text, json::ListCodec<json::StringCodec>{});
    case ArgType::Record: {
      // The row's own checker decides whether the record is acceptable. Its text is then copied
      // into the Call, because the slice belongs to the request or to a local of decode_inputs.
      if (auto checked = param.record(text); !checked) return base::Err(without_position(checked.error()));
      return ArgValue(std::string(text));
    }
  }
  return base::Err(std::string("unknown argument type"));
}

base::Error invalid_args(const CommandRow& row, std::string_view key, std::string_view inner) {
  // For a missing "id" the page sees: invalid args `id` for command `get_history_text`: command
  // get_history_text missing required key id.
  return base::Errf(kInvalidArgsText, key, row.name, inner);
}

base::Result<void> decode_arg(Call& call, std::size_t index, const Param& param, const Slot& slot, bool bytes_payload) {
  const CommandRow& row = call.row;
  // Tested first, so with a bytes payload even an optional argument fails. A row made up of
  // injected inputs alone never gets here and accepts such a call.
  if (bytes_payload) return invalid_args(row, param.key, fmt::format(kBytesPayloadText, row.name, param.key));
  if (slot.kind == Slot::Kind::Repeated) {
    return invalid_args(row, param.key, fmt::format(kDuplicateKeyText, param.key));
  }
  // Null counts as absent only for an optional argument, whose value then stays monostate. For a
  // required one, null goes on to the type's codec like other text.
  if (slot.kind == Slot::Kind::Absent || (param.optional && is_null_text(slot.text))) {
    if (param.optional) return base::Ok();
    return invalid_args(row, param.key, fmt::format(kMissingKeyText, row.name, param.key));
  }
  auto value = read_arg(param, slot.text);
  if (!value) return invalid_args(row, param.key, value.error());
  call.values[index] = std::move(*value);
  return base::Ok();
}

template <class T>
base::Result<std::shared_ptr<T>> managed(const Call& call, std::string_view field) {
  return call.app.state<T>(field, call.row.name);
}

// Fills the Call's shared pointers from the app's managed state. A body may use services,
// tray_state or approved only if its row lists that input; otherwise the pointer stays null.
// Failures here are returned as they are, without the invalid-args wrapping.
base::Result<void> decode_injected(Call& call, const Param& param, const framework::InvokeRequest& request) {
  switch (param.input) {
    case Injected::Window:
      // Only a window's own webview names a calling window.
      if (request.webview_label != request.window_label) {
        return base::Err(std::string(framework::kNotAWebviewWindowText));
      }
      return base::Ok();
    // These two need no decoding: every Call is built with the app and the window label. Unlike
    // Window, CallingWindow does not require the webview and window labels to match.
    case Injected::CallingWindow:
    case Injected::App:
      return base::Ok();
    case Injected::Services: {
      auto s = managed<AppServices>(call, kFieldServices);
      if (!s) return std::move(s).take_error();
      call.services = std::move(*s);
      return base::Ok();
    }
    case Injected::State: {
      auto s = managed<TrayPopupState>(call, kFieldState);
      if (!s) return std::move(s).take_error();
      call.tray_state = std::move(*s);
      return base::Ok();
    }
    case Injected::Approved: {
      auto s = managed<ApprovedAttachments>(call, kFieldApproved);
      if (!s) return std::move(s).take_error();
      call.approved = std::move(*s);
      return base::Ok();
    }
  }
  return base::Ok();
}

void answer(framework::Responder& responder, Answer result) {
  // A responder that already has its answer is left alone.
  if (responder.answered()) return;
  if (!result) return responder.reject(std::move(result).take_error().message);
  // Bodies return JSON as text, so it is parsed before resolving. Text that does not parse is
  // logged and rejects the call with the parser's fault.
  auto value = json::parse(*result);
  if (!value) {
    base::log_linef("{} answer is not JSON: {}", kDispatchLogTag, value.error());
    return responder.reject(value.error());
  }
  responder.resolve(std::move(*value));
}

// Decoding, the window guard and the body, in that order; for every form.
Answer run_sync(Call& call, const framework::InvokeRequest& request) {
  // Because decoding comes first, a window that is not admitted and also sends a bad argument
  // receives the argument error, not the refusal.
  if (auto decoded = decode_inputs(call, request); !decoded) return std::move(decoded).take_error();
  if (auto refusal = window_refusal(call.row, call.window_label)) return base::Err(std::string(*refusal));
  if (!call.row.sync_body) return base::Err(not_built_text(call.row.name));
  return call.row.sync_body(call);
}

// Keeps the call, request and responder alive after invoke_handler has returned. The coroutine
// holds this through its shared_ptr parameter, so references into it stay valid across
// suspensions.
struct AsyncCall {
  Call call;
  framework::InvokeRequest request;
  framework::Responder responder;
};

boost::asio::awaitable<void> run_async(std::shared_ptr<AsyncCall> pending) {
  Call& call = pending->call;
  Answer result = base::Err(std::string(framework::kNoAnswerText));
  try {
    if (auto decoded = decode_inputs(call, pending->request); !decoded) {
      result = std::move(decoded).take_error();
    } else if (auto refusal = window_refusal(call.row, call.window_label)) {
      result = base::Err(std::string(*refusal));
    } else if (!call.row.async_body) {
      result = base::Err(not_built_text(call.row.name));
    } else {
      // The body may suspend here and continue later; an exception it throws surfaces at this
      // co_await and is caught below.
      result = co_await call.row.async_body(call);
    }
  } catch (const std::exception& e) {
    base::log_linef("{} command {} failed: {}", kDispatchLogTag, call.row.name, e.what());
    result = base::Err(std::string(e.what()));
  }
  answer(pending->responder, std::move(result));
}

}  // namespace

std::optional<std::string_view> window_refusal(const CommandRow& row, std::string_view label) {
  if (row.admits(label)) return std::nullopt;
  return row.refusal;
}

base::Result<void> decode_inputs(Call& call, const framework::InvokeRequest& request) {
  // Slots are indexed by position in the row's input list, the same index that call.values uses,
  // so Call::value finds what decode_arg stored.
  Slots slots{};
  const bool bytes_payload = request.bytes.has_value();
  // Without the page's own text, the payload written out again is read the same way.
  std::string written;
  if (!bytes_payload) {
    std::string_view args = request.args_text;
    // `written` is declared outside the block because `args`, and through it the slots, point into
    // it until the loop below ends.
    if (args.empty()) args = written = json::write(request.payload);
    locate(call.row, args, slots);
  }
  const auto inputs = call.row.inputs();
  // Inputs are decoded in the order the row lists them and the first failure stops the loop. The
  // Call may be partly filled at that point, so a body must not run after an error.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Param& p = inputs[i];
    auto step = p.injected ? decode_injected(call, p, request) : decode_arg(call, i, p, slots[i], bytes_payload);
    if (!step) return step;
  }
  return base::Ok();
}

bool invoke_handler(framework::App& app, base::Runtime& runtime, framework::InvokeRequest& request,
                    framework::Responder& responder) {
  const CommandRow* row = find_command(request.command);
  if (!row) return false;
  // Inline and Sync rows share this path: the body finishes on the calling thread, so a slow body
  // holds that thread up.
  if (row->form != Form::Async) {
    Call call{*row, app, runtime, request.window_label, request.page};
    Answer result = base::Err(std::string(framework::kNoAnswerText));
    try {
      result = run_sync(call, request);
    } catch (const std::exception& e) {
      base::log_linef("{} command {} failed: {}", kDispatchLogTag, row->name, e.what());
      result = base::Err(std::string(e.what()));
    }
    // A restart ends the process instead of answering; its page goes with it.
    if (row->answer == AnswerKind::Restart && result) {
      // This needs a successful result; a restart that failed falls through and is answered like
      // other commands.
      responder.abandon();
      return true;
    }
    answer(responder, std::move(result));
    return true;
  }
  // The braces are evaluated left to right, so the window label and page are copied before the
  // request is moved from. The caller's request and responder must not be used after this
  // statement.
  auto pending = std::make_shared<AsyncCall>(
      AsyncCall{Call{*row, app, runtime, request.window_label, request.page}, std::move(request), std::move(responder)});
  // The return value says only that the name was a command. The result, including a decoding
  // error, reaches the page later through the moved responder.
  runtime.spawn(run_async(std::move(pending)));
  return true;
}

framework::InvokeHandler make_invoke_handler(framework::App& app, base::Runtime& runtime) {
  return [&app, &runtime](framework::InvokeRequest& request, framework::Responder& responder) {
    return invoke_handler(app, runtime, request, responder);
  };
}

}  // namespace voxella::app::commands
