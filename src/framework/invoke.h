#pragma once
// One command call from a page, as the framework hands it to a command handler, and the
// responder that answers it exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "main/capability_table.h"

namespace voxella::framework {

// The answer of one call: a JSON value, or an error text the page's promise rejects with.
struct InvokeAnswer {
  bool ok = true;
  base::json::Value value;  // ok
  std::string error;        // !ok
};

// Answers one call once. Dropping a responder that never answered rejects the call, so a
// command that forgets to answer never leaves the page waiting forever.
class Responder {
 public:
  using Sink = std::function<void(InvokeAnswer)>;
  explicit Responder(Sink sink);
  ~Responder();
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // A second answer is a programmer error and throws std::logic_error.
  void resolve(base::json::Value value);
  void reject(std::string error);
  bool answered() const { return !sink_; }
  // Lets the call go without any answer, also when the responder is dropped: only for a call
  // that ends the process (a restart), whose page goes with it.
  void abandon() { sink_ = nullptr; }

 private:
  void answer(InvokeAnswer a);
  Sink sink_;
};

// One bridge connection of a window's page, numbered by the page host from 1: a reload's page is
// another one, and may connect before the one it replaces is seen to close. 0 is no connection.
using PageId = std::uint64_t;

// Who called and with what. The window is decided by the page host from the page's secret,
// never from anything the page says.
struct InvokeRequest {
  std::string command;
  base::json::Value payload;
  // The arguments exactly as the page wrote them, for readers that must see repeated keys (the
  // payload keeps only the last of two equal keys); empty when the call came without a text.
  std::string args_text;
  // A raw byte payload (a binary frame); the JSON payload is then empty.
  std::optional<std::string> bytes;
  std::string window_label;
  PageId page = 0;
  std::string webview_label;
  main::PageOrigin origin;
  // The grant that admitted a plugin call (its URL scope ids); empty for app commands.
  main::AccessGrant grant;
  // Sends a frame to the calling page's connection, after every frame sent before it (a
  // channel's messages); empty when the call came from no page.
  std::function<void(std::string frame)> to_caller;
};

// The program's command handler: true when it took the call (and answers it, now or later),
// false to leave it to the next handler.
using InvokeHandler = std::function<bool(InvokeRequest& request, Responder& responder)>;

// A plugin command, reached only through the capability check.
using PluginCommand = std::function<void(InvokeRequest& request, Responder responder)>;

// "state not managed for field `{field}` on command `{command}`. You must call `.manage()`
// before using this command"
std::string state_not_managed(std::string_view field, std::string_view command);

// The answer to a command name nobody handles.
std::string command_not_found(std::string_view command);

inline constexpr std::string_view kNotAWebviewWindowText = "current webview is not a WebviewWindow";
inline constexpr std::string_view kNoAnswerText = "the command ended without an answer";

}  // namespace voxella::framework
