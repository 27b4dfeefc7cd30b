// Feeds arbitrary bytes to the bindings reader (pages send bindings as JSON) and the validation
// that follows it. A binding list that reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/input_binding_rules.h"
#include "model/input_bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bindings = voxella::model::deserialize_input_bindings(text);
  if (!bindings.ok()) return 0;
  (void)voxella::model::validate_input_bindings(*bindings);
  auto again = voxella::model::deserialize_input_bindings(voxella::model::serialize_input_bindings(*bindings));
  if (!again.ok() || !(*again == *bindings)) std::abort();
  return 0;
}
