#pragma once
// Local routing of a spoken HelpMeDo instruction: ordered keyword rules decide what it asks for
// (intent, material, output, confidence), and the plan builder derives what is missing, whether
// the capability is connected, and the execution path. No service is called and no state is
// kept, so routing runs inside the runtime's command loop.
//
// Matching is plain, case-sensitive substring search on the UTF-8 instruction, except the few
// tests that say they use the lower-cased form or the whole instruction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxella::core {

enum class AgentIntent {
  Translate,
  Summarize,
  Explain,
  GenerateText,
  GenerateImage,
  EditImage,
  ReviewCode,
  Search,
  Remember,
  Recall,
  FileWork,
  ToolQuery,
  Unknown,
  Ambiguous,
};

enum class MaterialKind {
  AsrText,
  SelectedText,
  ClipboardText,
  Image,
  ScreenshotRegion,
  ActiveWindowScreenshot,
  File,
  Code,
  Memory,
  RecentResult,
  None,
};

enum class OutputKind { Text, Image, File, Review, MemoryRecord };
enum class RouteConfidence { High, Medium, Low };
// Only decides the capability status and one skill hint; never shown.
enum class RequiredCapability {
  Text,
  ImageUnderstanding,
  ImageCreation,
  CodeReview,
  WebSearch,
  Memory,
  None,
};
enum class CapabilityStatus { Available, NotIntegrated, Unsupported, Unknown };
enum class DecisionState { Execute, NeedsMaterial, Placeholder, Clarify };
enum class ExecutionPath {
  TextGenerate,
  Search,
  LocalPlaceholder,
  ProxyUnsupportedFallback,
  Clarify,
  NeedsMaterial,
  Unsupported,
};

// The snake_case names that logs, task diagnostics and request bodies show.
std::string_view name(AgentIntent value);
std::string_view name(MaterialKind value);
std::string_view name(OutputKind value);
std::string_view name(RouteConfidence value);
std::string_view name(RequiredCapability value);
std::string_view name(CapabilityStatus value);
std::string_view name(DecisionState value);
std::string_view name(ExecutionPath value);

// The type-style names ("GenerateText", "AsrText") that the route chain and the routing log use.
std::string_view type_name(AgentIntent value);
std::string_view type_name(MaterialKind value);
// A bracketed list of type-style names: "[AsrText, SelectedText]", "[]" when empty.
std::string type_name_list(const std::vector<MaterialKind>& values);

inline constexpr std::string_view kRouterVersion = "hmd_route_v1_local_gate_2026_05_02";

// The routing decision for one instruction.
struct IntentPlan {
  AgentIntent intent = AgentIntent::Unknown;
  MaterialKind primary_material = MaterialKind::None;
  std::vector<MaterialKind> required_materials;
  std::vector<MaterialKind> available_materials;
  std::vector<MaterialKind> missing_materials;  // required minus available, in required order
  OutputKind output_kind = OutputKind::Text;
  RequiredCapability required_capability = RequiredCapability::None;
  RouteConfidence confidence = RouteConfidence::Low;
  std::vector<std::string> reasons;
  std::vector<std::string> route_chain;  // the steps that led here, for diagnostics
  std::string router_version{kRouterVersion};
  CapabilityStatus capability_status = CapabilityStatus::Unknown;
  DecisionState decision_state = DecisionState::Clarify;
  ExecutionPath execution_path = ExecutionPath::Clarify;
  bool needs_card = true;
  bool needs_clarification = true;
  std::optional<std::string> clarification_reply;
  std::optional<std::string> placeholder_reply;  // the local answer for unconnected capabilities
};

// What a rule decides; the builder computes the rest of the plan from it.
struct IntentPlanInput {
  AgentIntent intent = AgentIntent::Unknown;
  MaterialKind primary_material = MaterialKind::None;
  std::vector<MaterialKind> required_materials;
  std::vector<MaterialKind> available_materials;
  OutputKind output_kind = OutputKind::Text;
  RequiredCapability required_capability = RequiredCapability::None;
  RouteConfidence confidence = RouteConfidence::Low;
  std::vector<std::string> reasons;
  std::optional<std::string> placeholder_reply;
};

// Which skill the agent card should use and which kind of result it should prefer.
struct SkillRoute {
  std::string skill_hint;
  std::string confidence;
  std::vector<std::string> reasons;
  std::string preferred_result;
};

// Routes `instruction` (already trimmed by the caller) through the ordered rules; the first rule
// that matches decides, and an instruction no rule matches becomes plain text generation.
IntentPlan route_help_me_do_intent(std::string_view instruction);

// Completes a rule's decision: missing materials, capability status, decision, route chain.
IntentPlan build_intent_plan(IntentPlanInput input);

// The shared plan of translate, summarize, explain and rewrite: the material is the clipboard,
// the selection or the spoken text, depending on the words used.
IntentPlan plan_selected_text_operation(std::string_view instruction, AgentIntent intent,
                                        std::string_view reason);

SkillRoute skill_hint_for_plan(const IntentPlan& plan);

// Keyword predicates of the rules.
bool mentions_image(std::string_view instruction);
bool mentions_explain(std::string_view instruction);
bool mentions_translate(std::string_view instruction);
bool mentions_summarize(std::string_view instruction);
bool mentions_deixis(std::string_view instruction);
bool mentions_rewrite(std::string_view instruction);
bool mentions_text_writing(std::string_view instruction);
bool is_prompt_writing(std::string_view instruction);
bool mentions_image_edit(std::string_view instruction);
bool asks_text_to_image(std::string_view instruction);
bool asks_about_image(std::string_view instruction);
bool asks_colour_without_image(std::string_view instruction);

}  // namespace voxella::core
