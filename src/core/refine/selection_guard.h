#pragma once
// The fingerprint of a captured selection: lets the runtime confirm later, without keeping the
// text, that the same text is still selected before it replaces it. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace voxella::core {

struct SelectionGuard {
  std::string nonce;  // a new version-4 UUID per guard, lower-case hyphenated
  std::uint64_t char_count = 0;
  std::uint64_t hash = 0;  // hash_text_pair(selection, nonce)
  friend bool operator==(const SelectionGuard&, const SelectionGuard&) = default;
};

// SipHash-1-3 (zero key) over the nonce's UTF-8 bytes, 0xFF, the text's UTF-8 bytes, 0xFF. The
// terminators keep ("ab", "c") and ("a", "bc") apart.
std::uint64_t hash_text_pair(std::string_view text, std::string_view nonce);

// A fresh nonce, the text's scalar count and its hash under that nonce: two guards of one text
// never share a nonce.
SelectionGuard new_selection_guard(std::string_view selected_text);

}  // namespace voxella::core
