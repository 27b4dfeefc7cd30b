#include "base/ids.h"

#include <uuid/uuid.h>

namespace voxella::base {

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string new_prefixed_id(std::string_view prefix) {
  std::string id(prefix);
  id += new_uuid_v4();
  return id;
}

}  // namespace voxella::base
