#pragma once
// The strict reading of an address the program hands to the system or a window to open (the
// opener's links, the sign-in pages): one scheme, an authority without user names whose host is
// plain ASCII, and nothing the receiving program could read as a second argument or a different
// address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::main {

// An address in parts, as the strict reading took it apart. Writing it out again gives the
// address the program passes on, so what was checked is what is opened.
struct OpenUrl {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string host;                     // lower case; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;    // none when not written or the scheme's default (80, 443)
  std::string path;                     // as given; may be empty
  std::optional<std::string> query;     // after '?', up to '#'; an empty one is still there
  std::optional<std::string> fragment;  // after '#'
};

// The refusal of an address with a user name or password before its host.
inline constexpr std::string_view kUserInfoRefusedText = "invalid url: user information is not allowed";

// The address in parts, or why it is refused: not valid UTF-8, a control character, white space
// or a backslash anywhere, no scheme, user information, an empty, percent-encoded or non-ASCII
// host, or a bad port. http and https need an authority; other schemes (mailto:, tel:) may go
// without one.
base::Result<OpenUrl> parse_open_url(std::string_view text);

// The parts written out: scheme and host in lower case, a default port left out, the rest as given.
std::string to_string(const OpenUrl& url);

// parse_open_url, written out again.
base::Result<std::string> checked_open_url(std::string_view text);

// The value of the first pair named `name` in an application/x-www-form-urlencoded query (names
// and values percent-decoded, '+' read as a blank; a broken escape stays as written), or none.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

}  // namespace voxella::main
