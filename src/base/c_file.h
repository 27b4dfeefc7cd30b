#pragma once
// Opens a C stdio file by std::filesystem path on every platform: fopen with the path's bytes on
// Linux, _wfopen with its UTF-16 form on Windows (where the narrow fopen would read the name in
// the ANSI code page).

#include <cstdio>
#include <filesystem>

namespace voxella::base {

// As std::fopen: null with errno set on failure. `mode` is ASCII ("rb", "ab", ...). A folder
// fails with EISDIR on Windows; on Linux it opens for reading and its first read fails so.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

}  // namespace voxella::base
