/*
 * Converts between UTF-16 text and the bytes of a registry string value, low byte first, using
 * shifts so the result does not depend on the host's byte order.
 */
#include "platform/os/registry_port.h"

namespace voxella::platform::os {

std::vector<std::byte> reg_sz_data(std::u16string_view text) {
  std::vector<std::byte> data;
  // Two bytes per unit plus the NUL: "ab" takes 6.
  data.reserve((text.size() + 1) * 2);
  auto push_unit = [&](char16_t unit) {
    data.push_back(static_cast<std::byte>(unit & 0xFF));
    data.push_back(static_cast<std::byte>((unit >> 8) & 0xFF));
  };
  for (char16_t unit : text) push_unit(unit);
  push_unit(u'\0');
  return data;
}

OsResult<std::u16string> reg_sz_text(const std::vector<std::byte>& data) {
  if (data.size() % 2 != 0) return os_error(kErrorInvalidParameter);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    auto unit = static_cast<char16_t>(std::to_integer<unsigned>(data[i]) | (std::to_integer<unsigned>(data[i + 1]) << 8));
    // A missing NUL is accepted, and empty data gives empty text.
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace voxella::platform::os
