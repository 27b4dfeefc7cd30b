/*
 * Maps each known folder to a fixed place below the root and creates it when asked for, so a
 * returned path existed at that moment. A folder's fault is looked up first and stops the request
 * before anything is created. The default root is chosen from the environment.
 */
#include "platform/sim/sim_known_folders.h"

#include <cstdlib>
#include <system_error>

namespace voxella::platform::sim {
namespace {

constexpr const char* kSimFolderName = "voxella-sim";

std::filesystem::path relative_path(os::KnownFolder folder) {
  switch (folder) {
    case os::KnownFolder::LocalAppData: return "Users/user/AppData/Local";
    case os::KnownFolder::Profile: return "Users/user";
    case os::KnownFolder::Documents: return "Users/user/Documents";
  }
  return "Users/user";
}

}  // namespace

os::OsResult<std::filesystem::path> SimKnownFolders::ensure(const std::filesystem::path& relative) {
  std::filesystem::path path = root_ / relative;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Whatever the cause, a failed creation is reported as access denied.
  if (ec) return os::os_error(os::hresult_from_win32(os::kErrorAccessDenied));
  return path;
}

os::OsResult<std::filesystem::path> SimKnownFolders::sh_get_known_folder_path(os::KnownFolder folder) {
  {
    // The mutex covers just the fault lookup; the disk work runs outside it.
    std::lock_guard lock(mutex_);
    if (auto error = faults_.get(folder)) return os::os_error(*error);
  }
  return ensure(relative_path(folder));
}

os::OsResult<std::filesystem::path> SimKnownFolders::get_temp_path() {
  // Lies below the LocalAppData folder and has no fault switch, so it stays available while that
  // folder's fault is set.
  return ensure("Users/user/AppData/Local/Temp");
}

void SimKnownFolders::set_fault(os::KnownFolder folder, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mutex_);
  faults_.set(folder, hresult);
}

std::filesystem::path default_sim_root() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0')
    return std::filesystem::path(xdg) / kSimFolderName;
  // A variable that is set but empty counts as unset; with neither, the root goes to the system's
  // temporary folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".local" / "share" / kSimFolderName;
  return std::filesystem::temp_directory_path() / kSimFolderName;
}

}  // namespace voxella::platform::sim
