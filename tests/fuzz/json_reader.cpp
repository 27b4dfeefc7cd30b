// Feeds arbitrary bytes to the strict JSON reader: the record readers of outside input and the
// free-form value reader. Any crash, sanitizer report or broken round trip is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/value.h"
#include "model/recognition_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)voxella::model::deserialize_server_message(text);
  (void)voxella::model::deserialize_asr_proxy_response(text);
  (void)voxella::model::deserialize_deepgram_response(text);

  auto value = voxella::base::json::parse(text);
  if (value.ok()) {
    // What was read must write as JSON that reads back to the same value.
    const std::string written = voxella::base::json::write(*value);
    auto again = voxella::base::json::parse(written);
    if (!again.ok() || !(*again == *value)) std::abort();
  }
  return 0;
}
