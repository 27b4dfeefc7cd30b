#pragma once
// The three global shortcut strings (main, send, undo), such as "ctrl+shift+enter", as the shell
// registered them at start-up. Its debug text is what the start-up log lines print.

#include <string>

namespace voxella::model {

struct HotkeyBindings {
  std::string main;
  std::string send;
  std::string undo;

  friend bool operator==(const HotkeyBindings&, const HotkeyBindings&) = default;
};

// `HotkeyBindings { main: "…", send: "…", undo: "…" }`, with a double quote or backslash inside a
// text preceded by a backslash.
std::string debug_text(const HotkeyBindings& bindings);

}  // namespace voxella::model
