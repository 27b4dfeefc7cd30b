#pragma once
// The HelpMeDo records that command answers and the HelpMeDo request embed, their JSON writers,
// and the key matcher of the HelpMeDo answer record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/names.h"

namespace voxella::model {

enum class AgentTaskKind { Text, ImageAnalysis, ImageGeneration, ImageEdit, VideoGeneration, CodeReview, Search };
inline constexpr base::json::Names<AgentTaskKind, 7> kAgentTaskKindNames{
    {"text", "image_analysis", "image_generation", "image_edit", "video_generation", "code_review", "search"}};
constexpr const auto& json_names(base::json::Tag<AgentTaskKind>) { return kAgentTaskKindNames; }

enum class AgentTaskStatus { Queued, Running, Succeeded, Failed, Cancelled };
inline constexpr base::json::Names<AgentTaskStatus, 5> kAgentTaskStatusNames{
    {"queued", "running", "succeeded", "failed", "cancelled"}};
constexpr const auto& json_names(base::json::Tag<AgentTaskStatus>) { return kAgentTaskStatusNames; }

// Where the material of a HelpMeDo task came from.
enum class ContextSource {
  None,
  ClipboardText,
  ClipboardImage,
  SelectedText,
  ScreenRegion,
  ActiveWindow,
  CursorArea,
  LocalFile
};
inline constexpr base::json::Names<ContextSource, 8> kContextSourceNames{
    {"none", "clipboard_text", "clipboard_image", "selected_text", "screen_region", "active_window", "cursor_area",
     "local_file"}};
constexpr const auto& json_names(base::json::Tag<ContextSource>) { return kContextSourceNames; }

// One piece of text captured from the desktop for the HelpMeDo request.
struct CapturedTextItem {
  std::string id;
  std::string source;
  std::string role;
  std::string text;
  std::string captured_at;
};

// The desktop context sent with a HelpMeDo request; every key is left out when absent.
struct HelpMeDoContext {
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::vector<CapturedTextItem>> text_items;
};

// What kind of result the request asks for.
struct HelpMeDoOutputHint {
  std::string preferred_result;
  std::optional<std::uint32_t> count;  // left out when absent
};

// The body of POST {base}/help-me-do.
struct HelpMeDoRequest {
  std::string trace_id;
  std::string task_id;
  std::string instruction;
  std::optional<std::string> skill_hint;
  std::optional<std::string> route_confidence;
  std::optional<std::vector<std::string>> route_reasons;
  HelpMeDoContext context;
  std::optional<HelpMeDoOutputHint> output;
};

// The routing record kept with a HelpMeDo task: why the intent router chose what it chose. The
// task view shows six of its fields (intent, primary_material, skill_hint, preferred_result,
// needs_card, execution_path); the rest stay inside the program.
struct IntentDiagnostics {
  std::string raw_transcript;
  std::string instruction;
  std::string intent;
  std::string confidence;
  std::string primary_material;
  std::vector<std::string> required_materials;
  std::vector<std::string> available_materials;
  std::vector<std::string> missing_materials;
  std::string capability_status;
  std::string decision_state;
  std::string skill_hint;
  std::string preferred_result;
  std::string router_version;
  std::vector<std::string> route_chain;
  std::string execution_path;
  std::optional<std::string> provider;  // of the answer, filled when it arrives
  std::optional<std::string> model;
  bool needs_clarification = false;
  std::optional<bool> needs_card;
};

// The page form of one HelpMeDo task.
struct HelpMeDoTaskView {
  std::string task_id;
  std::string trace_id;
  AgentTaskKind kind = AgentTaskKind::Text;
  AgentTaskStatus status = AgentTaskStatus::Queued;
  ContextSource source_kind = ContextSource::None;
  std::string title;
  std::optional<std::string> progress_label;
  bool has_result = false;
  std::optional<std::uint64_t> result_chars;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool unread = false;
  bool pinned = false;
  std::optional<IntentDiagnostics> diagnostics;
};

struct AgentTaskCounters {
  std::uint64_t total = 0;
  std::uint64_t running = 0;
  std::uint64_t unread = 0;
};

// One block of context handed to the agent card.
struct ContextBlock {
  std::string id;
  std::string role;
  std::string source;
  std::string text;
  std::string captured_at;
  std::uint64_t chars = 0;
  bool truncated = false;
};

// A file read for the agent card, its bytes in base64.
struct ContextFileContent {
  std::string filename;
  std::string content_base64;
};

// The fields of the HelpMeDo answer record, in the record's field order.
enum class HelpMeDoResponseField {
  Ok,
  Text,
  Provider,
  Model,
  DurationMs,
  NeedsCard,
  RouteOverrideReason,
  ErrorCode,
  Message
};

// The field a key of the HelpMeDo answer names, compared byte for byte; none for any other key
// (whose value the answer's reader skips).
std::optional<HelpMeDoResponseField> match_help_me_do_response_field(std::string_view key);

// Keys bound into the one-field writers that records embedding these values use.
inline constexpr std::string_view kKeyContextBlocks = "context_blocks";
inline constexpr std::string_view kKeySourceKind = "source_kind";
inline constexpr std::string_view kKeyDiagnostics = "diagnostics";
inline constexpr std::string_view kKeyNeedsCard = "needs_card";
inline constexpr std::string_view kKeyContext = "context";
inline constexpr std::string_view kKeyOutput = "output";
inline constexpr std::string_view kKeyRouteReasons = "route_reasons";

void write_json(std::string& out, const CapturedTextItem& item);
void write_json(std::string& out, const HelpMeDoContext& context);
void write_json(std::string& out, const HelpMeDoOutputHint& output);
void write_json(std::string& out, const HelpMeDoRequest& request);
void write_json(std::string& out, const IntentDiagnostics& diagnostics);
void write_json(std::string& out, const HelpMeDoTaskView& view);
void write_json(std::string& out, const AgentTaskCounters& counters);
void write_json(std::string& out, const ContextBlock& block);
void write_json(std::string& out, const ContextFileContent& file);

// The body of POST {base}/help-me-do.
std::string serialize_help_me_do_request(const HelpMeDoRequest& request);

}  // namespace voxella::model
