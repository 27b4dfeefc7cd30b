#pragma once
// The pages built into the executable (ui/dist at build time) as a page store.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "main/page_store.h"

namespace voxella::framework {

struct EmbeddedFile {
  std::string_view path;  // relative to the pages' root, '/'-separated: "assets/main-1a2b.js"
  const unsigned char* data;
  std::size_t size;
};

namespace detail {
// Defined by the generated table.
std::span<const EmbeddedFile> embedded_files();
}  // namespace detail

// A store over any table of files (the embedded one, or a test's own).
class FileTableStore : public main::PageStore {
 public:
  explicit FileTableStore(std::span<const EmbeddedFile> files) : files_(files) {}
  std::optional<std::string_view> find(std::string_view path) const override;

 private:
  std::span<const EmbeddedFile> files_;
};

// The store of the embedded pages.
std::unique_ptr<main::PageStore> make_embedded_pages();

}  // namespace voxella::framework
