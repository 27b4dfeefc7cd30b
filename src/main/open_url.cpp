/*
 * Splits an address into an OpenUrl under strict rules and writes it out again from those parts.
 * parse_open_url checks the characters of the whole text, then takes the scheme, the authority
 * through read_authority, the fragment, the query and, as what is left, the path. The scheme has
 * to be stored before read_authority runs, because the default port depends on it.
 * checked_open_url chains parsing and writing, while form_value works apart from them and looks up
 * one field in a form-encoded query.
 */
#include "main/open_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"

namespace voxella::main {
namespace {

constexpr std::string_view kRefused = "invalid url: {}";
constexpr std::uint16_t kUrlHttpPort = 80;
constexpr std::uint16_t kUrlHttpsPort = 443;

// Covers the C0 controls, DEL and the C1 controls. U+200B and U+FEFF are invisible too but do not
// have Unicode's White_Space property, so they are tested by number.
bool is_space_or_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || base::utf8::is_white_space(c) || c == 0x200B || c == 0xFEFF;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_url_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

base::Error refuse(std::string_view why) { return base::Err(fmt::format(fmt::runtime(kRefused), why)); }

std::optional<std::uint16_t> url_default_port(std::string_view scheme) {
  if (scheme == "http") return kUrlHttpPort;
  if (scheme == "https") return kUrlHttpsPort;
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so a plus sign that comes out of an escape is not turned into a blank:
// "a%2Bb+c" becomes "a+b c". An escape cut short by the end of the text, as in "100%", is copied
// unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "host[:port]" into the url's host (lower-cased) and port.
base::Result<void> read_authority(std::string_view authority, OpenUrl& url) {
  if (authority.find('@') != std::string_view::npos) return base::Err(std::string(kUserInfoRefusedText));
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:8080" gives the host "[::1]" and the port "8080".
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
    // The cut is at the last colon, so "a:b:80" leaves the host "a:b", which the host character
    // check below refuses.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return refuse("empty host");
  if (!host.starts_with('[')) {
    if (host.find('%') != std::string_view::npos) return refuse("percent-encoded host");
    if (!std::ranges::all_of(host, is_url_host_char)) return refuse("host must be plain ASCII");
  }
  // "host:" and "host" both leave the port empty; the trailing colon tells them apart, and only
  // the first is refused.
  if (!port.empty() || authority.ends_with(':')) {
    // Five digits at most keep the value at 99999 or less, so std::stoi below can neither throw
    // nor overflow.
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return refuse("bad port");
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return refuse("bad port");
    // A written default port names the same address as none: it is dropped, as browsers do.
    if (static_cast<std::uint16_t>(number) != url_default_port(url.scheme))
      url.port = static_cast<std::uint16_t>(number);
  }
  url.host = base::ascii_lower(host);
  url.has_authority = true;
  return base::Ok();
}

}  // namespace

base::Result<OpenUrl> parse_open_url(std::string_view text) {
  if (!base::utf8::is_valid(text)) return refuse("not valid UTF-8");
  // Works on decoded code points, since characters such as U+200B take several bytes; decoding
  // comes after the validity check.
  for (const char32_t c : base::utf8::decode(text)) {
    if (is_space_or_control(c)) return refuse("control characters and white space are not allowed");
    if (c == U'\\') return refuse("backslashes are not allowed");
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(text[0])) == 0 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return refuse("no scheme");
  }
  OpenUrl url;
  url.scheme = base::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    if (auto read = read_authority(rest.substr(0, end), url); !read) return std::move(read).take_error();
    rest.remove_prefix(end);
  } else if (url.scheme == "http" || url.scheme == "https") {
    return refuse("an http address needs a host");
  }
  // The fragment goes first because it may hold a '?' itself: "/p?x#y?z" has the query "x" and the
  // fragment "y?z".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    url.query = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  url.path = std::string(rest);
  return url;
}

std::string to_string(const OpenUrl& url) {
  std::string out = url.scheme + ":";
  if (url.has_authority) {
    out += "//" + url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  }
  out += url.path;
  // Tests for presence, not for content, so an address ending in a bare "?" keeps it.
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

base::Result<std::string> checked_open_url(std::string_view text) {
  auto url = parse_open_url(text);
  if (!url) return std::move(url).take_error();
  return to_string(*url);
}

}  // namespace voxella::main

namespace voxella::main {

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves past the pair before looking at it, so each continue below makes progress and the loop
    // ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != name) continue;
    // A name without '=' counts as found with an empty value: "a&a=1" gives "" for "a", not "1".
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace voxella::main
