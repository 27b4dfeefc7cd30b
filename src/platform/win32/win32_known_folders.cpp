/*
 * Answers each folder question by asking Windows anew and copying the wide string it returns into
 * a path; a failed call comes back as that call's error.
 */
#include "platform/win32/win32_known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {

os::OsResult<std::filesystem::path> Win32KnownFolders::sh_get_known_folder_path(os::KnownFolder folder) {
  const KNOWNFOLDERID* id = &FOLDERID_LocalAppData;
  switch (folder) {
    case os::KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
    case os::KnownFolder::Profile: id = &FOLDERID_Profile; break;
    case os::KnownFolder::Documents: id = &FOLDERID_Documents; break;
  }
  CoTaskMemString path;
  // The shell allocates this string and leaves freeing it to the caller, even when the call fails.
  const HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, path.put());
  if (FAILED(hr)) return hresult_error(hr);
  return std::filesystem::path(path.get());
}

os::OsResult<std::filesystem::path> Win32KnownFolders::get_temp_path() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0) return os::os_error(last_error());
  // On success the length leaves out the terminating null, so the path holds only real characters.
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace voxella::platform::win32
