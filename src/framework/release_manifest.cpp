/*
 * Decides from a manifest's text whether there is an update to offer. The text is read into typed
 * records through the json_codec overloads, then passes a version comparison and a platform check,
 * and what is left is moved into an UpdateOffer. Bad text or a bad version comes back as an error,
 * while a good manifest with nothing to offer comes back as an empty optional.
 */
#include "framework/release_manifest.h"

#include <fmt/format.h>

#include "base/json/reader.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kNotAManifest = "the release manifest is not valid: {}";
constexpr std::string_view kBadVersion = "the release manifest's version is not valid: {}";

struct ManifestPlatform {
  std::string url;
  std::string signature;
};

// Only this program's platform is read; the others are skipped whole.
struct ManifestPlatforms {
  std::optional<ManifestPlatform> windows_x86_64;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  ManifestPlatforms platforms;
};

constexpr auto json_codec(base::json::Tag<ManifestPlatform>) {
  return base::json::record<ManifestPlatform>("ManifestPlatform", base::json::field("url", &ManifestPlatform::url),
                                              base::json::field("signature", &ManifestPlatform::signature));
}

constexpr auto json_codec(base::json::Tag<ManifestPlatforms>) {
  // The key holds a hyphen, which a member name cannot, so the constant ties the two together.
  return base::json::record<ManifestPlatforms>("ManifestPlatforms",
                                               base::json::field(kUpdaterTarget, &ManifestPlatforms::windows_x86_64));
}

constexpr auto json_codec(base::json::Tag<Manifest>) {
  return base::json::record<Manifest>(
      "Manifest", base::json::field("version", &Manifest::version), base::json::field("notes", &Manifest::notes),
      base::json::field("pub_date", &Manifest::pub_date), base::json::field("platforms", &Manifest::platforms));
}

}  // namespace

base::Result<std::optional<UpdateOffer>> read_update_offer(std::string_view manifest_text,
                                                           const main::SemanticVersion& current) {
  auto manifest = base::json::read<Manifest>(manifest_text);
  if (!manifest) return base::Err(fmt::format(fmt::runtime(kNotAManifest), manifest.error()));
  // Read a second time as a plain value, so the offer can carry members that the records above do
  // not name.
  auto raw = base::json::read<base::json::Value>(manifest_text);
  if (!raw) return base::Err(fmt::format(fmt::runtime(kNotAManifest), raw.error()));
  // Checked before the platform, so a bad version is an error even when no package is listed for
  // this program.
  auto version = main::parse_semantic_version(manifest->version);
  if (!version) return base::Err(fmt::format(fmt::runtime(kBadVersion), version.error()));
  // With 1.2.0 running, a manifest of 1.2.0 or 1.1.9 ends here as no update.
  if (main::compare_precedence(*version, current) != std::strong_ordering::greater) return std::optional<UpdateOffer>{};
  if (!manifest->platforms.windows_x86_64) return std::optional<UpdateOffer>{};
  ManifestPlatform& package = *manifest->platforms.windows_x86_64;
  // The strings are moved out of manifest, so nothing may read them from it afterwards.
  return std::optional<UpdateOffer>(UpdateOffer{
      .version = std::move(manifest->version),
      .current_version = main::to_string(current),
      .date = std::move(manifest->pub_date),
      .body = manifest->notes.value_or(std::string{}),
      .url = std::move(package.url),
      .signature = std::move(package.signature),
      .raw_json = std::move(*raw),
  });
}

}  // namespace voxella::framework
