#pragma once
// The shell port on Win32: ShellExecuteW for a file's or an address's default action, File
// Explorer started directly for a reveal, and the Zone.Identifier stream of a downloaded file.

#include "platform/os/shell_port.h"

namespace voxella::platform::win32 {

class Win32Shell final : public os::ShellPort {
 public:
  os::OsStatus open_path(const std::u16string& path) override;
  os::OsStatus reveal_path(const std::u16string& path) override;
  os::OsStatus open_url(const std::u16string& url) override;
  os::OsStatus mark_downloaded(const std::u16string& path) override;
};

}  // namespace voxella::platform::win32
