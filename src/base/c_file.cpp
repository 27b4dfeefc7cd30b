#include "base/c_file.h"

#include <string>

namespace voxella::base {

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
  const std::string narrow(mode);
  const std::wstring wide_mode(narrow.begin(), narrow.end());
  return _wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace voxella::base
