#pragma once
// What the shortcut manager needs of the application framework's global-shortcut facility:
// parse a shortcut text, its canonical text, unregister all, register a list with one handler.
// The framework implements it (src/framework/global_shortcut.h); the manager sees only this.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace voxella::desktop {

// A parsed shortcut: RegisterHotKey modifiers (MOD_ALT/CONTROL/SHIFT/WIN) and one virtual key.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::uint32_t vk = 0;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState : std::uint8_t { Pressed, Released };

using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;

class GlobalShortcutFacility {
 public:
  virtual ~GlobalShortcutFacility() = default;
  virtual base::Result<Shortcut> parse(std::string_view text) const = 0;
  virtual std::string canonical_text(const Shortcut& shortcut) const = 0;
  virtual base::Result<void> unregister_all() = 0;
  // Registers every shortcut of the list with `handler`, which gets each press and release on
  // the framework's executor. On an error none of the list stays registered.
  virtual base::Result<void> register_shortcuts(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler) = 0;
};

}  // namespace voxella::desktop
