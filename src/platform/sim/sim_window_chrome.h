#pragma once
// The window chrome of the simulated desktop: per window, the DWM attributes set, the extended
// style, the frame recomputations and the big and small icons. Icons are made from real icon
// bytes (a bitmap header or a PNG image) or from masks, and kept for the process. The icon
// directory is read as the system reads it. A fault switch makes one call fail with a chosen
// error; attributes can be refused as a system that does not know them refuses them.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/os/window_chrome_port.h"

namespace voxella::platform::sim {

enum class ChromeCall {
  DwmSetWindowAttribute,
  GetWindowLongPtr,
  SetWindowLongPtr,
  SetWindowPos,
  CreateIconFromResourceEx,
  CreateIcon,
};

// One icon as it was made.
struct SimIcon {
  int width = 0;
  int height = 0;
  int image_width = 0;  // of the image it was made from, before scaling to width x height
  int image_height = 0;
  bool from_masks = false;
  bool transparent = false;  // every AND bit set, every XOR bit clear
};

class SimWindowChrome final : public os::WindowChromePort {
 public:
  // `is_window` tells live windows; every call on another handle fails as the system's do.
  explicit SimWindowChrome(std::function<bool(os::Hwnd)> is_window) : is_window_(std::move(is_window)) {}

  os::OsStatus dwm_set_window_attribute(os::Hwnd hwnd, std::uint32_t attribute,
                                        std::span<const std::byte> value) override;
  os::OsResult<std::int64_t> get_window_long_ptr(os::Hwnd hwnd, int index) override;
  os::OsResult<std::int64_t> set_window_long_ptr(os::Hwnd hwnd, int index, std::int64_t value) override;
  os::OsStatus set_window_pos(os::Hwnd hwnd, os::Hwnd insert_after, int x, int y, int cx, int cy,
                              std::uint32_t flags) override;
  int lookup_icon_id_from_directory_ex(std::span<const std::byte> file, bool icon, int cx, int cy,
                                       std::uint32_t flags) override;
  os::OsResult<os::Hicon> create_icon_from_resource_ex(std::span<const std::byte> image, bool icon,
                                                       std::uint32_t version, int cx, int cy,
                                                       std::uint32_t flags) override;
  os::OsResult<os::Hicon> create_icon(int width, int height, std::uint8_t planes, std::uint8_t bits_per_pixel,
                                      std::span<const std::uint8_t> and_mask,
                                      std::span<const std::uint8_t> xor_mask) override;
  os::Hicon send_set_icon(os::Hwnd hwnd, std::uint32_t kind, os::Hicon icon) override;
  os::Hicon send_get_icon(os::Hwnd hwnd, std::uint32_t kind) override;

  // ---- switches and checks ----
  void set_fault(ChromeCall call, std::optional<std::uint32_t> error);
  // Attributes this system does not know: DwmSetWindowAttribute refuses them.
  void set_unsupported_attribute(std::uint32_t attribute, bool unsupported);
  std::optional<std::uint32_t> attribute(os::Hwnd hwnd, std::uint32_t attribute) const;
  std::int64_t ex_style(os::Hwnd hwnd) const;
  int frame_changes(os::Hwnd hwnd) const;
  std::optional<SimIcon> icon(os::Hicon icon) const;

 private:
  struct WindowChrome {
    std::map<std::uint32_t, std::uint32_t> attributes;
    std::int64_t ex_style = 0;
    int frame_changes = 0;
    os::Hicon big = os::kNullIcon;
    os::Hicon small = os::kNullIcon;
  };
  std::optional<std::uint32_t> fault_locked(ChromeCall call) const;
  os::Hicon add_icon_locked(SimIcon icon);

  std::function<bool(os::Hwnd)> is_window_;
  mutable std::mutex mutex_;
  std::map<os::Hwnd, WindowChrome> windows_;
  std::map<ChromeCall, std::uint32_t> faults_;
  std::set<std::uint32_t> unsupported_;
  std::map<os::Hicon, SimIcon> icons_;
  os::Hicon next_icon_ = 0x20000;
};

}  // namespace voxella::platform::sim
