#pragma once
// The storage name of the build region: it names the data folder under LocalAppData, the
// telemetry folder inside it and the service of every stored credential, so a cn and an intl
// build on one machine never share data.

#include <string>
#include <string_view>

namespace voxella::storage {

// The region this program is built for.
inline constexpr std::string_view kBuildRegion = "cn";

inline constexpr std::string_view kStorageNameCn = "ridurav-iziru-vodiz";
inline constexpr std::string_view kStorageNameIntl = "ridurav-iziru-vodiz-intl";
inline constexpr std::string_view kStorageNameDev = "ridurav-iziru-vodiz-dev";

// The storage name of a region text: trimmed and compared in ASCII lower case; an unknown or
// empty region gets the development name.
std::string_view storage_name_for_region(std::string_view region);

// The storage name of this build, constant for the process.
std::string_view app_storage_name();

}  // namespace voxella::storage
