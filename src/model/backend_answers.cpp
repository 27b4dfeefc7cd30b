/*
 * Reads backend answers and artifact index lines into typed records. Each `json_codec` overload
 * ties JSON keys to struct members, and `json::read` uses the overload chosen by the record's tag.
 * The `deserialize_` functions add no checks of their own, so what is required or optional is
 * decided in the tables.
 */
#include "model/backend_answers.h"

#include "base/json/reader.h"

namespace voxella::model {

namespace json = base::json;

// Field tables in declaration order, which is also the order of each record's array form.

constexpr auto json_codec(json::Tag<HelpMeDoResponse>) {
  // `field` makes a key required, while `defaulted` keeps a default when it is absent: {"ok":true}
  // leaves `needs_card` false. Reordering entries changes the array form, where [true,"hi"] fills
  // `ok` and then `text`.
  return json::record<HelpMeDoResponse>(
      "HelpMeDoResponse", json::field("ok", &HelpMeDoResponse::ok), json::defaulted("text", &HelpMeDoResponse::text),
      json::defaulted("provider", &HelpMeDoResponse::provider), json::defaulted("model", &HelpMeDoResponse::model),
      json::defaulted("duration_ms", &HelpMeDoResponse::duration_ms),
      json::defaulted("needs_card", &HelpMeDoResponse::needs_card),
      json::defaulted("route_override_reason", &HelpMeDoResponse::route_override_reason),
      json::defaulted("error_code", &HelpMeDoResponse::error_code),
      json::defaulted("message", &HelpMeDoResponse::message));
}

constexpr auto json_codec(json::Tag<RuntimeRolloutConfig>) {
  return json::record<RuntimeRolloutConfig>(
      "RuntimeRolloutConfig",
      json::defaulted("rollout_short_press_model_first", &RuntimeRolloutConfig::rollout_short_press_model_first));
}

// An answer without "rollout" still reads, leaving its flag false.
constexpr auto json_codec(json::Tag<ConfigResponseDto>) {
  return json::record<ConfigResponseDto>("ConfigResponseDto", json::defaulted("ok", &ConfigResponseDto::ok),
                                         json::defaulted("rollout", &ConfigResponseDto::rollout),
                                         json::defaulted("server_time", &ConfigResponseDto::server_time));
}

constexpr auto json_codec(json::Tag<ArtifactEntry>) {
  // The zero initial values of `created_at` and `v` are no fallback: a line lacking either key is
  // refused.
  return json::record<ArtifactEntry>(
      "ArtifactEntry", json::field("artifact_id", &ArtifactEntry::artifact_id),
      json::field("file_path", &ArtifactEntry::file_path), json::field("filename", &ArtifactEntry::filename),
      json::field("ext", &ArtifactEntry::ext), json::field("created_at", &ArtifactEntry::created_at),
      json::field("v", &ArtifactEntry::v));
}

base::Result<HelpMeDoResponse> deserialize_help_me_do_response(std::string_view text) {
  return json::read<HelpMeDoResponse>(text);
}

base::Result<ConfigResponseDto> deserialize_config_response(std::string_view bytes) {
  return json::read<ConfigResponseDto>(bytes);
}

base::Result<RuntimeRolloutConfig> deserialize_runtime_rollout_config(std::string_view text) {
  return json::read<RuntimeRolloutConfig>(text);
}

// Takes a single index line, so the caller splits the index and a faulty line fails by itself.
base::Result<ArtifactEntry> deserialize_artifact_entry(std::string_view line) {
  return json::read<ArtifactEntry>(line);
}

}  // namespace voxella::model
