/*
 * Runs URLs through the two steps that decide whether a window may open a link: the capability
 * table turns a window label into a grant with scope ids, then check_open_url matches the URL
 * against the patterns behind those ids. The built-in patterns are first compared as data, then
 * probed through open_from with addresses that must pass or fail per window. The last test skips
 * the table and calls check_open_url with altered scopes and hand-picked ids.
 */
#include "main/url_scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/capability_table.h"

namespace voxella::main {
namespace VOXELLA_FILE_LOCAL {

constexpr const char* kWeChat =
    "https://open.weixin.qq.com/connect/qrconnect?appid=wx1&redirect_uri=https%3A%2F%2Fauth.kestrelfin.cn%2Fcb"
    "&response_type=code&scope=snsapi_login&state=s1#wechat_redirect";

// What the opener does for a page in `label`: the table picks the scopes, the scopes judge the URL.
base::Result<void> open_from(std::string_view label, std::string_view url,
                             std::optional<std::string_view> with = std::nullopt) {
  // Built on the first call and shared by later ones. The granted ids index this same table's
  // command_scopes, so both must come from one table.
  static const CapabilityTable table = build_capability_table();
  auto grant = table.authorize("plugin:opener|open_url", CallSite{label, label, PageOrigin::local()});
  // A refusal by the table returns here with its own text, before the URL is looked at.
  if (!grant.ok()) return base::Err(grant.error());
  return check_open_url(table.command_scopes, grant->scope_ids, url, with);
}

TEST(UrlScopes, BuiltInScopesHoldTheirPatternsInOrder) {
  const CommandScopes scopes = build_command_scopes();
  ASSERT_EQ(scopes.size(), 3u);
  const UrlScope web{{url_scope_value("http://*"), url_scope_value("https://*")}, {}};
  EXPECT_EQ(scopes.at(kAgentCardUrlScope), web);
  EXPECT_EQ(scopes.at(kResultCardUrlScope), web);
  // A pattern is stored as a JSON object with a single "url" key, not as a bare string.
  EXPECT_EQ(base::json::write(web.allow[1]), R"({"url":"https://*"})");

  const UrlScope& sites = scopes.at(kCapsuleAndMainUrlScope);
  std::vector<std::string> patterns;
  for (const base::json::Value& value : sites.allow) {
    ASSERT_TRUE(value.is_object());
    ASSERT_EQ(value.as_object().size(), 1u);
    patterns.push_back(value.find("url")->as_string());
  }
  EXPECT_EQ(patterns, (std::vector<std::string>{
                          "https://pellam.com",
                          "https://pellam.com/*",
                          "https://relaymint.com",
                          "https://relaymint.com/*",
                          "https://kestrelfin.cn",
                          "https://kestrelfin.cn/*",
                          "https://open.weixin.qq.com/connect/qrconnect[?]appid=*&redirect_uri=*"
                          "&response_type=code&scope=snsapi_login&state=*#wechat_redirect",
                          "https://voxella-backend.kestrelfin.net/*",
                      }));
  EXPECT_TRUE(sites.deny.empty());
}

TEST(UrlScopes, MainWindowAndCapsuleOpenOnlyTheKnownSites) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://kestrelfin.cn", true},
      {"https://kestrelfin.cn/", true},
      {"https://kestrelfin.cn/terms", true},
      {"https://kestrelfin.cn/privacy", true},
      {"http://kestrelfin.cn", false},
      {"http://kestrelfin.cn/terms", false},
      {"https://kestrelfin.cn:443/terms", false},
      {"https://www.kestrelfin.cn/terms", false},
      {"https://kestrelfin.cn.evil.example/terms", false},
      {"https://kestrelfin.cnx", false},
      {"https://pellam.com", true},
      {"https://pellam.com/studio?x=1", true},
      {"https://relaymint.com", true},
      {"https://relaymint.com/redeem?code=AB%2BCD", true},
      {kWeChat, true},
      {"https://open.weixin.qq.com/connect/qrconnect?appid=wx1&redirect_uri=x&response_type=code"
       "&scope=snsapi_login&state=s1",
       false},
      {"https://open.weixin.qq.com/connect/qrconnect?state=s1&appid=wx1&redirect_uri=x&response_type=code"
       "&scope=snsapi_login#wechat_redirect",
       false},
      {"https://open.weixin.qq.com/connect/qrconnect?appid=wx1&redirect_uri=x&response_type=token"
       "&scope=snsapi_login&state=s1#wechat_redirect",
       false},
      {"https://open.weixin.qq.com/", false},
      {"https://voxella-backend.kestrelfin.net/", true},
      {"https://voxella-backend.kestrelfin.net/rest/v1", true},
      {"https://voxella-backend.kestrelfin.net", false},
      {"https://example.com/", false},
      {"mailto:help@kestrelfin.cn", false},
      {"", false},
  };
  for (const char* label : {"main", "capsule"}) {
    for (const Case& c : cases) {
      const auto result = open_from(label, c.url);
      EXPECT_EQ(result.ok(), c.opens) << label << ": " << c.url;
      if (!result.ok()) {
        // The URL is quoted unchanged, so for the empty one the message simply ends after "url ".
        EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + c.url);
      }
    }
  }
}

TEST(UrlScopes, CardsOpenAnyWebAddressOnly) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"http://192.168.1.1:8080/", true},
      {"https://", true},
      {"mailto:someone@example.com", false},
      {"tel:+861234567", false},
      {"file:///C:/Windows/notepad.exe", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com/", false},
  };
  for (const char* label : {"agent-card", "result-card"}) {
    for (const Case& c : cases) EXPECT_EQ(open_from(label, c.url).ok(), c.opens) << label << ": " << c.url;
  }
}

TEST(UrlScopes, NamingAnApplicationIsRefusedEverywhere) {
  for (const char* label : {"main", "capsule", "agent-card", "result-card"}) {
    // This address is one that all four windows may open, so the refusal comes from the named
    // application alone.
    const auto result = open_from(label, "https://kestrelfin.cn/terms", "firefox");
    ASSERT_FALSE(result.ok()) << label;
    EXPECT_EQ(result.error(), "Not allowed to open url https://kestrelfin.cn/terms with firefox");
  }
}

TEST(UrlScopes, WindowsWithoutAnOpenerGrantAreRefusedByTheTable) {
  // "mainx" shows that a label has to match as a whole; beginning with "main" earns no grant.
  for (const char* label : {"tray-popup", "wechat-auth", "mainx"}) {
    const auto result = open_from(label, "https://kestrelfin.cn/");
    ASSERT_FALSE(result.ok()) << label;
    EXPECT_EQ(result.error(), "Command plugin:opener|open_url not allowed by ACL");
  }
}

TEST(UrlScopes, DenyValuesMalformedValuesAndUnknownScopesAdmitNothing) {
  CommandScopes scopes = build_command_scopes();
  scopes[kAgentCardUrlScope].deny.push_back(url_scope_value("https://blocked.example/*"));
  const std::uint64_t agent[] = {kAgentCardUrlScope};
  EXPECT_TRUE(check_open_url(scopes, agent, "https://fine.example/", std::nullopt).ok());
  EXPECT_FALSE(check_open_url(scopes, agent, "https://blocked.example/x", std::nullopt).ok());

  // An id with no entry in the map admits nothing, and neither does an empty id list: without a
  // matching allow value the answer is no.
  const std::uint64_t missing[] = {42};
  EXPECT_FALSE(check_open_url(scopes, missing, "https://fine.example/", std::nullopt).ok());
  EXPECT_FALSE(check_open_url(scopes, {}, "https://fine.example/", std::nullopt).ok());

  const std::uint64_t odd[] = {7};
  base::json::Value app_only;
  app_only.set("app", "browser");
  // Three values that yield no usable pattern: a bare string, an object without "url", and a glob
  // with an unclosed bracket. They are passed over rather than read as "allow everything", and the
  // "app" value does not let "browser" through either.
  scopes[7].allow = {base::json::Value("https://*"), app_only, url_scope_value("https://[")};
  EXPECT_FALSE(check_open_url(scopes, odd, "https://fine.example/", std::nullopt).ok());
  EXPECT_FALSE(check_open_url(scopes, odd, "https://fine.example/", "browser").ok());
}

}  // namespace
}  // namespace voxella::main
