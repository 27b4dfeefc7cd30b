/*
 * Draws the default window icon at compile time from a character grid, so no image file is read or
 * decoded at run time. render turns the grid into RGBA bytes, and default_window_icon passes them
 * on with the side length.
 */
#include "main/default_icon.h"

#include <array>
#include <string_view>

namespace voxella::main {
namespace {

constexpr std::uint8_t kCharcoal[4] = {38, 38, 43, 255};
constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};
constexpr std::uint8_t kClear[4] = {0, 0, 0, 0};

// '#' is the mark, '.' the square; the four corner pixels are cut out below.
// clang-format off
constexpr std::string_view kMark[kDefaultIconSide] = {
    "................",
    "................",
    "................",
    "...##......##...",
    "...##......##...",
    "....##....##....",
    "....##....##....",
    ".....##..##.....",
    ".....##..##.....",
    "......####......",
    "......####......",
    ".......##.......",
    "................",
    "................",
    "................",
    "................",
};
// clang-format on

constexpr std::size_t kIconBytes = std::size_t{kDefaultIconSide} * kDefaultIconSide * kRgbaBytesPerPixel;

constexpr std::array<std::uint8_t, kIconBytes> render() {
  std::array<std::uint8_t, kIconBytes> pixels{};
  constexpr std::uint32_t last = kDefaultIconSide - 1;
  for (std::uint32_t row = 0; row < kDefaultIconSide; ++row) {
    for (std::uint32_t col = 0; col < kDefaultIconSide; ++col) {
      // True for just four pixels, which become fully transparent whatever the grid holds there.
      const bool corner = (row == 0 || row == last) && (col == 0 || col == last);
      const std::uint8_t* colour = corner ? kClear : kMark[row][col] == '#' ? kWhite : kCharcoal;
      for (std::size_t channel = 0; channel < kRgbaBytesPerPixel; ++channel) {
        // Rows run from the top with no padding. Row 3, column 3 is a '#', so bytes (3 * 16 + 3) *
        // 4 = 204 to 207 become 255.
        pixels[(row * kDefaultIconSide + col) * kRgbaBytesPerPixel + channel] = colour[channel];
      }
    }
  }
  return pixels;
}

constexpr std::array<std::uint8_t, kIconBytes> kDefaultIconPixels = render();
// 16 * 16 pixels of 4 bytes each.
static_assert(kDefaultIconPixels.size() == 1024);

}  // namespace

Icon default_window_icon() { return Icon{kDefaultIconPixels, kDefaultIconSide, kDefaultIconSide}; }

}  // namespace voxella::main
