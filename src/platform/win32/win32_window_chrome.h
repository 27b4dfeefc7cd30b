/*
 * Declares a stateless adapter that carries the port's window styling and icon calls to Win32.
 * Failures come back in the result type, except for the lookup and the two icon messages, which
 * return bare values.
 */
#pragma once
// The window chrome port on Win32: DwmSetWindowAttribute, the extended style, SetWindowPos,
// icons from an icon file or from masks, and WM_SETICON / WM_GETICON.

#include "platform/os/window_chrome_port.h"

namespace voxella::platform::win32 {

class Win32WindowChrome final : public os::WindowChromePort {
 public:
  os::OsStatus dwm_set_window_attribute(os::Hwnd hwnd, std::uint32_t attribute,
                                        std::span<const std::byte> value) override;
  // Both long-pointer calls can succeed with the value 0, so test the result, not the number.
  os::OsResult<std::int64_t> get_window_long_ptr(os::Hwnd hwnd, int index) override;
  os::OsResult<std::int64_t> set_window_long_ptr(os::Hwnd hwnd, int index, std::int64_t value) override;
  os::OsStatus set_window_pos(os::Hwnd hwnd, os::Hwnd insert_after, int x, int y, int cx, int cy,
                              std::uint32_t flags) override;
  // Takes the whole icon file and returns 0 when no image is found.
  int lookup_icon_id_from_directory_ex(std::span<const std::byte> file, bool icon, int cx, int cy,
                                       std::uint32_t flags) override;
  // Takes the bytes of one image, not the whole file.
  os::OsResult<os::Hicon> create_icon_from_resource_ex(std::span<const std::byte> image, bool icon,
                                                       std::uint32_t version, int cx, int cy,
                                                       std::uint32_t flags) override;
  os::OsResult<os::Hicon> create_icon(int width, int height, std::uint8_t planes, std::uint8_t bits_per_pixel,
                                      std::span<const std::uint8_t> and_mask,
                                      std::span<const std::uint8_t> xor_mask) override;
  // Gives the previously set icon, 0 if there was none.
  os::Hicon send_set_icon(os::Hwnd hwnd, std::uint32_t kind, os::Hicon icon) override;
  os::Hicon send_get_icon(os::Hwnd hwnd, std::uint32_t kind) override;
};

}  // namespace voxella::platform::win32
