#pragma once
// The text names of an enumeration without data, declared once and used by both the writer and
// the reader. An enum opts in with, in its own namespace:
//   inline constexpr base::json::Names<Color, 2> kColorNames{{"red", "green"}};
//   constexpr const auto& json_names(base::json::Tag<Color>) { return kColorNames; }
// The enumerators must be 0..N-1 in the order of the names.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace voxella::base::json {

// Selects a type for the lookups by argument-dependent lookup (json_names, json_codec).
template <class T>
struct Tag {};

template <class E, std::size_t N>
struct Names {
  std::array<std::string_view, N> names;

  // The name of `value`; a value outside the table is a programmer error.
  constexpr std::string_view name(E value) const {
    const auto index = static_cast<std::size_t>(value);
    if (index >= N) throw std::logic_error("enum value without a JSON name");
    return names[index];
  }

  // The value named exactly `text` (byte for byte, case-sensitive), if any.
  constexpr std::optional<E> find(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }
};

// The name of a value that may be absent, for nullable text columns and fields.
template <class E>
std::optional<std::string> optional_name(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return std::string(json_names(Tag<E>{}).name(*value));
}

}  // namespace voxella::base::json
