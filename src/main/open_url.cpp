#include "main/open_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"

namespace voxella::main {
namespace {

constexpr std::string_view kRefused = "invalid url: {}";

bool is_space_or_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || base::utf8::is_white_space(c) || c == 0x200B || c == 0xFEFF;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

base::Error refuse(std::string_view why) { return base::Err(fmt::format(fmt::runtime(kRefused), why)); }

// "host[:port]" with the host lower-cased; an IPv6 literal keeps its brackets.
base::Result<std::string> checked_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return refuse("user information is not allowed");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("unclosed IPv6 host");
    host = authority.substr(0, close + 1);
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::ranges::all_of(inner, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        })) {
      return refuse("bad IPv6 host");
    }
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return refuse("bad port");
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return refuse("empty host");
  if (!host.starts_with('[')) {
    if (host.find('%') != std::string_view::npos) return refuse("percent-encoded host");
    if (!std::ranges::all_of(host, is_host_char)) return refuse("host must be plain ASCII");
  }
  if (!port.empty() || authority.ends_with(':')) {
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return refuse("bad port");
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return refuse("bad port");
  }
  std::string out = base::ascii_lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

}  // namespace

base::Result<std::string> checked_open_url(std::string_view text) {
  if (!base::utf8::is_valid(text)) return refuse("not valid UTF-8");
  for (const char32_t c : base::utf8::decode(text)) {
    if (is_space_or_control(c)) return refuse("control characters and white space are not allowed");
    if (c == U'\\') return refuse("backslashes are not allowed");
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(text[0])) == 0 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return refuse("no scheme");
  }
  const std::string scheme = base::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  std::string out = scheme + ":";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    auto authority = checked_authority(rest.substr(0, end));
    if (!authority) return authority;
    out += "//" + *authority;
    rest.remove_prefix(end);
  } else if (scheme == "http" || scheme == "https") {
    return refuse("an http address needs a host");
  }
  out += rest;
  return out;
}

}  // namespace voxella::main
