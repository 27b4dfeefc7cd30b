/*
 * Checks how an instruction becomes an IntentPlan and how that plan maps to a skill hint.
 * route_help_me_do_intent applies keyword rules in a fixed order, so an instruction that fits
 * several rules gets the outcome of the earliest. build_intent_plan is also called directly, with
 * hand-made inputs, to show how status, missing materials, card, decision and path follow from one
 * another. skill_hint_for_plan then turns a finished plan into a skill name and a preferred
 * result. The larger tests are tables of rows, and the two routing tables go through expect_route,
 * which compares the whole outcome.
 */
#include "core/assistant/intent_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using M = MaterialKind;
using Materials = std::vector<MaterialKind>;

// The fallback reason comes with medium confidence in the tables below, while a matched writing
// rule reports high. The empty instruction ends here too, so empty input still yields a plan that
// can be executed.
constexpr const char* kFallback = "未命中高置信特殊能力，回退为文本生成/整理";
constexpr const char* kTextWriting = "命中文本生成规则";
// A prompt-writing match has the same intent, confidence, status and path as kTextWriting. The
// reason is the one expected field that tells the two apart, so a mix-up between them would show
// up there.
constexpr const char* kPromptWriting =
    "命中图片/海报提示词写作规则，保持 text_generate，不触发截图或生图";

// What routing one instruction must decide.
struct RouteCase {
  std::string instruction;
  AgentIntent intent;
  MaterialKind material;
  RouteConfidence confidence;
  CapabilityStatus status;
  // Materials the plan requires but does not have. The router is given nothing but the
  // instruction, so in both tables spoken text (AsrText) counts as present, while code, memory,
  // images, selected text and clipboard text are listed as missing.
  Materials missing;
  // True in the tables when a material is missing, the capability is not integrated, the plan asks
  // back, or the intent is Search. It is false for the plain text intents that work on the spoken
  // words.
  bool needs_card;
  DecisionState decision;
  // Follows the decision, except that Execute splits in two: Search for a search intent and
  // TextGenerate for the text intents.
  ExecutionPath path;
  std::string reason;
};

// Routes one instruction and compares the resulting plan field by field. The checks are EXPECT,
// not ASSERT, so one wrong field does not hide the others and the caller's loop goes on to the
// next row.
void expect_route(const RouteCase& c) {
  // Adds the instruction to failure messages raised in this scope. Without it, a failure would
  // point at a line shared by dozens of rows.
  SCOPED_TRACE(c.instruction);
  const IntentPlan plan = route_help_me_do_intent(c.instruction);
  // The enums are compared through name(), so a failure prints readable words on both sides.
  EXPECT_EQ(name(plan.intent), name(c.intent));
  EXPECT_EQ(name(plan.primary_material), name(c.material));
  EXPECT_EQ(name(plan.confidence), name(c.confidence));
  EXPECT_EQ(name(plan.capability_status), name(c.status));
  // Comparing the joined string checks the order of the materials as well as their presence.
  EXPECT_EQ(type_name_list(plan.missing_materials), type_name_list(c.missing));
  EXPECT_EQ(plan.needs_card, c.needs_card);
  EXPECT_EQ(name(plan.decision_state), name(c.decision));
  EXPECT_EQ(name(plan.execution_path), name(c.path));
  // Requires exactly one reason, so a plan that also collected the reason of a later matching rule
  // would fail.
  EXPECT_EQ(plan.reasons, std::vector<std::string>{c.reason});
  // The version is pinned as a literal, so changing the router's version string means changing
  // this line too.
  EXPECT_EQ(plan.router_version, "hmd_route_v1_local_gate_2026_05_02");
}

constexpr auto kHigh = RouteConfidence::High;
constexpr auto kMedium = RouteConfidence::Medium;
// In the tables below low confidence goes together with the Clarify decision, whereas medium
// confidence does not stop a plan from executing.
constexpr auto kLow = RouteConfidence::Low;
constexpr auto kAvailable = CapabilityStatus::Available;
constexpr auto kNotIntegrated = CapabilityStatus::NotIntegrated;
// This is the status of a capability, not AgentIntent::Unknown. The colour question, for example,
// pairs it with AgentIntent::Ambiguous.
constexpr auto kUnknown = CapabilityStatus::Unknown;
constexpr auto kExecute = DecisionState::Execute;
constexpr auto kNeedsMaterial = DecisionState::NeedsMaterial;
constexpr auto kPlaceholder = DecisionState::Placeholder;

// Takes the rules in their order and adds near misses that must fall through. "search: 明天天气" is a
// search, but "search weather" has no colon and "research: weather" has "search" inside a longer
// word, so both reach the fallback.
TEST(IntentRouter, EachRuleAndItsOutcome) {
  // A missing material does not by itself block a plan. "翻译一下" lacks its selected text yet still
  // executes with a card, while the clipboard variant stops at NeedsMaterial. Image rules also
  // stop there, even for editing, which is not integrated; code review and recall, also not
  // integrated, become placeholders instead.
  const RouteCase cases[] = {
      // 1. Code review.
      {"帮我 review 一下当前改动", AgentIntent::ReviewCode, M::Code, kHigh, kNotIntegrated,
       {M::Code}, true, kPlaceholder, ExecutionPath::LocalPlaceholder,
       "命中代码审核 / review 当前改动规则"},
      {"Review 这个pr", AgentIntent::ReviewCode, M::Code, kHigh, kNotIntegrated, {M::Code}, true,
       kPlaceholder, ExecutionPath::LocalPlaceholder, "命中代码审核 / review 当前改动规则"},
      {"REVIEW 当前代码", AgentIntent::ReviewCode, M::Code, kHigh, kNotIntegrated, {M::Code}, true,
       kPlaceholder, ExecutionPath::LocalPlaceholder, "命中代码审核 / review 当前改动规则"},
      {"检查一下 git diff", AgentIntent::ReviewCode, M::Code, kHigh, kNotIntegrated, {M::Code},
       true, kPlaceholder, ExecutionPath::LocalPlaceholder, "命中代码审核 / review 当前改动规则"},
      {"检查拼写错误", AgentIntent::GenerateText, M::AsrText, kMedium, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kFallback},
      // 2. Memory recall.
      {"帮我回忆一下上周的会议", AgentIntent::Recall, M::Memory, kHigh, kNotIntegrated,
       {M::Memory}, true, kPlaceholder, ExecutionPath::LocalPlaceholder, "命中记忆读取/回忆规则"},
      // 3. Memory write.
      {"帮我记一下明天开会", AgentIntent::Remember, M::AsrText, kHigh, kNotIntegrated, {}, true,
       kPlaceholder, ExecutionPath::LocalPlaceholder, "命中记忆/记录规则"},
      // 4. Search.
      {"帮我搜索一下天气", AgentIntent::Search, M::AsrText, kHigh, kAvailable, {}, true, kExecute,
       ExecutionPath::Search, "命中 HelpMeDo 搜索触发词"},
      {"search: 明天天气", AgentIntent::Search, M::AsrText, kHigh, kAvailable, {}, true, kExecute,
       ExecutionPath::Search, "命中 HelpMeDo 搜索触发词"},
      {"SeArCh: weather", AgentIntent::Search, M::AsrText, kHigh, kAvailable, {}, true, kExecute,
       ExecutionPath::Search, "命中 HelpMeDo 搜索触发词"},
      {"Search：天气", AgentIntent::Search, M::AsrText, kHigh, kAvailable, {}, true, kExecute,
       ExecutionPath::Search, "命中 HelpMeDo 搜索触发词"},
      {"天气怎么样，搜索", AgentIntent::Search, M::AsrText, kHigh, kAvailable, {}, true, kExecute,
       ExecutionPath::Search, "命中 HelpMeDo 搜索触发词"},
      {"research: weather", AgentIntent::GenerateText, M::AsrText, kMedium, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kFallback},
      {"search weather", AgentIntent::GenerateText, M::AsrText, kMedium, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kFallback},
      // 5. Image file; the extension test is case-sensitive, so capitals go on to rule 8.
      {"打开图片", AgentIntent::Explain, M::Image, kHigh, kAvailable, {M::Image}, true,
       kNeedsMaterial, ExecutionPath::NeedsMaterial,
       "命中打开/查看图片文件规则，当前按图片理解占位处理"},
      {"识别 photo.png 这张图", AgentIntent::Explain, M::Image, kHigh, kAvailable, {M::Image},
       true, kNeedsMaterial, ExecutionPath::NeedsMaterial,
       "命中打开/查看图片文件规则，当前按图片理解占位处理"},
      {"识别 photo.PNG 这张图", AgentIntent::Explain, M::Image, kHigh, kAvailable, {M::Image},
       true, kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中明确图片理解规则"},
      {"photo.PNG", AgentIntent::GenerateText, M::AsrText, kMedium, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kFallback},
      // 6. Image edit.
      {"把这张图美化一下", AgentIntent::EditImage, M::Image, kMedium, kNotIntegrated, {M::Image},
       true, kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中图片编辑规则"},
      {"把这张图的背景换成蓝色", AgentIntent::EditImage, M::Image, kHigh, kNotIntegrated,
       {M::Image}, true, kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中图片编辑规则"},
      // 7. Text to image; "图" alone is an image word.
      {"帮我生成一张海报", AgentIntent::GenerateImage, M::AsrText, kHigh, kNotIntegrated, {}, true,
       kPlaceholder, ExecutionPath::LocalPlaceholder, "命中文本生图规则，且不是提示词写作"},
      {"画一个流程图", AgentIntent::GenerateImage, M::AsrText, kHigh, kNotIntegrated, {}, true,
       kPlaceholder, ExecutionPath::LocalPlaceholder, "命中文本生图规则，且不是提示词写作"},
      // 8. Image question.
      {"照片里是什么", AgentIntent::Explain, M::Image, kHigh, kAvailable, {M::Image}, true,
       kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中明确图片理解规则"},
      // 9. Colour without an image: ask back.
      {"这个是什么颜色", AgentIntent::Ambiguous, M::AsrText, kLow, kUnknown, {}, true,
       DecisionState::Clarify, ExecutionPath::Clarify,
       "表达包含颜色询问但缺少明确图片锚点，进入轻确认"},
      // 10-13. Text operations on spoken, selected and clipboard text.
      {"把 hello world 翻译成中文", AgentIntent::Translate, M::AsrText, kHigh, kAvailable, {},
       false, kExecute, ExecutionPath::TextGenerate, "命中翻译规则"},
      {"翻译一下", AgentIntent::Translate, M::SelectedText, kHigh, kAvailable, {M::SelectedText},
       true, kExecute, ExecutionPath::TextGenerate, "命中翻译规则"},
      {"把这句翻译成日文", AgentIntent::Translate, M::SelectedText, kHigh, kAvailable,
       {M::SelectedText}, true, kExecute, ExecutionPath::TextGenerate, "命中翻译规则"},
      {"把刚复制的翻译成英文", AgentIntent::Translate, M::ClipboardText, kHigh, kAvailable,
       {M::ClipboardText}, true, kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中翻译规则"},
      {"剪贴板里这段翻译一下", AgentIntent::Translate, M::ClipboardText, kHigh, kAvailable,
       {M::ClipboardText}, true, kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中翻译规则"},
      {"总结一下", AgentIntent::Summarize, M::SelectedText, kHigh, kAvailable, {M::SelectedText},
       true, kExecute, ExecutionPath::TextGenerate, "命中总结规则"},
      {"总结会议要点", AgentIntent::Summarize, M::AsrText, kHigh, kAvailable, {}, false, kExecute,
       ExecutionPath::TextGenerate, "命中总结规则"},
      {"这个报错是什么原因", AgentIntent::Explain, M::AsrText, kHigh, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, "命中解释规则"},
      {"解释一下", AgentIntent::Explain, M::SelectedText, kHigh, kAvailable, {M::SelectedText},
       true, kExecute, ExecutionPath::TextGenerate, "命中解释规则"},
      {"把这段改写得正式一点", AgentIntent::GenerateText, M::SelectedText, kHigh, kAvailable,
       {M::SelectedText}, true, kExecute, ExecutionPath::TextGenerate, "命中选中文本改写规则"},
      {"改得礼貌一点", AgentIntent::GenerateText, M::SelectedText, kHigh, kAvailable,
       {M::SelectedText}, true, kExecute, ExecutionPath::TextGenerate, "命中选中文本改写规则"},
      // 14. Text writing; 15. fallback.
      {"帮我写一封邮件给老板", AgentIntent::GenerateText, M::AsrText, kHigh, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kTextWriting},
      {"改写成更口语的说法", AgentIntent::GenerateText, M::AsrText, kHigh, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kTextWriting},
      {"生图提示词来一份", AgentIntent::GenerateText, M::AsrText, kHigh, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kPromptWriting},
      {"", AgentIntent::GenerateText, M::AsrText, kMedium, kAvailable, {}, false, kExecute,
       ExecutionPath::TextGenerate, kFallback},
      {"今天天气不错", AgentIntent::GenerateText, M::AsrText, kMedium, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kFallback},
  };
  for (const RouteCase& c : cases) expect_route(c);
}

// Guards the order of the rules: the rows contain words that fit more than one of them. Moving a
// rule ahead of another can change the outcome here even when the simpler rows above still pass.
TEST(IntentRouter, EarlierRulesWinConflicts) {
  // For example, "记一下，查一下快递" holds a memory phrase and a search phrase. The memory write rule
  // comes first, so the result is a Remember placeholder and the search half has no effect on the
  // plan.
  const RouteCase cases[] = {
      // Prompt writing beats text to image.
      {"生成一张海报的提示词", AgentIntent::GenerateText, M::AsrText, kHigh, kAvailable, {}, false,
       kExecute, ExecutionPath::TextGenerate, kPromptWriting},
      {"帮我设计一张海报的 Prompt", AgentIntent::GenerateText, M::AsrText, kHigh, kAvailable, {},
       false, kExecute, ExecutionPath::TextGenerate, kPromptWriting},
      // "流程图" is no prompt-writing image word, so a prompt for one is still text to image.
      {"画一个流程图的 prompt", AgentIntent::GenerateImage, M::AsrText, kHigh, kNotIntegrated, {},
       true, kPlaceholder, ExecutionPath::LocalPlaceholder, "命中文本生图规则，且不是提示词写作"},
      // Recall before search and before memory write.
      {"查一下记忆", AgentIntent::Recall, M::Memory, kHigh, kNotIntegrated, {M::Memory}, true,
       kPlaceholder, ExecutionPath::LocalPlaceholder, "命中记忆读取/回忆规则"},
      {"之前记录的地址，记录一下", AgentIntent::Recall, M::Memory, kHigh, kNotIntegrated,
       {M::Memory}, true, kPlaceholder, ExecutionPath::LocalPlaceholder, "命中记忆读取/回忆规则"},
      // Memory write before search.
      {"记一下，查一下快递", AgentIntent::Remember, M::AsrText, kHigh, kNotIntegrated, {}, true,
       kPlaceholder, ExecutionPath::LocalPlaceholder, "命中记忆/记录规则"},
      // Code review before the image question.
      {"看一下这张截图里的代码", AgentIntent::ReviewCode, M::Code, kHigh, kNotIntegrated,
       {M::Code}, true, kPlaceholder, ExecutionPath::LocalPlaceholder,
       "命中代码审核 / review 当前改动规则"},
      // Search before translate.
      {"搜索一下这个词怎么翻译", AgentIntent::Search, M::AsrText, kHigh, kAvailable, {}, true,
       kExecute, ExecutionPath::Search, "命中 HelpMeDo 搜索触发词"},
      // Image edit before the text rewrite.
      {"把这张图润色一下", AgentIntent::EditImage, M::Image, kMedium, kNotIntegrated, {M::Image},
       true, kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中图片编辑规则"},
      // An image word turns a colour question into an image question.
      {"图里的衣服是什么颜色", AgentIntent::Explain, M::Image, kHigh, kAvailable, {M::Image}, true,
       kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中明确图片理解规则"},
      // Translate before summarize, summarize before explain, explain before rewrite.
      {"翻译并总结这段", AgentIntent::Translate, M::SelectedText, kHigh, kAvailable,
       {M::SelectedText}, true, kExecute, ExecutionPath::TextGenerate, "命中翻译规则"},
      {"总结并解释这篇", AgentIntent::Summarize, M::SelectedText, kHigh, kAvailable,
       {M::SelectedText}, true, kExecute, ExecutionPath::TextGenerate, "命中总结规则"},
      {"解释并改写这段", AgentIntent::Explain, M::SelectedText, kHigh, kAvailable,
       {M::SelectedText}, true, kExecute, ExecutionPath::TextGenerate, "命中解释规则"},
      // The clipboard words beat the deixis words.
      {"把复制的这段总结一下", AgentIntent::Summarize, M::ClipboardText, kHigh, kAvailable,
       {M::ClipboardText}, true, kNeedsMaterial, ExecutionPath::NeedsMaterial, "命中总结规则"},
  };
  // The same helper is used as for the single rules, so a conflict is judged on the reason,
  // materials and path, not just on the winning intent.
  for (const RouteCase& c : cases) expect_route(c);
}

// Checks the exact texts shown to the user. A row expects a placeholder reply, a clarification
// reply or neither, and no row expects both.
TEST(IntentRouter, PlaceholderAndClarificationReplies) {
  const struct {
    std::string instruction;
    // nullopt stands for no reply at all, which differs from an empty string. Search and
    // translation expect it because they execute, even though "翻译一下" has a missing selection.
    std::optional<std::string> placeholder;
    std::optional<std::string> clarification;
  } cases[] = {
      {"review 代码",
       "代码审核主链路尚未接入。当前只生成 CodeReview 触发决策与 review_mode "
       "契约占位，不会读取 Git、调用模型、修改文件或假装已经完成审核。",
       std::nullopt},
      {"帮我回忆",
       "记忆读取能力暂未接入。当前不会读取长期记忆，你可以提供相关内容，我可以按文本帮你整理。",
       std::nullopt},
      {"记住", "记忆写入能力暂未接入，当前不会保存到长期记忆，我可以先整理成待保存记录。",
       std::nullopt},
      {"搜索", std::nullopt, std::nullopt},
      {"a.jpg", "图片理解需要图片、截图或框选区域作为材料。", std::nullopt},
      {"照片去掉水印", "我还没拿到要编辑的图片。你可以先复制图片、框选区域，或打开图片后再试。",
       std::nullopt},
      {"做海报",
       "图片生成功能暂未接入，当前不会直接生成图片。我可以先帮你写一份可用于生图模型的提示词或设计"
       "说明。",
       std::nullopt},
      {"描述图片", "我还没拿到图片。你可以复制图片、框选区域，或打开图片后再试。", std::nullopt},
      {"是什么颜色", std::nullopt,
       "我不太确定你的意思。你是想让我处理普通文本，还是想基于图片来判断？"},
      {"翻译一下", std::nullopt, std::nullopt},
      {"邮件", std::nullopt, std::nullopt},
  };
  // "a.jpg" and "描述图片" both lack an image but expect different wording, so the reply depends on
  // more than the missing material.
  for (const auto& c : cases) {
    const IntentPlan plan = route_help_me_do_intent(c.instruction);
    EXPECT_EQ(plan.placeholder_reply, c.placeholder) << c.instruction;
    EXPECT_EQ(plan.clarification_reply, c.clarification) << c.instruction;
    // The flag and the reply must agree: in this table just the colour question has a
    // clarification text, so the flag has to be false for the other rows.
    EXPECT_EQ(plan.needs_clarification, c.clarification.has_value()) << c.instruction;
  }
}

// Pins the order and spelling of the trace: two fixed steps, the reason, then the decided values
// from intent to card.
TEST(IntentRouter, RouteChainListsEveryStep) {
  const IntentPlan plan = route_help_me_do_intent("翻译一下");
  // The three material lines fit together: SelectedText is required, nothing is available, so
  // SelectedText is missing. Materials are written with their type names here, while status,
  // decision and path use the lower-case names.
  EXPECT_EQ(plan.route_chain, (std::vector<std::string>{
                                  "raw_asr captured",
                                  "normalized by local_clean_instruction",
                                  "命中翻译规则",
                                  "intent=Translate confidence=high",
                                  "required_materials=[SelectedText]",
                                  "available_materials=[]",
                                  "missing_materials=[SelectedText]",
                                  "capability_status=available",
                                  "decision_state=execute",
                                  "execution_path=text_generate",
                                  "needs_card=true",
                              }));
  const IntentPlan fallback = route_help_me_do_intent("");
  // Index 3 holds the intent because two fixed steps and one reason come before it. A second
  // reason would move it to index 4.
  EXPECT_EQ(fallback.route_chain[3], "intent=GenerateText confidence=medium");
  EXPECT_EQ(fallback.route_chain[4], "required_materials=[AsrText]");
  EXPECT_EQ(fallback.route_chain.back(), "needs_card=false");
}

// Feeds the builder directly, which allows combinations such as a low-confidence translation whose
// material is present. The rows show which condition wins when several apply.
TEST(IntentRouter, BuilderDecisions) {
  struct Case {
    // A label for failure messages, as these rows have no instruction to print. It is separate
    // from the free function name() used in the loop below.
    const char* name;
    // Filled by position: intent, primary material, required and available materials, output kind,
    // required capability, confidence, reasons and placeholder reply. The two material lists have
    // the same type, so swapping them would still compile.
    IntentPlanInput input;
    // Depends on the intent together with the required capability. Translate with Text is
    // available, but Translate with WebSearch is unknown, and so is Search with Text.
    CapabilityStatus status;
    Materials missing;
    bool needs_card;
    bool needs_clarification;
    DecisionState decision;
    ExecutionPath path;
  };
  // Low confidence or an unknown intent wins first and asks back. A missing image comes next,
  // ahead of a capability that is not integrated, which in turn beats a missing file. A missing
  // selection does not stop execution, and neither does an unknown status. The missing list is
  // required minus available: {File, AsrText, Code} without {AsrText} leaves {File, Code}.
  const Case cases[] = {
      {"low confidence asks back even when available",
       {AgentIntent::Translate, M::AsrText, {M::AsrText}, {M::AsrText}, OutputKind::Text,
        RequiredCapability::Text, kLow, {}, std::nullopt},
       kAvailable, {}, true, true, DecisionState::Clarify, ExecutionPath::Clarify},
      {"unknown intent asks back",
       {AgentIntent::Unknown, M::AsrText, {}, {}, OutputKind::Text, RequiredCapability::Text,
        kHigh, {}, std::nullopt},
       kUnknown, {}, true, true, DecisionState::Clarify, ExecutionPath::Clarify},
      {"missing kept in required order, available ones dropped",
       {AgentIntent::Summarize, M::File, {M::File, M::AsrText, M::Code}, {M::AsrText},
        OutputKind::Text, RequiredCapability::Text, kHigh, {}, std::nullopt},
       kAvailable, {M::File, M::Code}, true, false, kNeedsMaterial, ExecutionPath::NeedsMaterial},
      {"missing material of an unconnected capability",
       {AgentIntent::FileWork, M::File, {M::File}, {}, OutputKind::File, RequiredCapability::None,
        kHigh, {}, std::nullopt},
       kNotIntegrated, {M::File}, true, false, kPlaceholder, ExecutionPath::LocalPlaceholder},
      {"image material wins over an unconnected capability",
       {AgentIntent::GenerateImage, M::Image, {M::Image}, {}, OutputKind::Image,
        RequiredCapability::ImageCreation, kHigh, {}, std::nullopt},
       kNotIntegrated, {M::Image}, true, false, kNeedsMaterial, ExecutionPath::NeedsMaterial},
      {"wrong capability makes a text intent unknown",
       {AgentIntent::Translate, M::AsrText, {M::AsrText}, {M::AsrText}, OutputKind::Text,
        RequiredCapability::WebSearch, kHigh, {}, std::nullopt},
       kUnknown, {}, false, false, kExecute, ExecutionPath::TextGenerate},
      {"search needs web search",
       {AgentIntent::Search, M::AsrText, {M::AsrText}, {M::AsrText}, OutputKind::Text,
        RequiredCapability::Text, kHigh, {}, std::nullopt},
       kUnknown, {}, true, false, kExecute, ExecutionPath::Search},
      {"explain on a selection with image understanding",
       {AgentIntent::Explain, M::SelectedText, {M::SelectedText}, {}, OutputKind::Text,
        RequiredCapability::ImageUnderstanding, kHigh, {}, std::nullopt},
       kAvailable, {M::SelectedText}, true, false, kExecute, ExecutionPath::TextGenerate},
      {"tool query is not connected",
       {AgentIntent::ToolQuery, M::AsrText, {M::AsrText}, {M::AsrText}, OutputKind::Text,
        RequiredCapability::Text, kMedium, {}, std::nullopt},
       kNotIntegrated, {}, true, false, kPlaceholder, ExecutionPath::LocalPlaceholder},
  };
  for (const Case& c : cases) {
    const IntentPlan plan = build_intent_plan(c.input);
    EXPECT_EQ(name(plan.capability_status), name(c.status)) << c.name;
    EXPECT_EQ(type_name_list(plan.missing_materials), type_name_list(c.missing)) << c.name;
    // The two rows with unknown status that still execute differ here: the translation needs no
    // card, but the search does.
    EXPECT_EQ(plan.needs_card, c.needs_card) << c.name;
    EXPECT_EQ(plan.needs_clarification, c.needs_clarification) << c.name;
    EXPECT_EQ(name(plan.decision_state), name(c.decision)) << c.name;
    EXPECT_EQ(name(plan.execution_path), name(c.path)) << c.name;
  }
}

// Checks that reasons and a placeholder reply supplied by the caller reach the plan unchanged,
// including when there is more than one reason.
TEST(IntentRouter, BuilderKeepsTheRulesReasonsAndReply) {
  // Designated initialisers must follow the order in which the fields are declared, so reordering
  // IntentPlanInput breaks this call at compile time.
  const IntentPlan plan = build_intent_plan({.intent = AgentIntent::Remember,
                                             .primary_material = M::AsrText,
                                             .required_materials = {M::AsrText},
                                             .available_materials = {M::AsrText},
                                             .output_kind = OutputKind::MemoryRecord,
                                             .required_capability = RequiredCapability::Memory,
                                             .confidence = kHigh,
                                             .reasons = {"第一条", "第二条"},
                                             .placeholder_reply = "稍后再试"});
  EXPECT_EQ(plan.reasons, (std::vector<std::string>{"第一条", "第二条"}));
  EXPECT_EQ(plan.placeholder_reply, "稍后再试");
  EXPECT_FALSE(plan.clarification_reply.has_value());
  // Must be an ASSERT: the test has to stop before it indexes entries 2 and 3 of a shorter vector,
  // which would be undefined behaviour.
  ASSERT_GE(plan.route_chain.size(), 4u);
  // Both reasons sit right after the two fixed steps, in the order in which they were given.
  EXPECT_EQ(plan.route_chain[2], "第一条");
  EXPECT_EQ(plan.route_chain[3], "第二条");
}

// Routes an instruction and maps the plan to a skill. Recall and the colour question have no skill
// of their own in this table and are expected to map to text_generate.
TEST(IntentRouter, SkillHints) {
  struct Case {
    std::string instruction;
    std::string skill_hint;
    // "image" goes with creating or editing an image and "review" with code review. Analysing an
    // image still prefers "text", since the result is an answer about it.
    std::string preferred_result;
    std::string confidence;
  };
  const Case cases[] = {
      {"描述图片", "image_analyze", "text", "high"},
      {"解释一下", "text_generate", "text", "high"},
      {"生成海报", "image_generate", "image", "high"},
      {"照片换背景", "image_edit", "image", "high"},
      {"review 代码", "code_review", "review", "high"},
      {"搜一下", "search", "text", "high"},
      {"帮我回忆", "text_generate", "text", "high"},
      {"是什么颜色", "text_generate", "text", "low"},
      {"随便聊聊", "text_generate", "text", "medium"},
  };
  for (const Case& c : cases) {
    const IntentPlan plan = route_help_me_do_intent(c.instruction);
    const SkillRoute route = skill_hint_for_plan(plan);
    EXPECT_EQ(route.skill_hint, c.skill_hint) << c.instruction;
    EXPECT_EQ(route.preferred_result, c.preferred_result) << c.instruction;
    // The confidence is expected as a word that mirrors the plan, so "随便聊聊" stays medium although
    // its hint is the same as for a high-confidence explanation.
    EXPECT_EQ(route.confidence, c.confidence) << c.instruction;
    EXPECT_EQ(route.reasons, plan.reasons) << c.instruction;
  }
  // An explain plan on an image material analyses the image whatever capability it names.
  IntentPlan image_plan = route_help_me_do_intent("解释一下");
  // The table above expects text_generate for this instruction. Changing just the material of the
  // finished plan must switch the hint, which shows that the hint is worked out from the plan's
  // current fields.
  image_plan.primary_material = M::Image;
  EXPECT_EQ(skill_hint_for_plan(image_plan).skill_hint, "image_analyze");
}

// Tests the keyword predicates one by one, so a wrong word list shows up here directly instead of
// as a puzzling route.
TEST(IntentRouter, KeywordPredicates) {
  struct Case {
    // A plain function pointer, so a predicate must keep exactly this parameter and return type to
    // fit in the table. The std::string instruction converts to a string_view at the call and
    // outlives it.
    bool (*predicate)(std::string_view);
    const char* name;
    std::string instruction;
    bool expected;
  };
  // Several predicates combine two conditions. "润色" alone is no rewrite because it points at no
  // text, while "这条润色" does. "改短一点" counts as deixis just as a complete instruction, so putting
  // "请" in front makes it false.
  const Case cases[] = {
      {mentions_image, "image word inside a longer word", "流程图", true},
      {mentions_image, "no image word", "文档", false},
      {mentions_deixis, "exact instruction", "改短一点", true},
      {mentions_deixis, "exact instruction only", "请改短一点", false},
      {mentions_deixis, "deixis word", "选中的内容", true},
      {mentions_rewrite, "rewrite needs deixis", "润色", false},
      {mentions_rewrite, "rewrite with deixis", "这条润色", true},
      {is_prompt_writing, "prompt without image word", "写个 prompt", false},
      {is_prompt_writing, "fixed phrase", "海报设计提示词", true},
      {asks_text_to_image, "verb without image word", "做一个计划", false},
      {asks_about_image, "image word without a question", "海报", false},
      {asks_colour_without_image, "colour with image", "图片是什么颜色", false},
      {mentions_translate, "translate", "译为法语", true},
      {mentions_summarize, "summarize", "提炼要点", true},
      {mentions_explain, "explain", "看懂这个", true},
      {mentions_text_writing, "writing", "写个脚本", true},
      {mentions_image_edit, "edit", "抹掉水印", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.predicate(c.instruction), c.expected) << c.name << ": " << c.instruction;
  }
}

// Two spellings exist side by side: name() gives lower case with underscores, type_name() gives
// the enumerator's own spelling, and type_name_list() uses the latter.
TEST(IntentRouter, MaterialListNames) {
  EXPECT_EQ(type_name_list({}), "[]");
  // M::None is listed like other materials, not skipped, so a list holding it differs from the
  // empty list "[]".
  EXPECT_EQ(type_name_list({M::AsrText, M::ActiveWindowScreenshot, M::None}),
            "[AsrText, ActiveWindowScreenshot, None]");
  EXPECT_EQ(name(M::ActiveWindowScreenshot), "active_window_screenshot");
  EXPECT_EQ(name(ExecutionPath::ProxyUnsupportedFallback), "proxy_unsupported_fallback");
  EXPECT_EQ(name(AgentIntent::GenerateText), "generate_text");
  EXPECT_EQ(type_name(AgentIntent::GenerateText), "GenerateText");
}

}  // namespace
}  // namespace voxella::core
