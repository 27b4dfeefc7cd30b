#pragma once
// Known folders: SHGetKnownFolderPath for the local application-data, profile and Documents
// folders, and GetTempPathW. Failures are HRESULTs (the temp folder's a Win32 error number).

#include <filesystem>

#include "platform/os/os_result.h"

namespace voxella::platform::os {

enum class KnownFolder { LocalAppData, Profile, Documents };

class KnownFolderPort {
 public:
  virtual ~KnownFolderPort() = default;
  virtual OsResult<std::filesystem::path> sh_get_known_folder_path(KnownFolder folder) = 0;
  virtual OsResult<std::filesystem::path> get_temp_path() = 0;
};

}  // namespace voxella::platform::os
