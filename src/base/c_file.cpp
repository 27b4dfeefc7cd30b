#include "base/c_file.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace voxella::base {

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
  const std::string narrow(mode);
  const std::wstring wide_mode(narrow.begin(), narrow.end());
  std::FILE* file = _wfopen(path.c_str(), wide_mode.c_str());
  // The C runtime refuses a folder as access denied; name it as Linux does.
  if (file == nullptr && errno == EACCES) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) errno = EISDIR;
  }
  return file;
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace voxella::base
