#pragma once
// ASCII case folding for protocol names, hosts, file names and switch words: only 'A'-'Z' change,
// every other byte (UTF-8 sequences included) stays as it is.

#include <algorithm>
#include <string>
#include <string_view>

namespace voxella::base {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace voxella::base
