#pragma once
// The registry port on Win32: the Reg*W calls on real keys; the predefined roots are mapped to
// the system's own values.

#include "platform/os/registry_port.h"

namespace voxella::platform::win32 {

class Win32Registry final : public os::RegistryPort {
 public:
  os::OsResult<os::Hkey> reg_open_key_ex(os::Hkey root, std::u16string_view sub_key, std::uint32_t access) override;
  os::OsResult<os::Hkey> reg_create_key_ex(os::Hkey root, std::u16string_view sub_key, std::uint32_t options,
                                           std::uint32_t access) override;
  os::OsResult<os::RegValue> reg_query_value_ex(os::Hkey key, std::u16string_view name) override;
  os::OsStatus reg_set_value_ex(os::Hkey key, std::u16string_view name, std::uint32_t type,
                                const std::vector<std::byte>& data) override;
  os::OsStatus reg_delete_value(os::Hkey key, std::u16string_view name) override;
  os::OsStatus reg_close_key(os::Hkey key) override;
};

}  // namespace voxella::platform::win32
