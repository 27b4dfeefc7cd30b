#pragma once
// The page host's kept address: the port and the install label it served under last time, so a
// window's origin (and with it its pages' storage) survives a restart. The file is "<port>\n
// <install>\n". It is written through a temporary that is created fresh (never through a link or
// a file someone left there) in a folder that must belong to the user running the program, and
// renamed into place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::framework {

struct KeptAddress {
  std::optional<std::uint16_t> port;
  std::string install;  // empty: none kept
};

// The suffix of the temporary the file is written through.
inline constexpr std::string_view kPortFileTempSuffix = ".tmp";

// What the file holds; a missing, unreadable or malformed file (or one behind a link) keeps
// nothing, and a malformed install label is dropped on its own.
KeptAddress read_kept_address(const std::filesystem::path& file);

// Keeps `port` and `install`, creating the folder (private to this user) when missing. Refuses a
// folder that is a link or belongs to someone else.
base::Result<void> write_kept_address(const std::filesystem::path& file, std::uint16_t port, std::string_view install);

// Writes `text` as the whole of `file`, readable by this user only, the same careful way.
base::Result<void> write_private_file(const std::filesystem::path& file, std::string_view text);

}  // namespace voxella::framework
