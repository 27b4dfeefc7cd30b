/*
 * Looks up one environment variable and returns a copy of its value, so later changes to the
 * environment do not affect the result.
 */
#include "base/environment.h"

#include <cstdlib>

#if defined(_WIN32)
#include <cwchar>

#include "base/utf8.h"
#endif

namespace voxella::base {

std::optional<std::string> environment_variable(std::string_view name) {
#if defined(_WIN32)
  // Widens byte by byte, which is correct for ASCII names alone.
  const std::wstring wide_name(name.begin(), name.end());
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return utf8::from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(value), std::wcslen(value)));
#else
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace voxella::base
