#pragma once
// The strict reading of an address the program hands to the system to open (the opener's links,
// the sign-in page): one scheme, an authority without user names whose host is plain ASCII, and
// nothing the receiving program could read as a second argument or a different address.

#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::main {

// The address re-serialised (scheme and host in lower case, the rest as given), or why it is
// refused: not valid UTF-8, a control character, white space or a backslash anywhere, no scheme,
// user information, an empty, percent-encoded or non-ASCII host, or a bad port. http and https
// need an authority; other schemes (mailto:, tel:) may go without one.
base::Result<std::string> checked_open_url(std::string_view text);

}  // namespace voxella::main
