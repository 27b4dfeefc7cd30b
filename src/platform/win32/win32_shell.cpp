/*
 * Opens files and addresses with their default action, shows a file selected in File Explorer, and
 * marks a file as coming from the internet. Opening either kind takes the same route through
 * ShellExecuteW, while a reveal starts its own process through Win32Processes.
 */
#include "platform/win32/win32_shell.h"

#include <windows.h>

#include <shellapi.h>

#include <string_view>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_processes.h"

namespace voxella::platform::win32 {
namespace {

// Zone 3 is the Internet zone, in the form Windows itself writes.
constexpr std::string_view kZoneMark = "[ZoneTransfer]\r\nZoneId=3\r\n";

// ShellExecuteW answers a value above 32 on success, else an error number of its own.
os::OsStatus shell_execute(const std::u16string& file) {
  const std::wstring wide = to_wide(file);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return os::os_ok();
  const std::uint32_t error = last_error();
  // With no last error set, the returned number stands in, such as 2 for a file not found.
  return os::os_error(error != 0 ? error : static_cast<std::uint32_t>(result));
}

}  // namespace

os::OsStatus Win32Shell::open_path(const std::u16string& path) { return shell_execute(path); }

os::OsStatus Win32Shell::open_url(const std::u16string& url) { return shell_execute(url); }

// Started without a command interpreter: explorer.exe from the Windows folder, one argument.
os::OsStatus Win32Shell::reveal_path(const std::u16string& path) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return os::os_error(last_error());
  std::u16string explorer = to_u16(folder, length) + u"\\explorer.exe";
  Win32Processes processes;
  // The switch and the path form one argument, so a path with a blank is quoted together with the
  // switch. Success means only that Explorer was started.
  auto child = processes.spawn(explorer, {u"/select," + path});
  if (!child) return os::os_error(child.error());
  return os::os_ok();
}

os::OsStatus Win32Shell::mark_downloaded(const std::u16string& path) {
  const std::wstring stream = to_wide(path + u":Zone.Identifier");
  // The mark lives in an alternate data stream and replaces an earlier one. Where the file system
  // has no such streams, this open fails. On NTFS it would create a missing file, so the download
  // must exist first.
  UniqueHandle file(CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return os::os_error(last_error());
  DWORD written = 0;
  if (!WriteFile(file.get(), kZoneMark.data(), static_cast<DWORD>(kZoneMark.size()), &written, nullptr) ||
      written != kZoneMark.size()) {
    return os::os_error(last_error());
  }
  return os::os_ok();
}

}  // namespace voxella::platform::win32
