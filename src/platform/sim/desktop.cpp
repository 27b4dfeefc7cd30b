/*
 * Assembles a simulated desktop from parts that mostly share one world_, so what a test does as
 * the user shows up in what the ports report. ports() bundles the parts for the code under test,
 * while open_app, chord and type_text play the user's side. Typed text goes through a US key table
 * first and is sent as UTF-16 units where the table has no key.
 */
#include "platform/sim/desktop.h"

#include "base/utf8.h"

namespace voxella::platform::sim {
namespace {

struct KeyStroke {
  std::uint8_t vk = 0;
  bool shift = false;
};

// The US-layout key for an ASCII character; vk 0 when it has none.
KeyStroke stroke_for(char32_t c) {
  // Letter keys carry the code of the capital letter, so 'c' and 'C' both give 'C' and differ only
  // in shift.
  if (c >= U'a' && c <= U'z') return {static_cast<std::uint8_t>(c - U'a' + 'A'), false};
  if (c >= U'A' && c <= U'Z') return {static_cast<std::uint8_t>(c), true};
  if (c >= U'0' && c <= U'9') return {static_cast<std::uint8_t>(c), false};
  struct Entry {
    char32_t c;
    std::uint8_t vk;
    bool shift;
  };
  static constexpr Entry kTable[] = {
      {U' ', os::kVkSpace, false}, {U'\n', os::kVkReturn, false}, {U'\t', os::kVkTab, false},
      {U')', '0', true}, {U'!', '1', true}, {U'@', '2', true}, {U'#', '3', true}, {U'$', '4', true},
      {U'%', '5', true}, {U'^', '6', true}, {U'&', '7', true}, {U'*', '8', true}, {U'(', '9', true},
      {U';', 0xBA, false}, {U':', 0xBA, true}, {U'=', 0xBB, false}, {U'+', 0xBB, true},
      {U',', 0xBC, false}, {U'<', 0xBC, true}, {U'-', 0xBD, false}, {U'_', 0xBD, true},
      {U'.', 0xBE, false}, {U'>', 0xBE, true}, {U'/', 0xBF, false}, {U'?', 0xBF, true},
      {U'`', 0xC0, false}, {U'~', 0xC0, true}, {U'[', 0xDB, false}, {U'{', 0xDB, true},
      {U'\\', 0xDC, false}, {U'|', 0xDC, true}, {U']', 0xDD, false}, {U'}', 0xDD, true},
      {U'\'', 0xDE, false}, {U'"', 0xDE, true},
  };
  for (const auto& e : kTable) {
    if (e.c == c) return {e.vk, e.shift};
  }
  return {};
}

}  // namespace

// The lambdas given to chrome_ and tray_ hold this and look at the world when called, so the
// desktop must stay at its address while they are in use.
SimDesktop::SimDesktop(DesktopOptions options)
    : input_(world_),
      windows_(world_),
      clipboard_(world_),
      uia_(world_),
      audio_sessions_(world_),
      known_folders_(options.root.empty() ? default_sim_root() : options.root),
      processes_(base::utf8::to_utf16(World::kSelfImage), world_.self_process()),
      hotkeys_(world_),
      chrome_([this](os::Hwnd hwnd) { return world_.is_window(hwnd); }),
      tray_([this] {
        SimTray::Screen screen;
        for (os::Hmonitor monitor : world_.monitor_ids()) {
          auto info = windows_.get_monitor_info(monitor);
          // Only the primary monitor counts; without one, the screen keeps its default values.
          if (!info || (info->flags & os::kMonitorInfofPrimary) == 0) continue;
          screen.monitor = info->monitor;
          if (auto dpi = windows_.get_dpi_for_monitor(monitor, os::kMdtEffectiveDpi)) screen.dpi = dpi->x;
        }
        return screen;
      }) {}

os::OsPorts SimDesktop::ports() {
  // The order must follow OsPorts; chrome_ and tray_ are not part of the bundle.
  return os::OsPorts{input_, windows_, clipboard_, com_, uia_, audio_sessions_,
                     credentials_, registry_, known_folders_, processes_, hotkeys_, shell_};
}

// The process comes first because the window needs its id, and the new window ends up with the
// focus.
os::Hwnd SimDesktop::open_app(const std::string& image_path, const std::string& title, FieldOptions field) {
  os::ProcessId pid = add_process(image_path);
  WindowSetup desc;
  desc.process = pid;
  desc.title = title;
  desc.field = std::move(field);
  os::Hwnd hwnd = add_window(desc);
  focus(hwnd);
  return hwnd;
}

void SimDesktop::chord(std::initializer_list<std::uint8_t> keys) {
  for (std::uint8_t vk : keys) press(vk);
  // Released in reverse, so modifiers listed first stay down around the later keys: Ctrl, V is
  // released as V, Ctrl.
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) release(*it);
}

void SimDesktop::type_text(const std::string& text) {
  for (char32_t c : base::utf8::decode(text)) {
    KeyStroke stroke = stroke_for(c);
    if (stroke.vk != 0) {
      // Shift is held for this one character only, so "Ab" presses and releases it around the A
      // before b is tapped.
      if (stroke.shift) press(os::kVkLShift);
      tap(stroke.vk);
      if (stroke.shift) release(os::kVkLShift);
      continue;
    }
    // A character beyond U+FFFF becomes two units: U+1F600 is sent as D83D and then DE00, each
    // with false followed by true.
    std::u16string units = base::utf8::to_utf16(base::utf8::encode(std::u32string_view(&c, 1)));
    for (char16_t unit : units) {
      world_.user_unicode(unit, false);
      world_.user_unicode(unit, true);
    }
  }
}

void SimDesktop::install_program(const std::string& path, SimProgram program) {
  processes_.install_program(base::utf8::to_utf16(path), std::move(program));
}

// An empty optional is passed on as such, so the simulated processes have no path set for the
// current program.
void SimDesktop::set_current_exe(std::optional<std::string> path) {
  if (path) processes_.set_current_exe(base::utf8::to_utf16(*path));
  else processes_.set_current_exe(std::nullopt);
}

}  // namespace voxella::platform::sim
