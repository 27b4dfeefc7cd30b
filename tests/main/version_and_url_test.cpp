#include <gtest/gtest.h>

#include "main/http_url.h"
#include "main/semantic_version.h"

namespace voxella::main {
namespace {

TEST(SemanticVersion, ParsesTheStrictForm) {
  struct Case {
    const char* text;
    SemanticVersion expected;
  };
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
  for (const char* text : {"", "0.2", "0.2.8.1", "v0.2.8", "01.2.3", "0.02.8", "0.2.8-", "0.2.8-01", "0.2.8-a..b",
                           "0.2.8+", "0.2.8+a_b", "0.2.x", "0.2.8 ", "-1.2.3", "18446744073709551616.0.0"}) {
    const auto version = parse_semantic_version(text);
    ASSERT_FALSE(version.ok()) << text;
    EXPECT_TRUE(version.error().starts_with(std::string("invalid semantic version \"") + text + "\": "))
        << version.error();
  }
}

TEST(HttpUrl, ParsesAbsoluteWebAddresses) {
  struct Case {
    const char* text;
    HttpUrl expected;
    const char* normal;
  };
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
