/*
 * Checks the reading of addresses before they are opened, and of form values in a query. The
 * checked form either returns the address in normal spelling or an error with the reason; the
 * parser gives the separate parts.
 */
#include "main/open_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace voxella::main {
namespace VOXELLA_FILE_LOCAL {

TEST(CheckedOpenUrl, AcceptsPlainAddressesAndRefusesWhatCouldBeReadTwoWays) {
  // Scheme and host become lower case while path, query and fragment keep theirs. A port is
  // dropped only if it is the default of its own scheme, so 80 goes from http but stays on https.
  // No slash is added to an empty path.
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"https://example.com", "https://example.com"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:80/a", "https://example.com:80/a"},
      {"https://example.com:8443/a", "https://example.com:8443/a"},
      {"https://example.com/a?#", "https://example.com/a?#"},
      {"HTTP://WWW.Example.com:8080/A/b?X=Y#Z", "http://www.example.com:8080/A/b?X=Y#Z"},
      {"https://[::1]:5173/", "https://[::1]:5173/"},
      {"https://sub_domain.example.com/%E4%BD%A0", "https://sub_domain.example.com/%E4%BD%A0"},
      {"https://example.com/路径", "https://example.com/路径"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"tel:+861234", "tel:+861234"},
  };
  for (const auto& [text, normal] : accepted) {
    auto checked = checked_open_url(text);
    ASSERT_TRUE(checked) << text << ": " << checked.error();
    EXPECT_EQ(*checked, normal);
  }
  // Each row breaks one rule and pins the reason given for it. Port 65536 is one above the
  // largest, and the white-space rule also covers characters of several bytes, such as U+0085 and
  // U+200B.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", "no scheme"},
      {"example.com/x", "no scheme"},
      {"1http://x", "no scheme"},
      {"https:example.com", "an http address needs a host"},
      {"https://", "empty host"},
      {"https://:80/", "empty host"},
      {"https://a@b/", "user information is not allowed"},
      {"https://example.com:0/", "bad port"},
      {"https://example.com:65536/", "bad port"},
      {"https://example.com:/", "bad port"},
      {"https://example.com:8a/", "bad port"},
      {"https://[::1/", "unclosed IPv6 host"},
      {"https://[zz]/", "bad IPv6 host"},
      {"https://exa%6dple.com/", "percent-encoded host"},
      {"https://ex\xC3\xA4mple.com/", "host must be plain ASCII"},
      {"https://example.com/\t", "control characters and white space are not allowed"},
      {"https://example.com/\xC2\x85", "control characters and white space are not allowed"},
      {"https://example.com/\xE2\x80\x8B", "control characters and white space are not allowed"},
      {"https://example.com/a\\b", "backslashes are not allowed"},
      {"https://example.com/\xFF", "not valid UTF-8"},
  };
  for (const auto& [text, why] : refused) {
    auto checked = checked_open_url(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error(), "invalid url: " + std::string(why)) << text;
  }
}

TEST(ParseOpenUrl, KeepsAnEmptyQueryOrFragmentApartFromNone) {
  // The first "?" starts the query and the first "#" ends it; later ones are plain text, which
  // gives "x=1?y" and "f#g". Port 443 is the default for https and so reads as none.
  auto url = parse_open_url("HTTPS://A.example.com:443/p/q?x=1?y#f#g");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "a.example.com");
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->path, "/p/q");
  EXPECT_EQ(url->query, "x=1?y");
  EXPECT_EQ(url->fragment, "f#g");
  auto bare = parse_open_url("https://a.example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "");
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);
  auto empty = parse_open_url("https://a.example.com/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
}

TEST(FormValue, TheFirstPairCountsAndNamesAndValuesAreDecoded) {
  struct Case {
    std::string_view query;
    std::string_view name;
    std::optional<std::string> value;
  };
  // Pairs split at "&" and then at their first "=". A name without "=" gives an empty value, a
  // missing name gives none. Plus signs turn into spaces before percent codes are decoded, so
  // "1+2%2B3" becomes "1 2+3" and keeps its real plus. Broken percent codes stay as written.
  const Case cases[] = {
      {"a=1&a=2", "a", "1"},
      {"&&a=1", "a", "1"},
      {"b=1", "a", std::nullopt},
      {"", "a", std::nullopt},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"a=x=y", "a", "x=y"},
      {"%61=1", "a", "1"},
      {"a+b=1", "a b", "1"},
      {"a=1+2%2B3", "a", "1 2+3"},
      {"a=%E4%BD%A0", "a", "你"},
      {"a=%zz%4", "a", "%zz%4"},
      {"A=1", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(form_value(c.query, c.name), c.value) << c.query;
}

}  // namespace
}  // namespace voxella::main
