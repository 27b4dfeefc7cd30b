#pragma once
// Values that came from a page or the network, made safe to put on a log line: a page must not be
// able to end a line and print one of the program's own lines after it.

#include <string>
#include <string_view>

namespace voxella::base {

// `text` with every control character (below 0x20, and 0x7F) written as \xNN and every backslash
// doubled; everything else, UTF-8 included, stays as it is.
std::string log_safe(std::string_view text);

}  // namespace voxella::base
