#pragma once
// The release manifest the updater fetches: {"version", "notes", "pub_date", "platforms":
// {"windows-x86_64": {"url", "signature"}}}, read strictly (a repeated key, a wrong type or a
// missing field refuses the whole text). Only a strictly newer version than the running one, for
// this program's platform, is an update.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "main/semantic_version.h"

namespace voxella::framework {

// The platform this program's packages are published for.
inline constexpr std::string_view kUpdaterTarget = "windows-x86_64";

// What the manifest offers this program. Its version and notes are not signed: the package's
// trusted comment must name the same version before it is installed.
struct UpdateOffer {
  std::string version;          // as the manifest wrote it (a strict semantic version)
  std::string current_version;  // the running program's
  std::optional<std::string> date;
  std::string body;  // the release notes, plain text
  std::string url;
  std::string signature;       // base64 of the .minisig text
  base::json::Value raw_json;  // the whole manifest
};

// The offer, or nothing when the manifest's version is not newer than `current` or names no
// package for kUpdaterTarget; an error when the text is not a manifest.
base::Result<std::optional<UpdateOffer>> read_update_offer(std::string_view manifest_text,
                                                           const main::SemanticVersion& current);

}  // namespace voxella::framework
