#pragma once
// The credential-manager family: CredWriteW, CredReadW and CredDeleteW with their field limits
// and Windows error numbers (ERROR_NOT_FOUND for a missing credential). Chunking, key naming and
// the error texts stay in the program's credential store.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os_result.h"

namespace voxella::platform::os {

inline constexpr std::uint32_t kCredTypeGeneric = 1;
inline constexpr std::uint32_t kCredTypeDomainPassword = 2;
inline constexpr std::uint32_t kCredPersistSession = 1;
inline constexpr std::uint32_t kCredPersistLocalMachine = 2;
inline constexpr std::uint32_t kCredPersistEnterprise = 3;
inline constexpr std::uint32_t kCredPreserveCredentialBlob = 0x1;

// Field limits of the credential manager.
inline constexpr std::size_t kCredMaxCredentialBlobSize = 5 * 512;
inline constexpr std::size_t kCredMaxGenericTargetNameLength = 32767;
inline constexpr std::size_t kCredMaxUsernameLength = 513;
inline constexpr std::size_t kCredMaxStringLength = 256;

// CREDENTIALW without attributes; the blob is raw bytes.
struct Credential {
  std::uint32_t flags = 0;
  std::uint32_t type = kCredTypeGeneric;
  std::u16string target_name;
  std::u16string comment;
  std::uint32_t persist = kCredPersistLocalMachine;
  std::u16string target_alias;
  std::u16string user_name;
  std::vector<std::byte> blob;
};

class CredentialPort {
 public:
  virtual ~CredentialPort() = default;
  // CredWriteW: creates or replaces the credential named by (target_name, type).
  virtual OsStatus cred_write(const Credential& credential, std::uint32_t flags) = 0;
  // CredReadW (and CredFree): ERROR_NOT_FOUND when no such credential exists.
  virtual OsResult<Credential> cred_read(std::u16string_view target_name, std::uint32_t type,
                                         std::uint32_t flags) = 0;
  // CredDeleteW: ERROR_NOT_FOUND when no such credential exists.
  virtual OsStatus cred_delete(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags) = 0;
};

}  // namespace voxella::platform::os
