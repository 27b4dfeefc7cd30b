/*
 * Turns a spoken instruction into a plan by substring matching: ordered rules are tried and the
 * first match wins. A rule supplies the intent, material, capability and confidence; the plan
 * builder then derives the missing materials, the capability status, the decision and a readable
 * trace, in that order because each step reads the ones before it. A last function condenses a
 * finished plan into a skill hint. No state is kept between calls, so the same text yields the
 * same plan.
 */
#include "core/assistant/intent_router.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace voxella::core {
namespace {

using Words = std::initializer_list<std::string_view>;

// Rule reasons, as diagnostics and the route chain show them.
constexpr std::string_view kReasonCodeReview = "命中代码审核 / review 当前改动规则";
constexpr std::string_view kReasonRecall = "命中记忆读取/回忆规则";
constexpr std::string_view kReasonRemember = "命中记忆/记录规则";
constexpr std::string_view kReasonSearch = "命中 HelpMeDo 搜索触发词";
constexpr std::string_view kReasonImageFile = "命中打开/查看图片文件规则，当前按图片理解占位处理";
constexpr std::string_view kReasonImageEdit = "命中图片编辑规则";
constexpr std::string_view kReasonTextToImage = "命中文本生图规则，且不是提示词写作";
constexpr std::string_view kReasonImageQuestion = "命中明确图片理解规则";
constexpr std::string_view kReasonColourWithoutImage =
    "表达包含颜色询问但缺少明确图片锚点，进入轻确认";
constexpr std::string_view kReasonTranslate = "命中翻译规则";
constexpr std::string_view kReasonSummarize = "命中总结规则";
constexpr std::string_view kReasonExplain = "命中解释规则";
constexpr std::string_view kReasonRewrite = "命中选中文本改写规则";
constexpr std::string_view kReasonPromptWriting =
    "命中图片/海报提示词写作规则，保持 text_generate，不触发截图或生图";
constexpr std::string_view kReasonTextWriting = "命中文本生成规则";
constexpr std::string_view kReasonFallback = "未命中高置信特殊能力，回退为文本生成/整理";

// Local answers for what is not connected yet.
constexpr std::string_view kPlaceholderCodeReview =
    "代码审核主链路尚未接入。当前只生成 CodeReview 触发决策与 review_mode "
    "契约占位，不会读取 Git、调用模型、修改文件或假装已经完成审核。";
constexpr std::string_view kPlaceholderRecall =
    "记忆读取能力暂未接入。当前不会读取长期记忆，你可以提供相关内容，我可以按文本帮你整理。";
constexpr std::string_view kPlaceholderRemember =
    "记忆写入能力暂未接入，当前不会保存到长期记忆，我可以先整理成待保存记录。";
constexpr std::string_view kPlaceholderImageFile = "图片理解需要图片、截图或框选区域作为材料。";
constexpr std::string_view kPlaceholderImageEdit =
    "我还没拿到要编辑的图片。你可以先复制图片、框选区域，或打开图片后再试。";
constexpr std::string_view kPlaceholderTextToImage =
    "图片生成功能暂未接入，当前不会直接生成图片。我可以先帮你写一份可用于生图模型的提示词或设计说明"
    "。";
constexpr std::string_view kPlaceholderImageQuestion =
    "我还没拿到图片。你可以复制图片、框选区域，或打开图片后再试。";
constexpr std::string_view kClarificationReply =
    "我不太确定你的意思。你是想让我处理普通文本，还是想基于图片来判断？";

// Every route chain opens with these two fixed entries whatever the input, so the rule's reasons
// start at index 2.
constexpr std::string_view kChainRawAsr = "raw_asr captured";
constexpr std::string_view kChainNormalized = "normalized by local_clean_instruction";

// Compares bytes. That is enough for valid UTF-8, where one character's encoding never begins
// inside another's.
bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool contains_any_of(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return contains(text, word); });
}

// The whole text must equal a word, so even a trailing full stop prevents a match.
bool equals_any(std::string_view text, Words words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Unicode lower-casing (root locale), so the English triggers match in any letter case.
std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::vector<MaterialKind> spoken() { return {MaterialKind::AsrText}; }

// These intents may go ahead on a selection that is still listed as missing; see decide.
bool is_text_intent(AgentIntent intent) {
  return intent == AgentIntent::Translate || intent == AgentIntent::Summarize ||
         intent == AgentIntent::Explain || intent == AgentIntent::GenerateText;
}

// Rates the pair of intent and capability, not the capability alone: Explain is available with
// Text or ImageUnderstanding, while Translate with ImageUnderstanding is Unknown. Only
// NotIntegrated changes what decide returns; Available and Unknown take the same branches there.
CapabilityStatus capability_status_for(AgentIntent intent, RequiredCapability capability) {
  switch (intent) {
    case AgentIntent::Translate:
    case AgentIntent::Summarize:
    case AgentIntent::GenerateText:
      return capability == RequiredCapability::Text ? CapabilityStatus::Available
                                                    : CapabilityStatus::Unknown;
    case AgentIntent::Explain:
      return capability == RequiredCapability::Text ||
                     capability == RequiredCapability::ImageUnderstanding
                 ? CapabilityStatus::Available
                 : CapabilityStatus::Unknown;
    case AgentIntent::Search:
      return capability == RequiredCapability::WebSearch ? CapabilityStatus::Available
                                                         : CapabilityStatus::Unknown;
    case AgentIntent::Unknown:
    case AgentIntent::Ambiguous: return CapabilityStatus::Unknown;
    // Image creation and editing, code review, memory, file work and tool queries end here
    // whatever capability was asked for. An intent added to the enum lands here too, and is
    // answered with a placeholder until it gets its own case.
    default: return CapabilityStatus::NotIntegrated;
  }
}

struct Decision {
  bool needs_card;
  bool needs_clarification;
  DecisionState state;
  ExecutionPath path;
};

// Reads missing_materials and capability_status, so both must be filled in before the call. The
// order of the checks is the policy: doubt about the intent comes first, then missing material,
// then missing integration, and only then execution.
Decision decide(const IntentPlan& p) {
  // Low confidence alone is enough to ask back, even when the intent is known and all its material
  // is present. Medium passes.
  if (p.intent == AgentIntent::Unknown || p.intent == AgentIntent::Ambiguous ||
      p.confidence == RouteConfidence::Low) {
    return {true, true, DecisionState::Clarify, ExecutionPath::Clarify};
  }
  if (!p.missing_materials.empty()) {
    // Tested before the integration check, so an image edit without an image asks for the image
    // although editing itself is not integrated.
    if (p.intent == AgentIntent::EditImage || p.primary_material == MaterialKind::Image) {
      return {true, false, DecisionState::NeedsMaterial, ExecutionPath::NeedsMaterial};
    }
    // Code review and recall arrive here: their code or memory is missing, but asking the user for
    // it would not help while the capability is not integrated.
    if (p.capability_status == CapabilityStatus::NotIntegrated) {
      return {true, false, DecisionState::Placeholder, ExecutionPath::LocalPlaceholder};
    }
    // A selection is captured at dispatch, so text operations on it can go ahead.
    if (p.primary_material == MaterialKind::SelectedText && is_text_intent(p.intent)) {
      return {true, false, DecisionState::Execute, ExecutionPath::TextGenerate};
    }
    // A text operation on the clipboard ends here, because the exception above covers only a
    // selection. "翻译剪贴板" therefore reports NeedsMaterial, while "翻译这段" executes.
    return {true, false, DecisionState::NeedsMaterial, ExecutionPath::NeedsMaterial};
  }
  // Reached with all material present, as for remembering and text to image, which work on the
  // utterance alone.
  if (p.capability_status == CapabilityStatus::NotIntegrated) {
    return {true, false, DecisionState::Placeholder, ExecutionPath::LocalPlaceholder};
  }
  if (p.intent == AgentIntent::Search) {
    return {true, false, DecisionState::Execute, ExecutionPath::Search};
  }
  // The only outcome without a card: text work on the spoken words themselves. The same operation
  // on a selection also takes the TextGenerate path, but with a card.
  return {false, false, DecisionState::Execute, ExecutionPath::TextGenerate};
}

}  // namespace

// The snake_case names. The switch has no default, so a compiler that checks enum switches can
// point out a value left without a name; the return after it covers numbers outside the enum.
std::string_view name(AgentIntent value) {
  switch (value) {
    case AgentIntent::Translate: return "translate";
    case AgentIntent::Summarize: return "summarize";
    case AgentIntent::Explain: return "explain";
    case AgentIntent::GenerateText: return "generate_text";
    case AgentIntent::GenerateImage: return "generate_image";
    case AgentIntent::EditImage: return "edit_image";
    case AgentIntent::ReviewCode: return "review_code";
    case AgentIntent::Search: return "search";
    case AgentIntent::Remember: return "remember";
    case AgentIntent::Recall: return "recall";
    case AgentIntent::FileWork: return "file_work";
    case AgentIntent::ToolQuery: return "tool_query";
    case AgentIntent::Unknown: return "unknown";
    case AgentIntent::Ambiguous: return "ambiguous";
  }
  return "unknown";
}

// The CamelCase spelling, which the route chain uses for intents and materials; its other fields
// use the snake_case names.
std::string_view type_name(AgentIntent value) {
  switch (value) {
    case AgentIntent::Translate: return "Translate";
    case AgentIntent::Summarize: return "Summarize";
    case AgentIntent::Explain: return "Explain";
    case AgentIntent::GenerateText: return "GenerateText";
    case AgentIntent::GenerateImage: return "GenerateImage";
    case AgentIntent::EditImage: return "EditImage";
    case AgentIntent::ReviewCode: return "ReviewCode";
    case AgentIntent::Search: return "Search";
    case AgentIntent::Remember: return "Remember";
    case AgentIntent::Recall: return "Recall";
    case AgentIntent::FileWork: return "FileWork";
    case AgentIntent::ToolQuery: return "ToolQuery";
    case AgentIntent::Unknown: return "Unknown";
    case AgentIntent::Ambiguous: return "Ambiguous";
  }
  return "Unknown";
}

std::string_view name(MaterialKind value) {
  switch (value) {
    case MaterialKind::AsrText: return "asr_text";
    case MaterialKind::SelectedText: return "selected_text";
    case MaterialKind::ClipboardText: return "clipboard_text";
    case MaterialKind::Image: return "image";
    case MaterialKind::ScreenshotRegion: return "screenshot_region";
    case MaterialKind::ActiveWindowScreenshot: return "active_window_screenshot";
    case MaterialKind::File: return "file";
    case MaterialKind::Code: return "code";
    case MaterialKind::Memory: return "memory";
    case MaterialKind::RecentResult: return "recent_result";
    case MaterialKind::None: return "none";
  }
  return "none";
}

std::string_view type_name(MaterialKind value) {
  switch (value) {
    case MaterialKind::AsrText: return "AsrText";
    case MaterialKind::SelectedText: return "SelectedText";
    case MaterialKind::ClipboardText: return "ClipboardText";
    case MaterialKind::Image: return "Image";
    case MaterialKind::ScreenshotRegion: return "ScreenshotRegion";
    case MaterialKind::ActiveWindowScreenshot: return "ActiveWindowScreenshot";
    case MaterialKind::File: return "File";
    case MaterialKind::Code: return "Code";
    case MaterialKind::Memory: return "Memory";
    case MaterialKind::RecentResult: return "RecentResult";
    case MaterialKind::None: return "None";
  }
  return "None";
}

std::string_view name(OutputKind value) {
  switch (value) {
    case OutputKind::Text: return "text";
    case OutputKind::Image: return "image";
    case OutputKind::File: return "file";
    case OutputKind::Review: return "review";
    case OutputKind::MemoryRecord: return "memory_record";
  }
  return "text";
}

// A number outside the enum reads as "low", the most cautious level.
std::string_view name(RouteConfidence value) {
  switch (value) {
    case RouteConfidence::High: return "high";
    case RouteConfidence::Medium: return "medium";
    case RouteConfidence::Low: return "low";
  }
  return "low";
}

std::string_view name(RequiredCapability value) {
  switch (value) {
    case RequiredCapability::Text: return "text";
    case RequiredCapability::ImageUnderstanding: return "image_understanding";
    case RequiredCapability::ImageCreation: return "image_creation";
    case RequiredCapability::CodeReview: return "code_review";
    case RequiredCapability::WebSearch: return "web_search";
    case RequiredCapability::Memory: return "memory";
    case RequiredCapability::None: return "none";
  }
  return "none";
}

std::string_view name(CapabilityStatus value) {
  switch (value) {
    case CapabilityStatus::Available: return "available";
    case CapabilityStatus::NotIntegrated: return "not_integrated";
    case CapabilityStatus::Unsupported: return "unsupported";
    case CapabilityStatus::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view name(DecisionState value) {
  switch (value) {
    case DecisionState::Execute: return "execute";
    case DecisionState::NeedsMaterial: return "needs_material";
    case DecisionState::Placeholder: return "placeholder";
    case DecisionState::Clarify: return "clarify";
  }
  return "clarify";
}

// Names more paths than decide produces: it never returns ProxyUnsupportedFallback or Unsupported.
std::string_view name(ExecutionPath value) {
  switch (value) {
    case ExecutionPath::TextGenerate: return "text_generate";
    case ExecutionPath::Search: return "search";
    case ExecutionPath::LocalPlaceholder: return "local_placeholder";
    case ExecutionPath::ProxyUnsupportedFallback: return "proxy_unsupported_fallback";
    case ExecutionPath::Clarify: return "clarify";
    case ExecutionPath::NeedsMaterial: return "needs_material";
    case ExecutionPath::Unsupported: return "unsupported";
  }
  return "unsupported";
}

// One material gives "[SelectedText]", two give "[Image, Code]" and an empty list gives "[]", so
// the chain entry is never left without a value.
std::string type_name_list(const std::vector<MaterialKind>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += type_name(values[i]);
  }
  out += "]";
  return out;
}

// The single character 图 already covers every longer word that contains it, and it also matches
// words such as 地图. Only 海报, 封面, 插画, 照片 and 画面 widen the test further.
bool mentions_image(std::string_view s) {
  return contains_any_of(
      s, {"图", "图片", "图像", "海报", "封面", "插画", "照片", "截图", "画面", "背景图"});
}

bool mentions_explain(std::string_view s) {
  return contains_any_of(s, {"解释", "说明", "看懂", "什么意思", "报错", "原因"});
}

bool mentions_translate(std::string_view s) {
  return contains_any_of(s,
                      {"翻译", "译成", "译为", "翻成英文", "翻成中文", "翻译成英文", "翻译成中文"});
}

bool mentions_summarize(std::string_view s) {
  return contains_any_of(s, {"总结", "概括", "摘要", "归纳", "提炼"});
}

// Tells whether the user points at something outside the utterance. A pointing word counts
// anywhere, but the bare commands count only as the entire utterance: "翻译一下" refers to a
// selection, while "翻译一下你好" carries its own text and does not.
bool mentions_deixis(std::string_view s) {
  return contains_any_of(s, {"这段", "这句", "这篇", "这部分", "选中", "选中的", "这条"}) ||
         equals_any(s, {"翻译一下", "总结一下", "解释一下", "润色一下", "改短一点", "翻译成英文",
                        "改得礼貌一点"});
}

// Needs a pointing word as well as a rewrite verb. "改短一点" passes both tests by itself; "写得礼貌些" has
// only the verb and is left to the text writing rule.
bool mentions_rewrite(std::string_view s) {
  return mentions_deixis(s) && contains_any_of(s, {"润色", "改写", "改短", "礼貌"});
}

bool mentions_text_writing(std::string_view s) {
  return contains_any_of(s, {"帮我写", "写一", "写个", "生成文案", "邮件", "计划", "脚本", "回复",
                          "润色", "改写", "改短", "礼貌"});
}

// The word for a prompt must appear together with a picture word. Of the fixed phrases only 生图提示词
// adds a match, since the other two already satisfy the first test. Matching is on the original
// text, so "PROMPT" in capitals does not count.
bool is_prompt_writing(std::string_view s) {
  return (contains_any_of(s, {"提示词", "prompt", "Prompt"}) &&
          contains_any_of(s, {"图片", "图像", "海报", "画面", "设计"})) ||
         contains_any_of(s, {"海报设计提示词", "图片提示词", "生图提示词"});
}

bool mentions_image_edit(std::string_view s) {
  return contains_any_of(s, {"改成", "换成", "去掉", "移除", "替换", "调整", "修改", "修掉", "抹掉",
                          "换背景", "改颜色", "背景换"});
}

// Both a making phrase and an image word are needed: "做一个计划" fails on the second, "做一个封面" passes.
bool asks_text_to_image(std::string_view s) {
  return contains_any_of(s, {"生成一张", "生成张",   "制作一张", "制作张",   "做一张",   "画一张",
                          "设计一张", "出一张",   "生成图片", "制作图片", "做图片",   "画图片",
                          "设计图片", "生成海报", "制作海报", "做海报",   "生成一个", "制作一个",
                          "做一个",   "画一个",   "设计一个"}) &&
         mentions_image(s);
}

// Includes 什么颜色, so a colour question that names an image is caught here, and
// asks_colour_without_image takes the rest.
bool asks_about_image(std::string_view s) {
  return mentions_image(s) &&
         contains_any_of(s, {"看一下", "看看", "分析", "识别", "描述", "是什么", "什么颜色",
                          "什么风格", "好不好看", "图里", "图片里", "照片里", "根据这张图"});
}

bool asks_colour_without_image(std::string_view s) {
  return contains_any_of(s, {"什么颜色", "是什么颜色"}) && !mentions_image(s);
}

// Takes the input by value so that its vectors and strings can be moved into the plan. The
// required and available lists are moved first because the loop below reads them from the plan,
// not from the input.
IntentPlan build_intent_plan(IntentPlanInput input) {
  IntentPlan p;
  p.intent = input.intent;
  p.primary_material = input.primary_material;
  p.required_materials = std::move(input.required_materials);
  p.available_materials = std::move(input.available_materials);
  // Missing materials keep the order of the required list, and a material required twice would be
  // listed twice.
  for (MaterialKind m : p.required_materials) {
    if (std::find(p.available_materials.begin(), p.available_materials.end(), m) ==
        p.available_materials.end()) {
      p.missing_materials.push_back(m);
    }
  }
  p.output_kind = input.output_kind;
  p.required_capability = input.required_capability;
  p.confidence = input.confidence;
  p.reasons = std::move(input.reasons);
  p.placeholder_reply = std::move(input.placeholder_reply);
  // Has to be set before decide runs, which chooses between placeholder and execution by it.
  p.capability_status = capability_status_for(p.intent, p.required_capability);

  const Decision d = decide(p);
  p.needs_card = d.needs_card;
  p.needs_clarification = d.needs_clarification;
  p.decision_state = d.state;
  p.execution_path = d.path;
  // The clarification text is set only when asking back. The rule's placeholder_reply is carried
  // over whatever the decision, so its presence does not mean that the plan is a placeholder.
  if (d.state == DecisionState::Clarify) p.clarification_reply = std::string(kClarificationReply);

  // For "翻译一下" the chain has 11 entries: the two fixed ones, the translate reason, then
  // intent=Translate confidence=high, required [SelectedText], available [], missing
  // [SelectedText], capability_status=available, decision_state=execute,
  // execution_path=text_generate and needs_card=true.
  p.route_chain.emplace_back(kChainRawAsr);
  p.route_chain.emplace_back(kChainNormalized);
  // Copied, not moved: the plan's own reasons are read again by skill_hint_for_plan.
  p.route_chain.insert(p.route_chain.end(), p.reasons.begin(), p.reasons.end());
  p.route_chain.push_back(
      fmt::format("intent={} confidence={}", type_name(p.intent), name(p.confidence)));
  p.route_chain.push_back("required_materials=" + type_name_list(p.required_materials));
  p.route_chain.push_back("available_materials=" + type_name_list(p.available_materials));
  p.route_chain.push_back("missing_materials=" + type_name_list(p.missing_materials));
  p.route_chain.push_back(fmt::format("capability_status={}", name(p.capability_status)));
  p.route_chain.push_back(fmt::format("decision_state={}", name(p.decision_state)));
  p.route_chain.push_back(fmt::format("execution_path={}", name(p.execution_path)));
  p.route_chain.push_back(fmt::format("needs_card={}", p.needs_card ? "true" : "false"));
  return p;
}

namespace {

// Every rule plans on one material. The utterance itself is always at hand; anything else
// (selection, clipboard, image, code, memory) still has to be fetched, so it starts missing.
IntentPlan plan_on(MaterialKind material, AgentIntent intent, OutputKind output, RequiredCapability capability,
                   RouteConfidence confidence, std::string_view reason,
                   std::optional<std::string_view> reply = std::nullopt) {
  std::vector<MaterialKind> available;
  if (material == MaterialKind::AsrText) available = spoken();
  // Designated initialisers must follow the declaration order of IntentPlanInput. The reason and
  // reply views are copied into owned strings, so the plan does not depend on the caller's text.
  return build_intent_plan({.intent = intent,
                            .primary_material = material,
                            .required_materials = {material},
                            .available_materials = std::move(available),
                            .output_kind = output,
                            .required_capability = capability,
                            .confidence = confidence,
                            .reasons = {std::string(reason)},
                            .placeholder_reply = reply ? std::optional<std::string>(*reply) : std::nullopt});
}

}  // namespace

// Chooses the material for a text operation. Clipboard words are tested before pointing words, so
// "翻译复制的这段" works on the clipboard although 这段 alone would mean the selection. With neither, the
// utterance is the material, nothing is missing and the plan runs without a card.
IntentPlan plan_selected_text_operation(std::string_view instruction, AgentIntent intent, std::string_view reason) {
  MaterialKind material = MaterialKind::AsrText;
  if (contains_any_of(instruction, {"剪贴板", "刚复制", "复制的", "复制内容"})) {
    material = MaterialKind::ClipboardText;
  } else if (mentions_deixis(instruction)) {
    material = MaterialKind::SelectedText;
  }
  return plan_on(material, intent, OutputKind::Text, RequiredCapability::Text, RouteConfidence::High, reason);
}

// Rules run from specific to general, and moving one changes results wherever trigger words
// overlap. An instruction that matches nothing, even an empty one, still gets a plan: text
// generation with medium confidence.
IntentPlan route_help_me_do_intent(std::string_view s) {
  // Used only for the English triggers "review" and "search:"; the other tests read the original
  // text.
  const std::string lower = to_lower(s);

  // 1. Code review.
  if ((contains_any_of(s, {"审查", "审核", "审一下", "检查", "看一下", "review", "Review"}) ||
       contains(lower, "review")) &&
      contains_any_of(s, {"当前改动", "当前的改动", "代码改动", "git diff", "diff", "文件夹里的代码",
                       "文件夹里面当前的代码", "这个项目", "当前代码", "这个 PR", "这个pr", "提交", "代码"})) {
    // Needs both a review verb and a code word. Running first, it also takes "看一下截图里的代码", which
    // would otherwise pass as a question about an image. The code is missing and review is not
    // integrated, so the plan is a local placeholder.
    return plan_on(MaterialKind::Code, AgentIntent::ReviewCode, OutputKind::Review, RequiredCapability::CodeReview,
                   RouteConfidence::High, kReasonCodeReview, kPlaceholderCodeReview);
  }
  // 2. Memory recall, ahead of memory write and search, which share some of its words.
  if (contains_any_of(s, {"帮我回忆", "回忆一下", "我之前说过", "之前记过", "之前记录", "查一下记忆", "读取记忆"})) {
    // "查一下记忆" contains the search trigger 查一下 and would become a web search if rule 4 ran first.
    return plan_on(MaterialKind::Memory, AgentIntent::Recall, OutputKind::MemoryRecord, RequiredCapability::Memory,
                   RouteConfidence::High, kReasonRecall, kPlaceholderRecall);
  }
  // 3. Memory write.
  if (contains_any_of(s, {"帮我记一下", "帮我记下", "帮我记住", "记住", "记录一下", "帮我记录", "保存一下", "备注一下",
                       "记一下", "记下"})) {
    // "帮我记下搜索结果" stops here and never reaches the search rule. Unlike recall, the material is the
    // utterance itself, so nothing is missing; the result is still a placeholder because memory is
    // not integrated.
    return plan_on(MaterialKind::AsrText, AgentIntent::Remember, OutputKind::MemoryRecord, RequiredCapability::Memory,
                   RouteConfidence::High, kReasonRemember, kPlaceholderRemember);
  }
  // 4. Search.
  if (lower.starts_with("search:") || lower.starts_with("search：") ||
      contains_any_of(s, {"帮我查一下", "帮我查查", "查一下", "搜索一下", "搜一下", "搜索", "找资料", "查资料",
                       "整理网络信息", "整理一下网络信息", "联网查", "网上查", "上网查"})) {
    // The prefix counts only at the very start, with an ASCII or a full-width colon, while the
    // Chinese triggers count anywhere. No reply is passed because search is available and
    // executes, with a card.
    return plan_on(MaterialKind::AsrText, AgentIntent::Search, OutputKind::Text, RequiredCapability::WebSearch,
                   RouteConfidence::High, kReasonSearch);
  }
  // 5. Image file; extensions compare case-sensitively.
  if (contains_any_of(s,
                   {"打开图片", "打开这张图", "打开图", "查看图片", "查看这张图", ".jpg", ".jpeg", ".png", ".webp"})) {
    // The capability counts as available, yet the image is missing, so "打开 cat.png" yields
    // NeedsMaterial and not an execution.
    return plan_on(MaterialKind::Image, AgentIntent::Explain, OutputKind::Text, RequiredCapability::ImageUnderstanding,
                   RouteConfidence::High, kReasonImageFile, kPlaceholderImageFile);
  }
  // 6. Image edit.
  const bool edit_verb = mentions_image_edit(s);
  if (contains_any_of(
          s, {"把这张图", "这张图", "这幅图", "这个图", "图片", "照片", "这个照片", "这张照片", "截图", "画面"}) &&
      (edit_verb || contains_any_of(s, {"美化", "优化", "修一下", "处理一下", "润色", "增强", "弄高级一点"}))) {
    // Runs before text to image, so "生成一张图片，背景换成蓝色" is planned as an edit.
    return plan_on(MaterialKind::Image, AgentIntent::EditImage, OutputKind::Image, RequiredCapability::ImageCreation,
                   edit_verb ? RouteConfidence::High : RouteConfidence::Medium, kReasonImageEdit,
                   kPlaceholderImageEdit);
  }
  // 7. Text to image, unless the user wants a prompt for one.
  const bool prompt_writing = is_prompt_writing(s);
  if (asks_text_to_image(s) && !prompt_writing) {
    // The utterance is all the material needed, so the plan is a placeholder and not a request for
    // an image.
    return plan_on(MaterialKind::AsrText, AgentIntent::GenerateImage, OutputKind::Image,
                   RequiredCapability::ImageCreation, RouteConfidence::High, kReasonTextToImage,
                   kPlaceholderTextToImage);
  }
  // 8. A question about an image.
  if (asks_about_image(s)) {
    return plan_on(MaterialKind::Image, AgentIntent::Explain, OutputKind::Text, RequiredCapability::ImageUnderstanding,
                   RouteConfidence::High, kReasonImageQuestion, kPlaceholderImageQuestion);
  }
  // 9. A colour question with nothing to look at: ask back.
  if (asks_colour_without_image(s)) {
    // Ambiguous and Low would each be enough to make decide ask back. The question text comes from
    // build_intent_plan, so no reply is passed.
    return plan_on(MaterialKind::AsrText, AgentIntent::Ambiguous, OutputKind::Text, RequiredCapability::None,
                   RouteConfidence::Low, kReasonColourWithoutImage);
  }
  // 10-13. Text operations.
  if (mentions_translate(s)) {
    return plan_selected_text_operation(s, AgentIntent::Translate, kReasonTranslate);
  }
  if (mentions_summarize(s)) {
    return plan_selected_text_operation(s, AgentIntent::Summarize, kReasonSummarize);
  }
  if (mentions_explain(s)) {
    return plan_selected_text_operation(s, AgentIntent::Explain, kReasonExplain);
  }
  // Must precede text writing, which shares 润色, 改写, 改短 and 礼貌. Without this step "改短一点" would be
  // planned on the spoken words, and the selection would not be named as material.
  if (mentions_rewrite(s)) {
    return plan_selected_text_operation(s, AgentIntent::GenerateText, kReasonRewrite);
  }
  // 14. Text writing; 15. everything else is text generation too, with less confidence.
  const bool writing = mentions_text_writing(s) || prompt_writing;
  // Medium still executes, since only Low asks back. When a text matches both writing tests, the
  // prompt reason is the one recorded.
  return plan_on(MaterialKind::AsrText, AgentIntent::GenerateText, OutputKind::Text, RequiredCapability::Text,
                 writing ? RouteConfidence::High : RouteConfidence::Medium,
                 !writing         ? kReasonFallback
                 : prompt_writing ? kReasonPromptWriting
                                  : kReasonTextWriting);
}

// Looks at the intent, material, capability and output kind, not at the decision. A plan that asks
// back or is only a placeholder gets a hint too, so the hint does not say that the plan may run.
SkillRoute skill_hint_for_plan(const IntentPlan& plan) {
  SkillRoute route;
  switch (plan.intent) {
    case AgentIntent::Explain:
      // Explain is the one intent served by two skills; either an image capability or an image as
      // material selects image analysis.
      route.skill_hint = plan.required_capability == RequiredCapability::ImageUnderstanding ||
                                 plan.primary_material == MaterialKind::Image
                             ? "image_analyze"
                             : "text_generate";
      break;
    case AgentIntent::GenerateImage: route.skill_hint = "image_generate"; break;
    case AgentIntent::EditImage: route.skill_hint = "image_edit"; break;
    case AgentIntent::ReviewCode: route.skill_hint = "code_review"; break;
    case AgentIntent::Search: route.skill_hint = "search"; break;
    // Covers the other text intents, and also memory, file work, tool queries and the unclear
    // intents.
    default: route.skill_hint = "text_generate"; break;
  }
  switch (plan.output_kind) {
    case OutputKind::Image: route.preferred_result = "image"; break;
    case OutputKind::Review: route.preferred_result = "review"; break;
    // Files and memory records have no result form of their own and are shown as text.
    case OutputKind::Text:
    case OutputKind::File:
    case OutputKind::MemoryRecord: route.preferred_result = "text"; break;
  }
  route.confidence = std::string(name(plan.confidence));
  route.reasons = plan.reasons;
  return route;
}

}  // namespace voxella::core
