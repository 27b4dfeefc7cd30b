#pragma once
// A small reader of ICO files (32-bit bitmap images with their masks), and the writer of a
// one-image ICO the tray uses when its own icon cannot be decoded.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace voxella::app {

// A straight RGBA image, rows from the top.
struct IcoImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Every image of the file, in directory order; fails naming what is wrong. Only 32-bit
// uncompressed bitmaps are read: that is all the program ships.
base::Result<std::vector<IcoImage>> read_ico(std::span<const std::byte> file);

// An ICO holding `image` as one 32-bit bitmap with a clear mask.
std::vector<std::uint8_t> write_ico(const IcoImage& image);

// The tray's icon file (icons/tray.ico), embedded in the program.
std::span<const std::byte> tray_icon_file();

}  // namespace voxella::app
