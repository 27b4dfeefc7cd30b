/*
 * Finds embedded pages by exact path, scanning the file table in order; the first match wins.
 */
#include "framework/embedded_pages.h"

namespace voxella::framework {

std::optional<std::string_view> FileTableStore::find(std::string_view path) const {
  for (const auto& f : files_) {
    // The view points at the table's bytes without copying them.
    if (f.path == path) return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}

std::unique_ptr<main::PageStore> make_embedded_pages() {
  return std::make_unique<FileTableStore>(detail::embedded_files());
}

}  // namespace voxella::framework
