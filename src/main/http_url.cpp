/*
 * Takes an address apart from left to right and refuses it at the first rule it breaks, with a
 * message that quotes the whole input. parse_http_url checks the characters first, then cuts off
 * scheme, authority and path, and to_string joins the same parts again. Both take the implied port
 * from default_port, so a port left out in writing comes back as the same number on reading.
 */
#include "main/http_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace voxella::main {
namespace {

constexpr std::string_view kInvalidUrl = "invalid url";
constexpr std::string_view kSchemeSeparator = "://";
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

base::Error invalid(std::string_view text, std::string_view why) {
  return base::Err(std::string(kInvalidUrl) + " \"" + std::string(text) + "\": " + std::string(why));
}

// std::tolower is undefined for negative values other than EOF, so the lambda takes unsigned char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.'; }

// Anything but "https" counts as http, so parse_http_url calls this only after it has checked the
// scheme.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? kHttpsPort : kHttpPort; }

}  // namespace

base::Result<HttpUrl> parse_http_url(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7f; })) {
    return invalid(text, "contains whitespace or non-ASCII characters");
  }
  if (text.find_first_of("?#") != std::string_view::npos) return invalid(text, "has a query or fragment");

  const std::size_t separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return invalid(text, "relative URL without a base");
  HttpUrl url;
  url.scheme = lower(text.substr(0, separator));
  if (url.scheme != "http" && url.scheme != "https") return invalid(text, "scheme is not http or https");

  std::string_view rest = text.substr(separator + kSchemeSeparator.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return invalid(text, "has a user name");

  url.port = default_port(url.scheme);
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars takes no sign and stops at the first non-digit, so the end check refuses "80a"
    // and "1:2"; a number too large for unsigned sets ec.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid(text, "invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return invalid(text, "empty host");
  if (!std::all_of(authority.begin(), authority.end(), is_host_char)) return invalid(text, "invalid host");
  url.host = lower(authority);
  return url;
}

std::string to_string(const HttpUrl& url) {
  std::string text = url.scheme + std::string(kSchemeSeparator) + url.host;
  if (url.port != default_port(url.scheme)) text += ":" + std::to_string(url.port);
  return text + url.path;
}

}  // namespace voxella::main
