/*
 * Passes registry requests on to the Reg*W functions, turning names into null-terminated wide
 * strings and key numbers into HKEYs and back. Opening or creating a key gives the caller a handle
 * to use in the value calls and then to return through reg_close_key; nothing here remembers it.
 * These functions return their error code directly, so the last error is not consulted.
 */
#include "platform/win32/win32_registry.h"

#include <windows.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

// The port's roots are the 32-bit values; the system's predefined HKEYs are sign-extended.
HKEY key_of(os::Hkey key) {
  // In a 64-bit process HKEY_CURRENT_USER is 0xFFFFFFFF80000001, so merely widening 0x80000001
  // would not name the root.
  if (key == os::kHkeyCurrentUser) return HKEY_CURRENT_USER;
  if (key == os::kHkeyLocalMachine) return HKEY_LOCAL_MACHINE;
  return to_handle<HKEY>(key);
}

os::OsStatus status(LSTATUS code) {
  if (code != ERROR_SUCCESS) return status_error(code);
  return os::os_ok();
}

}  // namespace

os::OsResult<os::Hkey> Win32Registry::reg_open_key_ex(os::Hkey root, std::u16string_view sub_key, std::uint32_t access) {
  const std::wstring name = to_wide(sub_key);
  HKEY opened = nullptr;
  if (LSTATUS code = RegOpenKeyExW(key_of(root), name.c_str(), 0, access, &opened); code != ERROR_SUCCESS) {
    return status_error(code);
  }
  return from_handle(opened);
}

// Opens the key if it already exists; the caller is not told which of the two happened.
os::OsResult<os::Hkey> Win32Registry::reg_create_key_ex(os::Hkey root, std::u16string_view sub_key,
                                                        std::uint32_t options, std::uint32_t access) {
  const std::wstring name = to_wide(sub_key);
  HKEY created = nullptr;
  const LSTATUS code =
      RegCreateKeyExW(key_of(root), name.c_str(), 0, nullptr, options, access, nullptr, &created, nullptr);
  if (code != ERROR_SUCCESS) return status_error(code);
  return from_handle(created);
}

os::OsResult<os::RegValue> Win32Registry::reg_query_value_ex(os::Hkey key, std::u16string_view name) {
  const std::wstring value_name = to_wide(name);
  // The value may grow between the size query and the read; ask again until it fits.
  for (;;) {
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer the call reports only the size in bytes.
    LSTATUS code = RegQueryValueExW(key_of(key), value_name.c_str(), nullptr, &type, nullptr, &size);
    if (code != ERROR_SUCCESS) return status_error(code);
    os::RegValue value;
    value.data.resize(size);
    code = RegQueryValueExW(key_of(key), value_name.c_str(), nullptr, &type,
                            reinterpret_cast<LPBYTE>(value.data.data()), &size);
    // If the value grew from 10 to 20 bytes since the size query, the read lands here and the loop
    // starts over with 20.
    if (code == ERROR_MORE_DATA) continue;
    if (code != ERROR_SUCCESS) return status_error(code);
    // The value may also have shrunk, so the bytes not filled are cut off. The data stays raw: a
    // string's terminating null, if stored, is still in it.
    value.data.resize(size);
    value.type = type;
    return value;
  }
}

// The data is stored byte for byte, so for a string type the caller must include the terminating
// null. An empty name sets the key's default value.
os::OsStatus Win32Registry::reg_set_value_ex(os::Hkey key, std::u16string_view name, std::uint32_t type,
                                             const std::vector<std::byte>& data) {
  const std::wstring value_name = to_wide(name);
  return status(RegSetValueExW(key_of(key), value_name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size())));
}

// A value that does not exist is reported as an error, not as done.
os::OsStatus Win32Registry::reg_delete_value(os::Hkey key, std::u16string_view name) {
  const std::wstring value_name = to_wide(name);
  return status(RegDeleteValueW(key_of(key), value_name.c_str()));
}

os::OsStatus Win32Registry::reg_close_key(os::Hkey key) { return status(RegCloseKey(key_of(key))); }

}  // namespace voxella::platform::win32
