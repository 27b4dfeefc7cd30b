#pragma once
// Host names of the outside sites the program links to. They are settings of the build: the pages
// that link to these sites carry the same values, and the main window's URL scope admits exactly
// these hosts.

#include <string_view>

namespace voxella::main {

// The maker's web site: home, "/terms", "/privacy", the upgrade page and the release manifest.
inline constexpr std::string_view kMakerSiteHost = "kestrelfin.cn";
// The maker's sign-in site, whose WeChat callback ends a QR-code sign-in.
inline constexpr std::string_view kMakerSignInHost = "auth.kestrelfin.cn";
// The partner creative platform.
inline constexpr std::string_view kPellamSiteHost = "pellam.com";
// The token relay service, whose "/redeem" page takes reward codes.
inline constexpr std::string_view kRelaymintSiteHost = "relaymint.com";
// WeChat's open platform, which serves the QR-code sign-in page.
inline constexpr std::string_view kWeChatOpenHost = "open.weixin.qq.com";
// The hosted backend project; no page links to it, the main window may still open its pages.
inline constexpr std::string_view kHostedBackendHost = "voxella-backend.kestrelfin.net";

// The maker's support address, shown in the help group as a mail link.
inline constexpr std::string_view kSupportEmail = "support@kestrelfin.cn";

// The release manifest the updater polls.
inline constexpr std::string_view kReleaseManifestUrl = "https://kestrelfin.cn/releases/latest.json";

}  // namespace voxella::main

namespace voxella::main {
static_assert(kReleaseManifestUrl == "https://kestrelfin.cn/releases/latest.json" &&
                  kReleaseManifestUrl.substr(8, kMakerSiteHost.size()) == kMakerSiteHost,
              "the release manifest lives on the maker's site");
static_assert(kMakerSignInHost.substr(0, 5) == "auth." && kMakerSignInHost.substr(5) == kMakerSiteHost,
              "the sign-in site is the auth sub-domain of the maker's site");
static_assert(kSupportEmail.ends_with(std::string_view("@kestrelfin.cn")) &&
                  kSupportEmail.substr(kSupportEmail.find('@') + 1) == kMakerSiteHost,
              "the support address is a mailbox of the maker's site");
}  // namespace voxella::main
