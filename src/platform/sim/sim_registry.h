#pragma once
// The registry of the simulated desktop: an in-memory tree of keys and typed values under the
// predefined roots. Key and value names compare without regard to case; a missing key or value
// is ERROR_FILE_NOT_FOUND, an operation the key was not opened for is ERROR_ACCESS_DENIED, and a
// fault switch makes an operation fail with a chosen error number.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os/registry_port.h"
#include "platform/sim/sim_support.h"

namespace voxella::platform::sim {

enum class RegistryOp { Open, Create, Query, Set, Delete };

class SimRegistry final : public os::RegistryPort {
 public:
  os::OsResult<os::Hkey> reg_open_key_ex(os::Hkey root, std::u16string_view sub_key, std::uint32_t access) override;
  os::OsResult<os::Hkey> reg_create_key_ex(os::Hkey root, std::u16string_view sub_key, std::uint32_t options,
                                           std::uint32_t access) override;
  os::OsResult<os::RegValue> reg_query_value_ex(os::Hkey key, std::u16string_view name) override;
  os::OsStatus reg_set_value_ex(os::Hkey key, std::u16string_view name, std::uint32_t type,
                                const std::vector<std::byte>& data) override;
  os::OsStatus reg_delete_value(os::Hkey key, std::u16string_view name) override;
  os::OsStatus reg_close_key(os::Hkey key) override;

  void set_fault(RegistryOp op, std::optional<std::uint32_t> error);
  // Keys left open; a program that forgets to close shows here.
  std::size_t open_keys() const;

 private:
  struct Value {
    std::u16string name;
    os::RegValue value;
  };
  struct OpenKey {
    std::u16string path;  // folded: root prefix and sub-key
    std::uint32_t access = 0;
  };
  std::optional<std::u16string> path_of(os::Hkey root, std::u16string_view sub_key) const;

  mutable std::mutex mutex_;
  std::map<std::u16string, std::map<std::u16string, Value>> keys_;
  std::map<os::Hkey, OpenKey> open_;
  os::Hkey next_key_ = 0x1F0;
  FaultSwitches<RegistryOp> faults_;
};

}  // namespace voxella::platform::sim
