#include "framework/icon_image.h"

#include <cstdint>
#include <vector>

namespace voxella::framework {
namespace {

namespace os = platform::os;

// An icon file begins with a 6-byte header (reserved 0, type 1, count) and 16-byte entries
// whose last 8 bytes are the image's size and offset in the file. The directory look-up reads
// the layout of an icon group resource instead: 14-byte entries whose last 2 bytes are an id.
constexpr std::size_t kIconDirHeader = 6;
constexpr std::size_t kIconFileEntry = 16;
constexpr std::size_t kIconResourceEntry = 14;
constexpr std::size_t kEntryImageFields = 12;  // width .. bytes in resource, the same in both

std::uint32_t read_le(std::span<const std::byte> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

struct IconImagePlace {
  std::size_t size = 0;
  std::size_t offset = 0;
};
struct IconFileDirectory {
  std::vector<std::byte> resource_layout;  // what the look-up reads; entry i has id i + 1
  std::vector<IconImagePlace> images;      // where entry i's image lies in the file
};

// None unless `file` starts with a whole icon directory.
std::optional<IconFileDirectory> read_icon_file_directory(std::span<const std::byte> file) {
  if (file.size() < kIconDirHeader || read_le(file, 0, 2) != 0 || read_le(file, 2, 2) != 1) return std::nullopt;
  const std::size_t count = read_le(file, 4, 2);
  if (file.size() < kIconDirHeader + kIconFileEntry * count) return std::nullopt;
  IconFileDirectory dir;
  dir.resource_layout.reserve(kIconDirHeader + kIconResourceEntry * count);
  dir.resource_layout.assign(file.begin(), file.begin() + kIconDirHeader);
  for (std::size_t i = 0; i < count; ++i) {
    const auto entry = file.subspan(kIconDirHeader + kIconFileEntry * i, kIconFileEntry);
    dir.resource_layout.insert(dir.resource_layout.end(), entry.begin(), entry.begin() + kEntryImageFields);
    const auto id = static_cast<std::uint16_t>(i + 1);  // count is 16-bit, so every id fits
    dir.resource_layout.push_back(static_cast<std::byte>(id & 0xFF));
    dir.resource_layout.push_back(static_cast<std::byte>(id >> 8));
    dir.images.push_back(IconImagePlace{read_le(entry, 8, 4), read_le(entry, 12, 4)});
  }
  return dir;
}

}  // namespace

std::optional<std::span<const std::byte>> best_icon_image(os::WindowChromePort& chrome, std::span<const std::byte> file,
                                                          int px) {
  const auto dir = read_icon_file_directory(file);
  if (!dir) return std::nullopt;
  const int id = chrome.lookup_icon_id_from_directory_ex(dir->resource_layout, true, px, px, os::kLrDefaultColor);
  if (id < 1 || static_cast<std::size_t>(id) > dir->images.size()) return std::nullopt;
  const auto [size, offset] = dir->images[static_cast<std::size_t>(id) - 1];
  if (offset < 1 || offset > file.size() - 1 || size == 0 || size > file.size() - offset) return std::nullopt;
  return file.subspan(offset, size);
}

}  // namespace voxella::framework
