/*
 * Renders the three shortcut strings as one line of debug text, each passing through the same
 * quoting helper.
 */
#include "model/hotkey_bindings.h"

#include <string_view>

namespace voxella::model {

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // The backslash goes out before the character it escapes, so a"b becomes a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string debug_text(const HotkeyBindings& bindings) {
  std::string out = "HotkeyBindings { main: ";
  append_quoted(out, bindings.main);
  out += ", send: ";
  append_quoted(out, bindings.send);
  out += ", undo: ";
  append_quoted(out, bindings.undo);
  out += " }";
  return out;
}

}  // namespace voxella::model
