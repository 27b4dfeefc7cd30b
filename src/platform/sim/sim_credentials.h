#pragma once
// The credential manager of the simulated desktop. Secrets live in memory only, for the life of
// the desktop; nothing is ever written to disk. Field limits and error numbers follow CredWriteW,
// CredReadW and CredDeleteW; a fault switch makes an operation fail with a chosen error number.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os/credential_port.h"
#include "platform/sim/sim_support.h"

namespace voxella::platform::sim {

enum class CredentialOp { Write, Read, Delete };

class SimCredentials final : public os::CredentialPort {
 public:
  os::OsStatus cred_write(const os::Credential& credential, std::uint32_t flags) override;
  os::OsResult<os::Credential> cred_read(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags) override;
  os::OsStatus cred_delete(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags) override;

  // Makes every `op` fail with `error` (a Windows error number) until cleared with nothing.
  void set_fault(CredentialOp op, std::optional<std::uint32_t> error);
  std::size_t size() const;

 private:
  using Key = std::pair<std::u16string, std::uint32_t>;  // lower-cased target name, type
  mutable std::mutex mutex_;
  std::map<Key, os::Credential> entries_;
  FaultSwitches<CredentialOp> faults_;
};

}  // namespace voxella::platform::sim
