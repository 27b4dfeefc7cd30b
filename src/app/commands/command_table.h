#pragma once
// The program's IPC commands as one declarative table. A row says everything the dispatcher needs
// before a body runs: the name, the inputs in decode order (JSON arguments with their types, and
// the injected inputs), the windows allowed to call it with the refusal text, the form it runs in,
// the text a blocking job that cannot be joined answers, the answer's shape and the body. Who may
// call a command is decided by its row alone; bodies never check their caller.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::app::commands {

inline constexpr std::size_t kCommandCount = 89;
inline constexpr std::size_t kMaxParams = 10;
inline constexpr std::size_t kMaxAllowedWindows = 2;

// Where a command runs: inside the dispatcher, in a wrapper that answers before returning, or as
// a task on the async runtime.
enum class Form : std::uint8_t { Inline, Sync, Async };

// How a JSON argument is read. Values are never coerced: a text only from a JSON string, a
// number only from a JSON number that fits the type.
enum class ArgType : std::uint8_t { String, Bool, U32, U64, I64, F64, StringList, Record };

// Inputs that never come from the payload.
enum class Injected : std::uint8_t {
  Window,         // the calling webview's window; fails when the webview is not its window's own
  CallingWindow,  // the calling webview's window, supplied for every webview
  App,            // the application handle
  Services,       // the managed AppServices
  State,          // the managed TrayPopupState
  Approved,       // the managed ApprovedAttachments
};

// The shape of a success answer.
enum class AnswerKind : std::uint8_t { Null, Bool, UInt, String, OptionalString, Record, List, Restart };

struct Call;
// The JSON text of a success answer, or the error text.
using Answer = base::Result<std::string>;
using SyncBody = Answer (*)(Call& call);
using AsyncBody = boost::asio::awaitable<Answer> (*)(Call& call);
// A strict read of a record argument's JSON text; the reader's fault text on failure.
using RecordCheck = base::Result<void> (*)(std::string_view json);

struct Param {
  bool injected = false;
  Injected input = Injected::App;
  std::string_view key;
  ArgType type = ArgType::String;
  bool optional = false;  // absent and null both give "not set"
  RecordCheck record = nullptr;
};

constexpr Param arg(std::string_view key, ArgType type) { return Param{false, Injected::App, key, type, false, nullptr}; }
constexpr Param optional_arg(std::string_view key, ArgType type) {
  return Param{false, Injected::App, key, type, true, nullptr};
}
constexpr Param record_arg(std::string_view key, RecordCheck check) {
  return Param{false, Injected::App, key, ArgType::Record, false, check};
}
constexpr Param input(Injected which) { return Param{true, which, {}, ArgType::String, false, nullptr}; }

struct CommandRow {
  std::string_view name;
  Form form = Form::Sync;
  std::array<Param, kMaxParams> params{};
  std::uint8_t param_count = 0;
  std::array<std::string_view, kMaxAllowedWindows> allowed{};
  std::uint8_t allowed_count = 0;  // 0: every window may call
  std::string_view refusal;
  std::string_view join_failure;  // fmt text with one {}; empty when the command runs no job
  AnswerKind answer = AnswerKind::Null;
  SyncBody sync_body = nullptr;    // Inline and Sync forms
  AsyncBody async_body = nullptr;  // Async form

  constexpr std::span<const Param> inputs() const { return {params.data(), param_count}; }
  constexpr bool restricted() const { return allowed_count > 0; }
  constexpr bool built() const { return sync_body != nullptr || async_body != nullptr; }
  // True for a label the row admits, compared byte for byte.
  constexpr bool admits(std::string_view label) const {
    if (allowed_count == 0) return true;
    for (std::size_t i = 0; i < allowed_count; ++i) {
      if (allowed[i] == label) return true;
    }
    return false;
  }
  // Index of the JSON argument `key` among the inputs; -1 when the row declares none.
  constexpr int param_index(std::string_view key) const {
    for (std::size_t i = 0; i < param_count; ++i) {
      if (!params[i].injected && params[i].key == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// Every command, in no meaningful order.
std::span<const CommandRow> command_table();

// The row whose name equals `name` byte for byte (no trimming, no case folding), or null.
// Allocates nothing.
const CommandRow* find_command(std::string_view name) noexcept;

// "command {name} is not built yet": the answer of a row whose body has not been written.
std::string not_built_text(std::string_view name);

}  // namespace voxella::app::commands
