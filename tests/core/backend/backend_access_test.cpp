#include "core/backend/backend_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/backend/backend_fixtures.h"
#include "core/backend/proxy_auth.h"
#include "core/backend/proxy_user_token.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using testing::env_of;
using testing::kCnToken;
using testing::kIntlToken;
using testing::kPlainToken;
using Vars = testing::EnvVars;

const RegionBases kBases{"https://cn.backend.test/api", "https://intl.backend.test"};
constexpr std::string_view kOtherUrl = "http://127.0.0.1:8787/rewrite";

std::string padded(std::string_view token) { return "  " + std::string(token) + "\t"; }

TEST(BackendAccess, VoiceTokenFollowsTheRegionOfTheUrl) {
  struct Case {
    const char* name;
    Vars vars;
    std::string_view build_region;
    std::string url;
    std::optional<std::string_view> token;
  };
  const std::string cn_url = kBases.cn + "/rewrite";
  const std::string intl_url = kBases.intl + "/rewrite";
  const std::vector<Case> cases = {
      {"cn url prefers the cn token", {{"VOICE_PROXY_TOKEN_CN", std::string(kCnToken)}, {"VOICE_PROXY_TOKEN", std::string(kPlainToken)}}, "cn", cn_url, kCnToken},
      {"cn url falls back to the plain token", {{"VOICE_PROXY_TOKEN", std::string(kPlainToken)}}, "cn", cn_url, kPlainToken},
      {"cn url never carries the intl token", {{"VOICE_PROXY_TOKEN_INTL", std::string(kIntlToken)}}, "cn", cn_url, std::nullopt},
      {"intl url prefers the intl token", {{"VOICE_PROXY_TOKEN_INTL", std::string(kIntlToken)}, {"VOICE_PROXY_TOKEN", std::string(kPlainToken)}}, "cn", intl_url, kIntlToken},
      {"intl url falls back to the plain token", {{"VOICE_PROXY_TOKEN", std::string(kPlainToken)}}, "cn", intl_url, kPlainToken},
      {"websocket url compares as https", {{"VOICE_PROXY_TOKEN_CN", std::string(kCnToken)}}, "cn", "wss://cn.backend.test/api/asr/stream", kCnToken},
      {"other url in a cn build: plain first", {{"VOICE_PROXY_TOKEN", std::string(kPlainToken)}, {"VOICE_PROXY_TOKEN_CN", std::string(kCnToken)}}, "cn", std::string(kOtherUrl), kPlainToken},
      {"other url in a cn build: then the cn token", {{"VOICE_PROXY_TOKEN_CN", std::string(kCnToken)}}, "cn", std::string(kOtherUrl), kCnToken},
      {"other url in a cn build: never the intl token", {{"VOICE_PROXY_TOKEN_INTL", std::string(kIntlToken)}}, "cn", std::string(kOtherUrl), std::nullopt},
      {"other url in an intl build: then the intl token", {{"VOICE_PROXY_TOKEN_INTL", std::string(kIntlToken)}}, "intl", std::string(kOtherUrl), kIntlToken},
      {"build region is trimmed", {{"VOICE_PROXY_TOKEN_CN", std::string(kCnToken)}}, " cn\n", std::string(kOtherUrl), kCnToken},
      {"build region compares case-sensitively", {{"VOICE_PROXY_TOKEN_CN", std::string(kCnToken)}}, "CN", std::string(kOtherUrl), std::nullopt},
      {"token is trimmed", {{"VOICE_PROXY_TOKEN_CN", padded(kCnToken)}}, "cn", cn_url, kCnToken},
      {"blank token counts as unset", {{"VOICE_PROXY_TOKEN_CN", " \t "}, {"VOICE_PROXY_TOKEN", std::string(kPlainToken)}}, "cn", cn_url, kPlainToken},
      {"empty token counts as unset", {{"VOICE_PROXY_TOKEN", ""}}, "cn", cn_url, std::nullopt},
      {"token that is not UTF-8 counts as unset", {{"VOICE_PROXY_TOKEN_CN", "\xff\xfe"}, {"VOICE_PROXY_TOKEN", std::string(kPlainToken)}}, "cn", cn_url, kPlainToken},
      {"no token at all", {}, "cn", cn_url, std::nullopt},
  };
  for (const auto& c : cases) {
    const BackendAccess access(env_of(c.vars), c.build_region, kBases);
    EXPECT_EQ(access.voice_token_for_url(c.url), c.token) << c.name;
  }
}

TEST(BackendAccess, TokensAreReadOnceAtFirstUse) {
  Vars vars{{"VOICE_PROXY_TOKEN", std::string(kPlainToken)}, {"AGENT_PROXY_TOKEN", std::string(testing::kAgentToken)}};
  BackendAccess access(
      [&](std::string_view name) -> std::optional<std::string> {
        const auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      "cn", kBases);
  EXPECT_EQ(access.voice_token_for_url(kOtherUrl), kPlainToken);
  EXPECT_EQ(access.agent_proxy_token(), testing::kAgentToken);
  vars.clear();  // a later change to the environment has no effect on the tokens
  EXPECT_EQ(access.voice_token_for_url(kOtherUrl), kPlainToken);
  EXPECT_EQ(access.agent_proxy_token(), testing::kAgentToken);
}

TEST(BackendAccess, RegionOfUrlMatchesWholePathSegments) {
  struct Case {
    std::string url;
    std::optional<ProxyRegion> region;
  };
  // The cn base is written with a trailing slash, the intl one over plain http.
  const Vars vars{{"PROXY_URL_CN", "https://cn.backend.test/api/"}, {"PROXY_URL_INTL", " http://intl.backend.test "}};
  const BackendAccess access(env_of(vars), "cn", kBases);
  const std::vector<Case> cases = {
      {"https://cn.backend.test/api", ProxyRegion::Cn},
      {"https://cn.backend.test/api/", ProxyRegion::Cn},
      {"wss://cn.backend.test/api/asr/stream", ProxyRegion::Cn},
      {"https://cn.backend.test/api?trace=1", ProxyRegion::Cn},
      {"  https://cn.backend.test/api/rewrite \n", ProxyRegion::Cn},
      {"https://cn.backend.test/apix", std::nullopt},
      {"https://cn.backend.test/ap", std::nullopt},
      {"http://cn.backend.test/api", std::nullopt},
      {"ws://intl.backend.test/asr/stream", ProxyRegion::Intl},
      {"http://intl.backend.test", ProxyRegion::Intl},
      {"http://intl.backend.test.evil.test/config", std::nullopt},
      {"https://intl.backend.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(access.proxy_region_of_url(c.url), c.region) << c.url;
}

TEST(BackendAccess, RegionBaseUsesItsOverrideElseTheBuiltInOne) {
  const BackendAccess plain(env_of({}), "cn", kBases);
  EXPECT_EQ(plain.proxy_base_for_region(ProxyRegion::Cn), kBases.cn);
  EXPECT_EQ(plain.proxy_base_for_region(ProxyRegion::Intl), kBases.intl);
  const BackendAccess overridden(env_of({{"PROXY_URL_CN", " https://alt.test/api "}, {"PROXY_URL_INTL", "  "}}), "cn", kBases);
  EXPECT_EQ(overridden.proxy_base_for_region(ProxyRegion::Cn), "https://alt.test/api");
  EXPECT_EQ(overridden.proxy_base_for_region(ProxyRegion::Intl), kBases.intl);
}

TEST(BackendAccess, ApiBaseUrlBeforeTheEndpointIsResolved) {
  struct Case {
    const char* name;
    Vars vars;
    std::string_view build_region;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"explicit PROXY_URL is trimmed", {{"PROXY_URL", "  http://127.0.0.1:9000/dev \n"}}, "cn", "http://127.0.0.1:9000/dev"},
      {"blank PROXY_URL counts as unset", {{"PROXY_URL", "   "}}, "cn", kBases.cn},
      {"cn build", {}, "cn", kBases.cn},
      {"any other build region is intl", {}, "eu", kBases.intl},
      {"region overrides play no part here", {{"PROXY_URL_CN", "https://alt.test"}}, "cn", kBases.cn},
  };
  for (const auto& c : cases) {
    const BackendAccess access(env_of(c.vars), c.build_region, kBases);
    EXPECT_EQ(access.api_base_url(), c.base) << c.name;
  }
}

TEST(BackendAccess, ResolveRegionEndpointChoosesTheBuildRegion) {
  struct Case {
    const char* name;
    Vars vars;
    std::string_view build_region;
    std::string_view stored_region;
    std::string base;
    std::vector<std::string> lines;
  };
  const std::string cn_line = "[bootstrap] 按区 endpoint: region=cn → PROXY_URL(sanitized)=https://cn.backend.test";
  const std::vector<Case> cases = {
      {"stored region agrees", {}, "cn", "cn", kBases.cn, {cn_line}},
      {"stale intl preference is reported and ignored",
       {},
       "cn",
       " intl ",
       kBases.cn,
       {"[bootstrap] E1 锁区自愈：忽略陈旧 region 偏好 intl（有效区恒=构建区 cn）", cn_line}},
      {"upper-case preference is ignored silently", {}, "cn", "INTL", kBases.cn, {cn_line}},
      {"empty preference is ignored silently", {}, "cn", "", kBases.cn, {cn_line}},
      {"stale cn preference in an intl build",
       {},
       "intl",
       "cn",
       kBases.intl,
       {"[bootstrap] E1 锁区自愈：忽略陈旧 region 偏好 cn（有效区恒=构建区 intl）",
        "[bootstrap] 按区 endpoint: region=intl → PROXY_URL(sanitized)=https://intl.backend.test"}},
      {"region override with port, path and query is logged without them",
       {{"PROXY_URL_CN", " https://user:secret@cn.alt.test:8443/api?k=v "}},
       "cn",
       "cn",
       "https://user:secret@cn.alt.test:8443/api?k=v",
       {"[bootstrap] 按区 endpoint: region=cn → PROXY_URL(sanitized)=https://cn.alt.test:8443"}},
      {"blank PROXY_URL is overwritten", {{"PROXY_URL", "  "}}, "cn", "cn", kBases.cn, {cn_line}},
      {"explicit PROXY_URL wins",
       {{"PROXY_URL", " http://127.0.0.1:9000 "}, {"PROXY_URL_CN", "https://alt.test"}},
       "cn",
       "intl",
       "http://127.0.0.1:9000",
       {"[bootstrap] PROXY_URL 已显式设置（dev 覆盖），跳过按区解析"}},
      {"unparseable endpoint is still used",
       {{"PROXY_URL_CN", "cn backend"}},
       "cn",
       "",
       "cn backend",
       {"[bootstrap] 按区 endpoint: region=cn → PROXY_URL(sanitized)=<unparseable>"}},
  };
  for (const auto& c : cases) {
    base::CapturedLines lines;
    Vars vars = c.vars;  // tokens are set everywhere: none may show up in a line
    vars.emplace("VOICE_PROXY_TOKEN", kPlainToken);
    vars.emplace("VOICE_PROXY_TOKEN_CN", kCnToken);
    vars.emplace("AGENT_PROXY_TOKEN", testing::kAgentToken);
    BackendAccess access(env_of(vars), c.build_region, kBases);
    access.resolve_region_endpoint(c.stored_region);
    EXPECT_EQ(access.api_base_url(), c.base) << c.name;
    EXPECT_EQ(lines.lines(), c.lines) << c.name;
    for (const auto& line : lines.lines()) EXPECT_FALSE(testing::token_in(line)) << line;
  }
}

TEST(BackendAccess, EndpointLogFormShowsOnlySchemeHostAndOddPort) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"https://api.backend.test/api", "https://api.backend.test"},
      {"https://api.backend.test:443/api", "https://api.backend.test"},
      {"http://api.backend.test:80", "http://api.backend.test"},
      {"https://api.backend.test:8443/api/v1?token=abc#frag", "https://api.backend.test:8443"},
      {"http://127.0.0.1:8787/api", "http://127.0.0.1:8787"},
      {"https://name:pass@api.backend.test/", "https://api.backend.test"},
      {"file:///etc/hosts", "file://<no-host>"},
      {"api.backend.test/api", "<unparseable>"},
      {"", "<unparseable>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_endpoint_for_log(c.url), c.shown) << c.url;
}

TEST(ProxyUserToken, StoreTrimsAndBlankClears) {
  struct Step {
    std::optional<std::string> given;
    std::optional<std::string> kept;
  };
  const std::vector<Step> steps = {
      {padded(testing::kUserToken), std::string(testing::kUserToken)},
      {"   ", std::nullopt},
      {"next", "next"},
      {std::nullopt, std::nullopt},
  };
  ProxyUserTokenStore store;
  EXPECT_FALSE(store.voice_gate_authed().load());
  for (const auto& s : steps) {
    store.store(s.given ? std::optional<std::string_view>(*s.given) : std::nullopt);
    EXPECT_EQ(store.get(), s.kept);
    EXPECT_EQ(store.voice_gate_authed().load(), s.kept.has_value());
  }
}

// The gate is never open without a token: halfway through a set the token is there and the gate
// still closed; halfway through a clear the gate is closed and the token still there.
TEST(ProxyUserToken, TheTokenIsInPlaceBeforeTheGateOpensAndTheGateClosesFirst) {
  ProxyUserTokenStore store;
  std::vector<std::pair<std::optional<std::string>, bool>> halfway;
  store.set_between_steps_hook([&] { halfway.emplace_back(store.get(), store.voice_gate_authed().load()); });
  store.store(std::string_view("  t  "));
  store.store(std::nullopt);
  const std::vector<std::pair<std::optional<std::string>, bool>> expected{{"t", false}, {"t", false}};
  EXPECT_EQ(halfway, expected);
  EXPECT_EQ(store.get(), std::nullopt);
  EXPECT_FALSE(store.voice_gate_authed().load());
}

// A clear that arrives while a set is halfway waits for it, so it cannot be overtaken by the
// set's raising of the flag. (A clear that could run would finish well within the pause.)
TEST(ProxyUserToken, AClearNeverInterleavesWithASet) {
  ProxyUserTokenStore store;
  std::promise<void> halfway;
  std::promise<void> cleared;
  std::future<void> cleared_seen = cleared.get_future();
  bool first = true;
  store.set_between_steps_hook([&] {
    if (!std::exchange(first, false)) return;
    halfway.set_value();
    (void)cleared_seen.wait_for(std::chrono::milliseconds(300));
  });
  std::thread setter([&] { store.store(std::string_view("t")); });
  halfway.get_future().wait();
  std::thread clearer([&] {
    store.store(std::nullopt);
    cleared.set_value();
  });
  setter.join();
  clearer.join();
  EXPECT_EQ(store.get(), std::nullopt);
  EXPECT_FALSE(store.voice_gate_authed().load());
}

TEST(ProxyAuth, HeadersCarryTheRegionTokenAndTheBearer) {
  const BackendAccess access(env_of({{"VOICE_PROXY_TOKEN_CN", std::string(kCnToken)},
                                     {"AGENT_PROXY_TOKEN", std::string(testing::kAgentToken)}}),
                             "cn", kBases);
  ProxyUserTokenStore users;
  HttpRequest request;
  request.url = kBases.cn + "/rewrite";

  HttpRequest anonymous = add_voice_proxy_auth(request, access, users);
  EXPECT_EQ(anonymous.find_header("X-Voice-Token"), kCnToken);
  EXPECT_FALSE(anonymous.find_header("Authorization"));

  users.store(padded(testing::kUserToken));
  HttpRequest signed_in = add_voice_proxy_auth(request, access, users);
  EXPECT_EQ(signed_in.find_header("authorization"), "Bearer " + std::string(testing::kUserToken));

  request.url = kBases.intl + "/rewrite";  // no intl or plain token: that header is left out
  HttpRequest intl = add_voice_proxy_auth(request, access, users);
  EXPECT_FALSE(intl.find_header("X-Voice-Token"));
  EXPECT_TRUE(intl.find_header("Authorization"));

  EXPECT_EQ(add_agent_proxy_auth(HttpRequest{}, access).find_header("X-Agent-Token"), testing::kAgentToken);
  const BackendAccess no_agent(env_of({}), "cn", kBases);
  EXPECT_FALSE(add_agent_proxy_auth(HttpRequest{}, no_agent).find_header("X-Agent-Token"));
}

}  // namespace
}  // namespace voxella::core
