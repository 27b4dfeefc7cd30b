#pragma once
// The answers read from the backend besides the rewrite call, and one line of the agent artifact
// index: the HelpMeDo answer, the /config answer with its rollout settings, and `ArtifactEntry`.
// Readers refuse the whole text on any fault and return the fault text unchanged; the callers
// decide what the values mean (what "ok": false does, which artifact version is used).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::model {

// The answer of POST {base}/help-me-do. Only "ok" is required.
struct HelpMeDoResponse {
  bool ok = false;  // false: a degraded answer or a refusal
  std::optional<std::string> text;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> duration_ms;
  bool needs_card = false;  // false when absent; null is refused
  std::optional<std::string> route_override_reason;
  std::optional<std::string> error_code;
  std::optional<std::string> message;  // stands in for a missing "text" when "ok" is false

  friend bool operator==(const HelpMeDoResponse&, const HelpMeDoResponse&) = default;
};

// The remote rollout settings inside the /config answer.
struct RuntimeRolloutConfig {
  bool rollout_short_press_model_first = false;

  friend bool operator==(const RuntimeRolloutConfig&, const RuntimeRolloutConfig&) = default;
};

// The answer of GET {base}/config. Every field has a default, so "{}" and "[]" both read.
struct ConfigResponseDto {
  bool ok = false;  // the rollout settings apply only when true
  RuntimeRolloutConfig rollout;
  std::optional<std::string> server_time;  // not used

  friend bool operator==(const ConfigResponseDto&, const ConfigResponseDto&) = default;
};

// One line of the agent artifact index; every field is required.
struct ArtifactEntry {
  std::string artifact_id;
  std::string file_path;
  std::string filename;
  std::string ext;
  std::int64_t created_at = 0;  // not interpreted
  std::uint32_t v = 0;          // the entry's form version

  friend bool operator==(const ArtifactEntry&, const ArtifactEntry&) = default;
};

// Each reader takes the complete text and returns the whole record or the reading fault text,
// such as "missing field `ok` at line 1 column 2".
base::Result<HelpMeDoResponse> deserialize_help_me_do_response(std::string_view text);
base::Result<ConfigResponseDto> deserialize_config_response(std::string_view bytes);
base::Result<RuntimeRolloutConfig> deserialize_runtime_rollout_config(std::string_view text);
base::Result<ArtifactEntry> deserialize_artifact_entry(std::string_view line);

}  // namespace voxella::model
