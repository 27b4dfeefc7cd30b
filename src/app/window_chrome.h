#pragma once
// The native details of the program's windows the shell sets itself, each best effort: the main
// window's caption colours, no title-bar icon and a per-DPI big icon; the browser accelerator
// keys switched off in every webview; and the work area of the monitor under the foreground
// window, which the floating pages are placed on.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "framework/app.h"
#include "platform/os/webview_port.h"
#include "platform/os/window_chrome_port.h"
#include "platform/os/window_port.h"

namespace voxella::app {

// COLORREFs (0x00BBGGRR) of the main window's caption.
inline constexpr std::uint32_t kCaptionBackground = 0xF7F5F5;
inline constexpr std::uint32_t kCaptionText = 0x242120;

struct IconSizes {
  int big = 0;
  int small = 0;
  friend bool operator==(const IconSizes&, const IconSizes&) = default;
};

// The icon sizes for a window's DPI (0 counts as 96): 24 and 16 pixels scaled, rounded half away
// from zero, saturated, never under 16.
IconSizes icon_sizes(std::uint32_t dpi);

// The pixels of a fully transparent monochrome icon: an AND mask of set bits and an XOR mask of
// clear ones, `size` rows of ((size + 15) / 16) * 2 bytes each.
struct IconMasks {
  std::vector<std::uint8_t> and_mask;
  std::vector<std::uint8_t> xor_mask;
};
IconMasks transparent_icon_masks(int size);

// What the chrome steps need of the platform.
struct ChromePorts {
  platform::os::WindowPort& windows;
  platform::os::WindowChromePort& chrome;
  std::span<const std::byte> icon_file;  // the application's whole icon file
};

// One DWM attribute with a 4-byte value; a refusal is written with `label`.
void set_dwm_attribute(platform::os::WindowChromePort& chrome, platform::os::Hwnd hwnd, std::uint32_t attribute,
                       std::uint32_t value, std::string_view label);
void apply_caption_colors(const ChromePorts& ports, const framework::Window& main_window);
void remove_titlebar_icon(const ChromePorts& ports, const framework::Window& main_window);
void set_taskbar_window_icons(const ChromePorts& ports, const framework::Window& main_window);

// The three chrome steps on the window "main", then its accelerator keys. Once, at start-up.
void tweak_main_window(framework::App& app, const ChromePorts& ports);

// On the webview's own thread: the settings' browser accelerator keys off, every reference
// released on every path.
void disable_browser_accelerator_keys(platform::os::CoreWebView2Controller& controller);

// Asks the framework to run the above on `window`'s webview; a refusal is written.
void disable_accelerator_keys_of(framework::App& app, framework::Window& window);

// The work area of the monitor nearest the foreground window, physical pixels, with that
// monitor's scale; none (with a line, except for an empty work area) when any step fails.
struct MonitorWorkArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1.0;
  friend bool operator==(const MonitorWorkArea&, const MonitorWorkArea&) = default;
};
std::optional<MonitorWorkArea> foreground_work_area(platform::os::WindowPort& windows);

}  // namespace voxella::app
