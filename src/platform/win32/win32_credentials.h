#pragma once
// The credential port on Win32: CredWriteW, CredReadW (with CredFree) and CredDeleteW of the
// signed-in user's credential manager.

#include "platform/os/credential_port.h"

namespace voxella::platform::win32 {

class Win32Credentials final : public os::CredentialPort {
 public:
  os::OsStatus cred_write(const os::Credential& credential, std::uint32_t flags) override;
  os::OsResult<os::Credential> cred_read(std::u16string_view target_name, std::uint32_t type,
                                         std::uint32_t flags) override;
  os::OsStatus cred_delete(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags) override;
};

}  // namespace voxella::platform::win32
