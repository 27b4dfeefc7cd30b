// Feeds arbitrary bytes to the readers of the backend's answers and of the artifact index. Any
// crash, sanitizer report or broken round trip is a finding: a result card that reads must write
// back to a text that reads to the same card.
#include "model/backend_answers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/rewrite_records.h"

namespace {

void check_card_round_trip(const voxella::model::ResultCardLongOrganize& card) {
  const std::string written = voxella::model::serialize_result_card_long_organize(card);
  auto again = voxella::model::deserialize_result_card_long_organize(written);
  if (!again.ok() || !(*again == card)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto response = voxella::model::deserialize_rewrite_response(text); response.ok() && response->result_card) {
    check_card_round_trip(*response->result_card);
  }
  if (auto card = voxella::model::deserialize_result_card_long_organize(text); card.ok()) {
    check_card_round_trip(*card);
  }
  (void)voxella::model::deserialize_analyze_response(text);
  (void)voxella::model::deserialize_help_me_do_response(text);
  (void)voxella::model::deserialize_config_response(text);
  (void)voxella::model::deserialize_artifact_entry(text);
  return 0;
}
