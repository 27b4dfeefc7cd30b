/*
 * Maps a region text to one of three fixed names; " CN " is trimmed and folded to "cn", so it
 * selects the same name as "cn".
 */
#include "adapters/storage/storage_name.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace voxella::storage {

std::string_view storage_name_for_region(std::string_view region) {
  const std::string folded = base::ascii_lower(base::utf8::trim(region));
  if (folded == "cn") return kStorageNameCn;
  if (folded == "intl") return kStorageNameIntl;
  return kStorageNameDev;
}

std::string_view app_storage_name() { return storage_name_for_region(kBuildRegion); }

}  // namespace voxella::storage
