/*
 * Forwards window styling and icon calls to Win32, converting port handles and byte spans on the
 * way in and error codes on the way out. The methods keep no state and do not depend on each
 * other, except that an icon is normally made from a file in two steps: the lookup finds an image
 * in the directory, and the create call turns that image's bytes into a handle.
 */
#include "platform/win32/win32_window_chrome.h"

#include <windows.h>
#include <dwmapi.h>

#include <vector>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

HWND hwnd_of(os::Hwnd hwnd) { return to_handle<HWND>(hwnd); }
HICON icon_of(os::Hicon icon) { return to_handle<HICON>(icon); }

// The resource functions take writable pointers but only read; a copy keeps the caller's bytes const.
std::vector<BYTE> copy_of(std::span<const std::byte> bytes) {
  std::vector<BYTE> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<BYTE>(bytes[i]);
  return out;
}

}  // namespace

// The byte span must have the size the attribute expects. The HRESULT is passed on with its bits
// unchanged, so E_INVALIDARG arrives as 0x80070057.
os::OsStatus Win32WindowChrome::dwm_set_window_attribute(os::Hwnd hwnd, std::uint32_t attribute,
                                                         std::span<const std::byte> value) {
  const HRESULT hr = DwmSetWindowAttribute(hwnd_of(hwnd), attribute, value.data(), static_cast<DWORD>(value.size()));
  if (FAILED(hr)) return os::os_error(static_cast<std::uint32_t>(hr));
  return os::os_ok();
}

os::OsResult<std::int64_t> Win32WindowChrome::get_window_long_ptr(os::Hwnd hwnd, int index) {
  SetLastError(ERROR_SUCCESS);  // 0 is also a valid style: only the error number tells
  const LONG_PTR value = GetWindowLongPtrW(hwnd_of(hwnd), index);
  if (value == 0 && GetLastError() != ERROR_SUCCESS) return os::os_error(last_error());
  return static_cast<std::int64_t>(value);
}

// Returns the former value. As that may rightly be 0, the last error is cleared first and a 0
// counts as failure only when the call has set an error.
os::OsResult<std::int64_t> Win32WindowChrome::set_window_long_ptr(os::Hwnd hwnd, int index, std::int64_t value) {
  SetLastError(ERROR_SUCCESS);
  const LONG_PTR former = SetWindowLongPtrW(hwnd_of(hwnd), index, static_cast<LONG_PTR>(value));
  if (former == 0 && GetLastError() != ERROR_SUCCESS) return os::os_error(last_error());
  return static_cast<std::int64_t>(former);
}

os::OsStatus Win32WindowChrome::set_window_pos(os::Hwnd hwnd, os::Hwnd insert_after, int x, int y, int cx, int cy,
                                               std::uint32_t flags) {
  if (!SetWindowPos(hwnd_of(hwnd), hwnd_of(insert_after), x, y, cx, cy, flags)) return os::os_error(last_error());
  return os::os_ok();
}

int Win32WindowChrome::lookup_icon_id_from_directory_ex(std::span<const std::byte> file, bool icon, int cx, int cy,
                                                        std::uint32_t flags) {
  std::vector<BYTE> bytes = copy_of(file);
  // An empty vector may have a null data pointer, so the call is skipped; 0 is also what the
  // system function returns on failure.
  if (bytes.empty()) return 0;
  return LookupIconIdFromDirectoryEx(bytes.data(), icon ? TRUE : FALSE, cx, cy, flags);
}

os::OsResult<os::Hicon> Win32WindowChrome::create_icon_from_resource_ex(std::span<const std::byte> image, bool icon,
                                                                        std::uint32_t version, int cx, int cy,
                                                                        std::uint32_t flags) {
  std::vector<BYTE> bytes = copy_of(image);
  // Clears any older error, so the check below sees only what this call set.
  SetLastError(ERROR_SUCCESS);
  HICON made = CreateIconFromResourceEx(bytes.data(), static_cast<DWORD>(bytes.size()), icon ? TRUE : FALSE, version,
                                        cx, cy, flags);
  // The call can fail without setting an error number; the fallback keeps such a failure from
  // carrying code 0, which means success.
  if (!made) return os::os_error(last_error() != 0 ? last_error() : os::kErrorInvalidParameter);
  return from_handle(made);
}

// CreateIcon receives no lengths, so the caller must size both masks for the given dimensions. A
// 32 by 32 AND mask, at one bit per pixel, takes 4 bytes a row, 128 in all.
os::OsResult<os::Hicon> Win32WindowChrome::create_icon(int width, int height, std::uint8_t planes,
                                                       std::uint8_t bits_per_pixel,
                                                       std::span<const std::uint8_t> and_mask,
                                                       std::span<const std::uint8_t> xor_mask) {
  HICON made = CreateIcon(nullptr, width, height, planes, bits_per_pixel, and_mask.data(), xor_mask.data());
  if (!made) return os::os_error(last_error() != 0 ? last_error() : os::kErrorInvalidParameter);
  return from_handle(made);
}

// Returns the icon set before. SendMessageW waits until the window has handled the message, so a
// hung window blocks the caller.
os::Hicon Win32WindowChrome::send_set_icon(os::Hwnd hwnd, std::uint32_t kind, os::Hicon icon) {
  return static_cast<os::Hicon>(
      SendMessageW(hwnd_of(hwnd), WM_SETICON, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(icon_of(icon))));
}

os::Hicon Win32WindowChrome::send_get_icon(os::Hwnd hwnd, std::uint32_t kind) {
  return static_cast<os::Hicon>(SendMessageW(hwnd_of(hwnd), WM_GETICON, static_cast<WPARAM>(kind), 0));
}

}  // namespace voxella::platform::win32
