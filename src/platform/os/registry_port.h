#pragma once
// The registry family, as far as the program uses it (the per-user Run key): open, create,
// query, set and delete a value, close; every failure is the LSTATUS the call returns
// (ERROR_FILE_NOT_FOUND for a missing key or value).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os_result.h"

namespace voxella::platform::os {

using Hkey = std::uint64_t;

inline constexpr Hkey kHkeyCurrentUser = 0x80000001;
inline constexpr Hkey kHkeyLocalMachine = 0x80000002;

// Access rights, options and value types.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;
inline constexpr std::uint32_t kRegOptionNonVolatile = 0x0;
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

// A value as RegQueryValueExW gives it: its type and its data bytes.
struct RegValue {
  std::uint32_t type = kRegNone;
  std::vector<std::byte> data;
};

class RegistryPort {
 public:
  virtual ~RegistryPort() = default;
  // RegOpenKeyExW(root, sub_key, 0, access).
  virtual OsResult<Hkey> reg_open_key_ex(Hkey root, std::u16string_view sub_key, std::uint32_t access) = 0;
  // RegCreateKeyExW: opens the key, creating it and its parents when missing.
  virtual OsResult<Hkey> reg_create_key_ex(Hkey root, std::u16string_view sub_key, std::uint32_t options,
                                           std::uint32_t access) = 0;
  virtual OsResult<RegValue> reg_query_value_ex(Hkey key, std::u16string_view name) = 0;
  virtual OsStatus reg_set_value_ex(Hkey key, std::u16string_view name, std::uint32_t type,
                                    const std::vector<std::byte>& data) = 0;
  virtual OsStatus reg_delete_value(Hkey key, std::u16string_view name) = 0;
  virtual OsStatus reg_close_key(Hkey key) = 0;
};

// REG_SZ data: the text as UTF-16LE with its terminating NUL.
// The text of REG_SZ data, up to the first NUL; ERROR_INVALID_PARAMETER for an odd byte count.
inline std::vector<std::byte> reg_sz_data(std::u16string_view text) {
  std::vector<std::byte> data;
  data.reserve((text.size() + 1) * 2);
  auto push_unit = [&](char16_t unit) {
    data.push_back(static_cast<std::byte>(unit & 0xFF));
    data.push_back(static_cast<std::byte>((unit >> 8) & 0xFF));
  };
  for (char16_t unit : text) push_unit(unit);
  push_unit(u'\0');
  return data;
}

inline OsResult<std::u16string> reg_sz_text(const std::vector<std::byte>& data) {
  if (data.size() % 2 != 0) return os_error(kErrorInvalidParameter);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    auto unit = static_cast<char16_t>(std::to_integer<unsigned>(data[i]) | (std::to_integer<unsigned>(data[i + 1]) << 8));
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}


// Owns an open key and closes it on every way out.
class RegKey {
 public:
  RegKey(RegistryPort& port, Hkey key) : port_(&port), key_(key) {}
  ~RegKey() {
    if (key_ != 0) (void)port_->reg_close_key(key_);  // nothing to do about a failing close
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  Hkey get() const { return key_; }

 private:
  RegistryPort* port_;
  Hkey key_;
};

}  // namespace voxella::platform::os
