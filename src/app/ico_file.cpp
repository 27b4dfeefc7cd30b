/*
 * Converts between icon files and top-down RGBA images. read_ico checks the header and the
 * directory, then hands each entry's bytes to read_bitmap, which holds the bitmap header against
 * the entry before it copies pixels. Reading is all or nothing: the first bad image fails the
 * whole call. write_ico lays out the same structure for one image. Numbers are put together byte
 * by byte, low byte first, so the host's byte order and alignment play no part.
 */
#include "app/ico_file.h"

#include <fmt/format.h>

#include <cstring>

namespace voxella::app {
namespace {

constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kEntryBytes = 16;
constexpr std::size_t kInfoHeaderBytes = 40;
constexpr std::uint16_t kIconType = 1;
constexpr std::uint16_t kBitsPerPixel = 32;
// A 0 in the directory's one-byte size means 256 pixels.
constexpr std::uint32_t kLargestSide = 256;

// Does no bounds check of its own: callers must have made sure that the bytes at `at` exist. The
// same holds for u32.
std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}
std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
// Writes the low 16 bits, low byte first; higher bits are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFFu);
  put16(out, v >> 16);
}
// One bit per pixel, each row padded to a multiple of 32 bits: a width of 16 takes 4 bytes, a
// width of 33 takes 8.
std::size_t mask_row_bytes(std::uint32_t width) { return ((width + 31) / 32) * 4; }

// `side_w` and `side_h` are the directory's sizes with 0 already turned into 256, so neither
// exceeds 256 and the size sums below cannot overflow.
base::Result<IcoImage> read_bitmap(std::span<const std::byte> data, std::uint32_t side_w, std::uint32_t side_h) {
  if (data.size() < kInfoHeaderBytes) return base::Err("image shorter than its bitmap header");
  // A bitmap header starts with its own length. A PNG starts with its signature instead and is
  // refused here.
  if (u32(data, 0) != kInfoHeaderBytes) return base::Err("image is not a bitmap (PNG images are not read)");
  const std::uint32_t width = u32(data, 4);
  const std::uint32_t height2 = u32(data, 8);
  // The stored height counts the pixel rows and the mask rows, so a 32 x 32 image says 64. A
  // negative height, which marks top-down rows, reads as a huge unsigned number and fails here
  // too; the copy below can therefore count on bottom-up rows.
  if (width != side_w || height2 != side_h * 2)
    return base::Err(
        fmt::format("bitmap of {} x {} does not match its entry of {} x {}", width, height2 / 2, side_w, side_h));
  if (u16(data, 14) != kBitsPerPixel) return base::Err(fmt::format("bitmap has {} bits per pixel", u16(data, 14)));
  if (u32(data, 16) != 0) return base::Err("compressed bitmap");
  const std::size_t pixels = static_cast<std::size_t>(width) * side_h * 4;
  const std::size_t mask = mask_row_bytes(width) * side_h;
  // The mask must be present although its bits are not used. Extra bytes after it are accepted.
  if (data.size() < kInfoHeaderBytes + pixels + mask) return base::Err("bitmap shorter than its pixels and mask");
  IcoImage image{width, side_h, std::vector<std::uint8_t>(pixels)};
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < side_h; ++y) {
    const std::size_t from = kInfoHeaderBytes + static_cast<std::size_t>(side_h - 1 - y) * row;  // bottom-up
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t s = from + static_cast<std::size_t>(x) * 4;
      std::uint8_t* d = &image.rgba[static_cast<std::size_t>(y) * row + static_cast<std::size_t>(x) * 4];
      // Stored as blue, green, red, alpha; the first and third bytes change places.
      d[0] = std::to_integer<std::uint8_t>(data[s + 2]);
      d[1] = std::to_integer<std::uint8_t>(data[s + 1]);
      d[2] = std::to_integer<std::uint8_t>(data[s]);
      d[3] = std::to_integer<std::uint8_t>(data[s + 3]);
    }
  }
  return image;
}

}  // namespace

base::Result<std::vector<IcoImage>> read_ico(std::span<const std::byte> file) {
  if (file.size() < kHeaderBytes) return base::Err("file shorter than the icon header");
  if (u16(file, 0) != 0 || u16(file, 2) != kIconType) return base::Err("not an icon file");
  const std::size_t count = u16(file, 4);
  if (count == 0) return base::Err("icon file holds no image");
  // Checked once for the whole directory, so the loop can read any entry's fields without further
  // tests.
  if (file.size() < kHeaderBytes + count * kEntryBytes) return base::Err("icon directory is cut short");
  std::vector<IcoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderBytes + i * kEntryBytes;
    const std::uint32_t w = std::to_integer<std::uint32_t>(file[at]);
    const std::uint32_t h = std::to_integer<std::uint32_t>(file[at + 1]);
    const std::uint32_t size = u32(file, at + 8);
    const std::uint32_t offset = u32(file, at + 12);
    // Compared by subtraction, because offset + size could wrap in 32 bits: 4294967295 + 2 would
    // give 1. The first test keeps the subtraction from going below zero.
    if (offset > file.size() || size > file.size() - offset)
      return base::Err(fmt::format("image {} lies outside the file", i + 1));
    auto image = read_bitmap(file.subspan(offset, size), w == 0 ? kLargestSide : w, h == 0 ? kLargestSide : h);
    if (!image) return base::Err(fmt::format("image {}: {}", i + 1, image.error()));
    images.push_back(std::move(*image));
  }
  return images;
}

// Expects `rgba` to hold width * height * 4 bytes. A 32 x 32 image gives 40 + 4096 + 128 = 4264
// bytes of data and a file of 4286.
std::vector<std::uint8_t> write_ico(const IcoImage& image) {
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height * 4;
  const std::size_t mask = mask_row_bytes(image.width) * image.height;
  const auto data_bytes = static_cast<std::uint32_t>(kInfoHeaderBytes + pixels + mask);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + kEntryBytes + data_bytes);
  put16(out, 0);
  put16(out, kIconType);
  put16(out, 1);
  out.push_back(static_cast<std::uint8_t>(image.width >= kLargestSide ? 0 : image.width));
  out.push_back(static_cast<std::uint8_t>(image.height >= kLargestSide ? 0 : image.height));
  out.push_back(0);  // no palette
  out.push_back(0);
  put16(out, 1);  // planes
  put16(out, kBitsPerPixel);
  put32(out, data_bytes);
  // The data follows the single directory entry directly, at byte 22.
  put32(out, static_cast<std::uint32_t>(kHeaderBytes + kEntryBytes));
  put32(out, kInfoHeaderBytes);
  put32(out, image.width);
  put32(out, image.height * 2);  // pixels and mask
  put16(out, 1);
  put16(out, kBitsPerPixel);
  put32(out, 0);  // uncompressed
  put32(out, static_cast<std::uint32_t>(pixels + mask));
  // The last 16 bytes of the 40-byte bitmap header, left at zero.
  for (int i = 0; i < 4; ++i) put32(out, 0);
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  // The test comes before the decrement, so the unsigned counter runs from height - 1 down to 0,
  // and a height of 0 writes no row.
  for (std::uint32_t y = image.height; y-- > 0;) {  // bottom-up
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[y * row + static_cast<std::size_t>(x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  out.insert(out.end(), mask, 0);  // alpha decides; the AND mask is clear
  return out;
}

}  // namespace voxella::app
