#include "adapters/storage/storage_name.h"

#include "base/utf8.h"

namespace voxella::storage {

std::string_view storage_name_for_region(std::string_view region) {
  std::string folded(base::utf8::trim(region));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "cn") return kStorageNameCn;
  if (folded == "intl") return kStorageNameIntl;
  return kStorageNameDev;
}

std::string_view app_storage_name() { return storage_name_for_region(kBuildRegion); }

}  // namespace voxella::storage
