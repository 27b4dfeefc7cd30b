/*
 * Checks the parsers for semantic versions and web addresses with tables of texts. Accepted texts
 * are compared field by field and written back with to_string, which restores a version exactly
 * but gives a URL in normal form. Refused texts must yield an error that quotes the input.
 * Versions are also ordered in both directions along an ascending chain.
 */
#include <gtest/gtest.h>

#include "main/http_url.h"
#include "main/semantic_version.h"

namespace voxella::main {
namespace VOXELLA_FILE_LOCAL {

TEST(SemanticVersion, ParsesTheStrictForm) {
  struct Case {
    const char* text;
    SemanticVersion expected;
  };
  // Fields are major, minor, patch, pre-release and build. Only the first hyphen starts the
  // pre-release, so "rc-1" keeps its own. Build identifiers may have leading zeros, as in
  // "build.01", while a numeric pre-release part such as "01" is refused.
  const Case cases[] = {
      {"0.2.8", {0, 2, 8, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-beta.1", {1, 0, 0, "beta.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0+sha.5114f85", {1, 0, 0, "", "sha.5114f85"}},
      {"1.0.0-rc-1+build.01", {1, 0, 0, "rc-1", "build.01"}},
  };
  for (const Case& c : cases) {
    const auto version = parse_semantic_version(c.text);
    ASSERT_TRUE(version.ok()) << c.text << ": " << version.error();
    EXPECT_EQ(*version, c.expected) << c.text;
    EXPECT_EQ(to_string(*version), c.text);
  }
}

TEST(SemanticVersion, RefusesMalformedVersions) {
  // The last text is 2^64, one more than an unsigned 64-bit number holds; it must be refused
  // rather than wrap to 0. The ordering chain ends with 2^64 - 1, which still parses.
  for (const char* text : {"", "0.2", "0.2.8.1", "v0.2.8", "01.2.3", "0.02.8", "0.2.8-", "0.2.8-01", "0.2.8-a..b",
                           "0.2.8+", "0.2.8+a_b", "0.2.x", "0.2.8 ", "-1.2.3", "18446744073709551616.0.0"}) {
    const auto version = parse_semantic_version(text);
    ASSERT_FALSE(version.ok()) << text;
    EXPECT_TRUE(version.error().starts_with(std::string("invalid semantic version \"") + text + "\": "))
        << version.error();
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each row is strictly below the next: the chain semver itself gives, plus the numeric cases a
  // text comparison would get wrong.
  const char* chain[] = {"0.2.8-alpha",  "0.2.8-alpha.1", "0.2.8-alpha.beta", "0.2.8-beta",
                         "0.2.8-beta.2", "0.2.8-beta.11", "0.2.8-rc.1",       "0.2.8",
                         "0.2.9-beta.1", "0.2.9",         "0.2.10",           "0.10.0",
                         "1.0.0",        "10.0.0",        "18446744073709551615.0.0"};
  // Neighbours are compared both ways, stopping one short of the end because each step reads i +
  // 1. For "beta.2" and "beta.11" the parts compare as numbers, 2 below 11, where text would put
  // "11" first.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const auto lower = parse_semantic_version(chain[i]);
    const auto upper = parse_semantic_version(chain[i + 1]);
    ASSERT_TRUE(lower.ok() && upper.ok()) << chain[i];
    EXPECT_EQ(compare_precedence(*lower, *upper), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_precedence(*upper, *lower), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
  }
  // The build part takes no part in precedence.
  EXPECT_EQ(compare_precedence(*parse_semantic_version("0.2.8+a"), *parse_semantic_version("0.2.8+b")),
            std::strong_ordering::equal);
  // A build part must also be ignored when a pre-release is present on both sides.
  EXPECT_EQ(compare_precedence(*parse_semantic_version("0.2.8-beta.1+x"), *parse_semantic_version("0.2.8-beta.1")),
            std::strong_ordering::equal);
}

TEST(HttpUrl, ParsesAbsoluteWebAddresses) {
  struct Case {
    const char* text;
    HttpUrl expected;
    const char* normal;
  };
  // Scheme and host are lower-cased, a missing port becomes the scheme's default and a missing
  // path becomes "/". Writing drops the default port again, so ":443" disappears from an https
  // address while ":5173" stays.
  const Case cases[] = {
      {"http://localhost:5173/", {"http", "localhost", 5173, "/"}, "http://localhost:5173/"},
      {"http://127.0.0.1:5173", {"http", "127.0.0.1", 5173, "/"}, "http://127.0.0.1:5173/"},
      {"HTTPS://Example.COM/a/b", {"https", "example.com", 443, "/a/b"}, "https://example.com/a/b"},
      {"https://example.com:443/", {"https", "example.com", 443, "/"}, "https://example.com/"},
  };
  for (const Case& c : cases) {
    const auto url = parse_http_url(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error();
    EXPECT_EQ(*url, c.expected) << c.text;
    EXPECT_EQ(to_string(*url), c.normal);
  }
}

TEST(HttpUrl, RefusesWhatItCannotRepresent) {
  // HttpUrl holds scheme, host, port and path, so user info, a query or a fragment is refused
  // instead of being dropped silently. Ports must lie in 1 to 65535: 0 and 65536 are the values
  // just outside.
  for (const char* text : {"", "localhost:5173", "ftp://host/", "http://", "http://:80/", "http://host:/",
                           "http://host:0/", "http://host:65536/", "http://host:12ab/", "http://user@host/",
                           "http://host/?q=1", "http://host/#top", "http://ho st/", "http://host_name/"}) {
    const auto url = parse_http_url(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_TRUE(url.error().starts_with(std::string("invalid url \"") + text + "\": ")) << url.error();
  }
}

}  // namespace
}  // namespace voxella::main
