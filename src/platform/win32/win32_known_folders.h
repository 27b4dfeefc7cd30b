#pragma once
// The known-folder port on Win32: SHGetKnownFolderPath and GetTempPathW.

#include "platform/os/known_folder_port.h"

namespace voxella::platform::win32 {

class Win32KnownFolders final : public os::KnownFolderPort {
 public:
  os::OsResult<std::filesystem::path> sh_get_known_folder_path(os::KnownFolder folder) override;
  os::OsResult<std::filesystem::path> get_temp_path() override;
};

}  // namespace voxella::platform::win32
