/*
 * Forwards clipboard and global-memory calls to Windows, converting handles at each call and
 * keeping no state of its own. The caller supplies the order: open, then empty, set, enumerate or
 * read, then close. A block to be set is allocated, locked, filled and unlocked before it is
 * handed over. Calls that return a bare value carry no error, so zero or null is their only sign
 * of failure.
 */
#include "platform/win32/win32_clipboard.h"

#include <windows.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {

os::OsStatus Win32Clipboard::open_clipboard(os::Hwnd owner) {
  if (!OpenClipboard(to_handle<HWND>(owner))) return os::os_error(last_error());
  return os::os_ok();
}

os::OsStatus Win32Clipboard::close_clipboard() {
  if (!CloseClipboard()) return os::os_error(last_error());
  return os::os_ok();
}

os::OsStatus Win32Clipboard::empty_clipboard() {
  if (!EmptyClipboard()) return os::os_error(last_error());
  return os::os_ok();
}

int Win32Clipboard::count_clipboard_formats() { return CountClipboardFormats(); }

// Pass 0 to start, then the last format returned; 0 comes back at the end of the list and also on
// failure.
std::uint32_t Win32Clipboard::enum_clipboard_formats(std::uint32_t previous) { return EnumClipboardFormats(previous); }

// The clipboard still owns this block, so the caller must not free it.
os::Hglobal Win32Clipboard::get_clipboard_data(std::uint32_t format) { return from_handle(GetClipboardData(format)); }

os::OsResult<os::Hglobal> Win32Clipboard::set_clipboard_data(std::uint32_t format, os::Hglobal block) {
  HANDLE set = SetClipboardData(format, to_handle<HANDLE>(block));
  // On success the system owns the block; on failure it stays with the caller, who must free it.
  if (set == nullptr) return os::os_error(last_error());
  return from_handle(set);
}

std::uint32_t Win32Clipboard::get_clipboard_sequence_number() { return GetClipboardSequenceNumber(); }

bool Win32Clipboard::is_clipboard_format_available(std::uint32_t format) {
  return IsClipboardFormatAvailable(format) != FALSE;
}

os::OsResult<std::uint32_t> Win32Clipboard::register_clipboard_format(std::u16string_view name) {
  const std::wstring wide = to_wide(name);
  const UINT format = RegisterClipboardFormatW(wide.c_str());
  if (format == 0) return os::os_error(last_error());
  return static_cast<std::uint32_t>(format);
}

os::OsResult<os::Hglobal> Win32Clipboard::global_alloc(std::uint32_t flags, std::size_t bytes) {
  HGLOBAL block = GlobalAlloc(flags, bytes);
  if (block == nullptr) return os::os_error(last_error());
  return from_handle(block);
}

// Returns 0 once freed; on failure the same handle comes back.
os::Hglobal Win32Clipboard::global_free(os::Hglobal block) { return from_handle(GlobalFree(to_handle<HGLOBAL>(block))); }

std::size_t Win32Clipboard::global_size(os::Hglobal block) { return GlobalSize(to_handle<HGLOBAL>(block)); }

std::byte* Win32Clipboard::global_lock(os::Hglobal block) {
  return static_cast<std::byte*>(GlobalLock(to_handle<HGLOBAL>(block)));
}

bool Win32Clipboard::global_unlock(os::Hglobal block) {
  // GlobalUnlock answers FALSE with NO_ERROR once the lock count reaches zero: that is success.
  SetLastError(NO_ERROR);
  if (GlobalUnlock(to_handle<HGLOBAL>(block))) return true;
  return GetLastError() == NO_ERROR;
}

}  // namespace voxella::platform::win32
