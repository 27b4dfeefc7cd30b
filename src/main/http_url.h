#pragma once
// An absolute http or https address without credentials, query or fragment: the development
// server address of the application context.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::main {

struct HttpUrl {
  std::string scheme;      // "http" or "https", lower case
  std::string host;        // a name or dotted address, lower case
  std::uint16_t port = 0;  // the scheme's default when the address names none
  std::string path;        // "/" at least

  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// Parses "scheme://host[:port][/path]". Refuses other schemes, user names, empty hosts, ports
// outside 1..65535, queries, fragments and whitespace.
base::Result<HttpUrl> parse_http_url(std::string_view text);

// The address in normal form: "http://localhost:5173/" (the port left out when it is the default).
std::string to_string(const HttpUrl& url);

}  // namespace voxella::main
