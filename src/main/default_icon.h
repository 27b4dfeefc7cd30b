#pragma once
// The windows' default icon, which the tray falls back to: a white mark on a dark charcoal square
// with transparent corners, kept in the program's constant data.

#include <cstddef>
#include <cstdint>
#include <span>

namespace voxella::main {

// A straight RGBA image, rows from the top, referenced in place and never copied.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t kDefaultIconSide = 16;
inline constexpr std::size_t kRgbaBytesPerPixel = 4;

// The 16 x 16 default window icon (1,024 bytes).
Icon default_window_icon();

}  // namespace voxella::main
