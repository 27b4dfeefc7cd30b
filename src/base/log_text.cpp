/*
 * Escapes text byte by byte, so a newline comes out as the four characters \x0a.
 */
#include "base/log_text.h"

#include <fmt/format.h>

namespace voxella::base {

std::string log_safe(std::string_view text) {
  constexpr unsigned char kFirstPrintable = 0x20;
  constexpr unsigned char kDelete = 0x7f;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, UTF-8 bytes would be negative and get escaped without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < kFirstPrintable || byte == kDelete) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace voxella::base
