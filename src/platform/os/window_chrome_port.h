#pragma once
// The native details of a window the shell sets itself: DWM attributes, the extended style,
// SetWindowPos, icons made from an icon file or from masks, and WM_SETICON / WM_GETICON.
// GetDpiForWindow is on the window port.

#include <cstdint>
#include <span>

#include "platform/os/input_port.h"
#include "platform/os/os_result.h"

namespace voxella::platform::os {

using Hicon = std::uint64_t;
inline constexpr Hicon kNullIcon = 0;

// DwmSetWindowAttribute attributes.
inline constexpr std::uint32_t kDwmwaCaptionColor = 35;
inline constexpr std::uint32_t kDwmwaTextColor = 36;
// GetWindowLongPtrW / SetWindowLongPtrW index and the style bit the shell adds.
inline constexpr int kGwlExStyle = -20;
inline constexpr std::int64_t kWsExDlgModalFrame = 0x1;
// SetWindowPos flags.
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpFrameChanged = 0x0020;
// LookupIconIdFromDirectoryEx / CreateIconFromResourceEx.
inline constexpr std::uint32_t kLrDefaultColor = 0x0;
inline constexpr std::uint32_t kIconResourceVersion = 0x00030000;
// WM_SETICON / WM_GETICON kinds.
inline constexpr std::uint32_t kIconSmall = 0;
inline constexpr std::uint32_t kIconBig = 1;
// What DwmSetWindowAttribute answers for an attribute the system does not know.
inline constexpr std::uint32_t kDwmAttributeUnsupported = kEInvalidArg;

class WindowChromePort {
 public:
  virtual ~WindowChromePort() = default;

  // DwmSetWindowAttribute: an HRESULT on failure.
  virtual OsStatus dwm_set_window_attribute(Hwnd hwnd, std::uint32_t attribute, std::span<const std::byte> value) = 0;
  // GetWindowLongPtrW / SetWindowLongPtrW: SetWindowLongPtrW answers the former value.
  virtual OsResult<std::int64_t> get_window_long_ptr(Hwnd hwnd, int index) = 0;
  virtual OsResult<std::int64_t> set_window_long_ptr(Hwnd hwnd, int index, std::int64_t value) = 0;
  virtual OsStatus set_window_pos(Hwnd hwnd, Hwnd insert_after, int x, int y, int cx, int cy,
                                  std::uint32_t flags) = 0;
  // LookupIconIdFromDirectoryEx: `file` is read as an icon group resource's directory (14-byte
  // entries ending in an id), and the id of the entry that fits `cx` x `cy` best is answered, 0
  // when none does.
  virtual int lookup_icon_id_from_directory_ex(std::span<const std::byte> file, bool icon, int cx, int cy,
                                               std::uint32_t flags) = 0;
  // CreateIconFromResourceEx over one image's bytes.
  virtual OsResult<Hicon> create_icon_from_resource_ex(std::span<const std::byte> image, bool icon,
                                                       std::uint32_t version, int cx, int cy,
                                                       std::uint32_t flags) = 0;
  // CreateIcon (no module) from an AND and an XOR mask.
  virtual OsResult<Hicon> create_icon(int width, int height, std::uint8_t planes, std::uint8_t bits_per_pixel,
                                      std::span<const std::uint8_t> and_mask,
                                      std::span<const std::uint8_t> xor_mask) = 0;
  // SendMessageW(WM_SETICON): the former icon of that kind.
  virtual Hicon send_set_icon(Hwnd hwnd, std::uint32_t kind, Hicon icon) = 0;
  // SendMessageW(WM_GETICON).
  virtual Hicon send_get_icon(Hwnd hwnd, std::uint32_t kind) = 0;
};

}  // namespace voxella::platform::os
