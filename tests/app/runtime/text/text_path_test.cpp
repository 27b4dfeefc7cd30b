/*
 * Tests the short-press path from its pure rules up to the dispatch. The first tests check how a
 * request is composed, how a press is classified and when a rewrite may be bypassed. The fixture
 * tests then run the path itself, which either delivers text locally or starts a worker that
 * answers with one event on the command channel. The worker table runs the four workers on
 * scripted answers, and the last tests cover applying the answer, the context baseline and the
 * error path. Tests that loop over cases remove the task and drain the channel between rounds.
 */
#include "app/runtime/text/text_path.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/text/rewrite_workers.h"
#include "app/runtime/loop/runtime_events.h"
#include "core/config/context_router.h"
#include "support/runtime_bench.h"
#include "support/text_path_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::kBenchTarget;
using testing::RuntimeBench;
using testing::FakeRewrite;
using testing::TextPathTest;
using Outcome = base::Result<core::RewriteOutcome>;

// ---- request composition ----

RewriteRequestInputs sample_inputs() {
  // Fills the inputs with values that can be told apart, so a column that drops or swaps one shows
  // in the JSON. context_signals stays unset; the cases that need it add it.
  RewriteRequestInputs in;
  in.trace_id = "t-1";
  in.raw_asr = "嗯今天开会";
  in.base_result = "今天开会。";
  in.route = AppRoute{Domain::Code, Scene::Document, 0.5f};
  in.focus = model::FocusSnapshot{"code.exe", "C:\\code.exe", "main.cpp"};
  in.preferences.voice_language = "zh";
  in.preferences.style_preference = StylePreference::Standard;
  in.preferences.length_hint = LengthHint::Short;
  // On by default, so the legacy column's false in the expected JSON shows that this column
  // ignores the input.
  in.rollout_model_first = true;
  in.alias_candidates = {{"瓦克斯", "Voxella"}};
  in.translation_target = model::TranslationTarget::ZhToEn;
  in.translation_source_language = "zh";
  in.translation_target_language = "en";
  return in;
}

// Each column is one kind of request built from the same inputs. Comparing serialized text pins
// the key order and tells a key left out from a key written as null or [].
TEST(RewriteRequestComposition, EachColumnWritesItsFieldsByteForByte) {
  struct Case {
    std::string name;
    RewriteColumn column;
    std::function<void(RewriteRequestInputs&)> adjust;
    std::string json;
  };
  // The translation column does not share this prefix: it has no input_language and writes its
  // task type and language pair instead.
  const std::string common =
      R"({"trace_id":"t-1","raw_asr":"嗯今天开会","base_result":"今天开会。","input_language":"zh",)";
  // The two short columns differ only in the rollout flag when there are no signals. Translation
  // ignores the route and the writing preferences: it sends general, plain_input, a null style and
  // the normal length, and leaves out route_confidence and the aliases although the inputs have
  // them.
  const std::vector<Case> cases = {
      {"legacy short", RewriteColumn::LegacyShort, [](auto&) {},
       common + R"("domain":"code","scene":"document","style":"standard","length_hint":"short",)"
                R"("app_name":"code.exe","window_title":"main.cpp","route_confidence":0.5,)"
                R"("rollout_short_press_model_first":false,"candidate_terms":[],)"
                R"("dictionary_alias_candidates":[{"alias":"瓦克斯","term":"Voxella"}]})"},
      {"model-first without signals", RewriteColumn::ModelFirstShort, [](auto&) {},
       common + R"("domain":"code","scene":"document","style":"standard","length_hint":"short",)"
                R"("app_name":"code.exe","window_title":"main.cpp","route_confidence":0.5,)"
                R"("rollout_short_press_model_first":true,"candidate_terms":[],)"
                R"("dictionary_alias_candidates":[{"alias":"瓦克斯","term":"Voxella"}]})"},
      {"model-first with signals", RewriteColumn::ModelFirstShort,
       [](RewriteRequestInputs& in) {
         // The trailing blank in the text before the cursor must survive, and the unset selection
         // must leave its key out.
         in.context_signals = model::ContextSignals{"前文 ", "后文", std::nullopt};
         // An empty alias list drops its key altogether, unlike candidate_terms, which is written
         // as [].
         in.alias_candidates.clear();
       },
       common + R"("domain":"code","scene":"document","style":"standard","length_hint":"short",)"
                R"("app_name":"code.exe","window_title":"main.cpp","route_confidence":0.5,)"
                R"("rollout_short_press_model_first":true,"candidate_terms":[],)"
                R"("context_signals":{"cursor_before_text":"前文 ","cursor_after_text":"后文"}})"},
      {"long without a task", RewriteColumn::Long,
       [](RewriteRequestInputs& in) {
         // Without a focus snapshot both app_name and window_title disappear from the request.
         in.focus.reset();
         // The long column copies this flag, so turning it off must show as false in the JSON.
         in.rollout_model_first = false;
         // Set only to prove that the long column leaves the signals out.
         in.context_signals = model::ContextSignals{"ignored", std::nullopt, std::nullopt};
       },
       common + R"("domain":"code","scene":"document","style":"standard","length_hint":"short",)"
                R"("route_confidence":0.5,"rollout_short_press_model_first":false,"candidate_terms":[],)"
                R"("dictionary_alias_candidates":[{"alias":"瓦克斯","term":"Voxella"}]})"},
      {"translation", RewriteColumn::Translation, [](RewriteRequestInputs& in) { in.base_result = in.raw_asr; },
       R"({"trace_id":"t-1","raw_asr":"嗯今天开会","base_result":"嗯今天开会","task_type":"translation",)"
       R"("translation_target":"zh_to_en","translation_source_language":"zh","translation_target_language":"en",)"
       R"("domain":"general","scene":"plain_input","style":null,"length_hint":"normal",)"
       R"("app_name":"code.exe","window_title":"main.cpp","rollout_short_press_model_first":true,)"
       R"("candidate_terms":[]})"},
  };
  for (const auto& c : cases) {
    RewriteRequestInputs in = sample_inputs();
    c.adjust(in);
    EXPECT_EQ(model::serialize_rewrite_request(compose_rewrite_request(c.column, std::move(in))), c.json) << c.name;
  }
}

// The title is withheld on either of two grounds. "bank.kdbx" says nothing by itself and is
// dropped because of the app; the browser is an ordinary app and its title is dropped for its own
// wording.
TEST(RewriteRequestComposition, ASensitiveWindowsTitleStaysOut) {
  struct Case {
    model::FocusSnapshot focus;
    bool title_sent;
  };
  const Case cases[] = {
      {{"KeePassXC.exe", "C:\\kp\\KeePassXC.exe", "bank.kdbx"}, false},   // a password manager
      {{"chrome.exe", "C:\\chrome.exe", "Sign In - Browser"}, false},       // a sign-in window
      {{"code.exe", "C:\\code.exe", "main.cpp"}, true},
  };
  for (const auto& c : cases) {
    for (RewriteColumn column : {RewriteColumn::LegacyShort, RewriteColumn::Long, RewriteColumn::Translation}) {
      RewriteRequestInputs in = sample_inputs();
      in.focus = c.focus;
      const auto request = compose_rewrite_request(column, std::move(in));
      // Only the title is held back; the app name is sent in all three cases.
      EXPECT_EQ(request.app_name, c.focus.app_name) << c.focus.app_name;
      EXPECT_EQ(request.window_title.has_value(), c.title_sent) << c.focus.app_name;
    }
  }
}

TEST(RewriteRequestComposition, AnUnsetVoiceLanguageLeavesTheKeyOut) {
  RewriteRequestInputs in = sample_inputs();
  // An empty preference must become an absent key, not an input_language with an empty string.
  in.preferences.voice_language.clear();
  EXPECT_FALSE(compose_rewrite_request(RewriteColumn::LegacyShort, std::move(in)).input_language);
}

// ---- decision and bypass rules ----

TEST(ShortPressRules, Decision) {
  const AppRoute chat{Domain::General, Scene::ChatReply, 0.9f};
  const AppRoute document{Domain::General, Scene::Document, 0.9f};
  const AppRoute command{Domain::General, Scene::Command, 0.9f};
  const AppRoute code{Domain::Code, Scene::PlainInput, 0.9f};
  // With the rollout off, length decides first: 12 characters stay local, 13 to 79 go to the
  // rewrite, and 80 is local again. 80 is also the length at which the coordinator turns a press
  // into a long one.
  EXPECT_EQ(decide_short_press(false, 12, document), ShortPressDecision::LocalRuleEngine);
  EXPECT_EQ(decide_short_press(false, 13, document), ShortPressDecision::LlmShort);
  EXPECT_EQ(decide_short_press(false, 79, command), ShortPressDecision::LlmShort);
  EXPECT_EQ(decide_short_press(false, 80, code), ShortPressDecision::LocalRuleEngine);
  EXPECT_EQ(decide_short_press(false, 13, code), ShortPressDecision::LlmShort);
  // A chat reply stays local at a length that would be rewritten in a document.
  EXPECT_EQ(decide_short_press(false, 13, chat), ShortPressDecision::LocalRuleEngine);
  // The rollout is looked at before length and scene, so even two characters in a chat go to the
  // model.
  EXPECT_EQ(decide_short_press(true, 2, chat), ShortPressDecision::ModelFirstLlm);
}

TEST(ShortPressRules, BypassGateAndTexts) {
  // The gate is open for this route. Each refusal below changes one thing from the open call: the
  // switch, the decision, the domain or the scene.
  const AppRoute general{Domain::General, Scene::ChatReply, 0.9f};
  EXPECT_TRUE(bypass_gate_open(true, ShortPressDecision::ModelFirstLlm, general));
  EXPECT_FALSE(bypass_gate_open(false, ShortPressDecision::ModelFirstLlm, general));
  EXPECT_FALSE(bypass_gate_open(true, ShortPressDecision::LlmShort, general));
  EXPECT_FALSE(bypass_gate_open(true, ShortPressDecision::ModelFirstLlm, {Domain::Code, Scene::ChatReply, 1}));
  EXPECT_FALSE(bypass_gate_open(true, ShortPressDecision::ModelFirstLlm, {Domain::General, Scene::Command, 1}));

  struct Case {
    std::string text;
    bool eligible;
  };
  // Blanks around the text and one closing mark are tolerated, so " 好的！ " passes. At least one
  // Chinese character is needed, so "。" and "" fail, and four of them are too many. A Latin letter
  // or an ASCII question mark rules the text out. "㐀" lies outside the basic Chinese block and
  // still counts.
  const std::vector<Case> ultra = {
      {"好。", true},        {" 好的！ ", true},     {"对？", true},          {"《好》", true},
      {"㐀", true},          {"好，的", true},       {"好好好好好", false},   {"好好好好", false},
      {"。", false},         {"", false},            {"ok", false},           {"好a", false},
      {"好。。", true /* one mark dropped, 。 is allowed */},     {"好?", false},         {"「好」—", false},      {"“好”", true},
      {"好…", true},         {"好；：", true},       {"‘好’", true}, {"‘好好’", false}};
  for (const auto& c : ultra) EXPECT_EQ(is_ultra_short_bypass_eligible(true, c.text), c.eligible) << c.text;
  // The first argument is the gate's result; when it is false no text qualifies.
  EXPECT_FALSE(is_ultra_short_bypass_eligible(false, "好"));

  // Blanks are trimmed and one closing 。 is dropped, but not if nothing would be left, so a lone 。
  // stays. Other marks such as ！ carry tone and are kept.
  EXPECT_EQ(ultra_short_bypass_text(" 好。 "), "好");
  EXPECT_EQ(ultra_short_bypass_text("。"), "。");
  EXPECT_EQ(ultra_short_bypass_text("好！"), "好！");

  // The whole text must match a confirmation word after trimming and dropping one full stop, and
  // the speaker's capitals are kept. "yes.." still has a stop after one is dropped and so does not
  // match.
  EXPECT_EQ(english_confirmation_bypass(true, "Yes."), "Yes");
  EXPECT_EQ(english_confirmation_bypass(true, " OK "), "OK");
  EXPECT_EQ(english_confirmation_bypass(true, "no"), "no");
  EXPECT_FALSE(english_confirmation_bypass(true, "okay"));
  EXPECT_FALSE(english_confirmation_bypass(true, "yes.."));
  EXPECT_FALSE(english_confirmation_bypass(false, "yes"));
}

TEST(ShortPressRules, ContextSignalsFromCursor) {
  // A field holding only blanks counts as absent, while a field with real text keeps its outer
  // blanks, since those matter where new text is joined on.
  UiaCursorContext read{.before = " 前文 ",
                        .after = "  ",
                        .selected = "\t",
                        .mode = UiaInsertMode::Insert,
                        .probe = UiaReadMode::TextPattern};
  CursorSignals s = context_signals_from_cursor(read);
  EXPECT_EQ(s.before, " 前文 ");
  EXPECT_FALSE(s.after);
  EXPECT_FALSE(s.selected);
  read.after = "后文";
  read.selected = "选中";
  s = context_signals_from_cursor(read);
  EXPECT_EQ(s.after, "后文");
  EXPECT_EQ(s.selected, "选中");
  // The fields still hold text, but a read made this way yields no signals at all.
  read.probe = UiaReadMode::ValuePattern;
  s = context_signals_from_cursor(read);
  EXPECT_FALSE(s.before || s.after || s.selected);
}

// ---- the short-press path ----

TEST_F(TextPathTest, DecisionLinesAndBranches) {
  // Each row gives the switch, the text and the window, then the log line and the way out that
  // must follow: a local delivery or one particular rewrite call.
  struct Case {
    std::string name;
    bool rollout;
    std::string text;
    Domain domain;
    Scene scene;
    std::string line;
    bool delivered_locally;
    std::string call;  // the rewrite call, "" for none
  };
  // Twelve characters are 36 bytes in UTF-8, so chars=12 in the log shows that the limit counts
  // characters.
  const std::string twelve = "一二三四五六七八九十一二";
  const std::string thirteen = twelve + "三";
  // The two 13-character rows differ only in the scene, which is enough to move the text from the
  // rewrite to local delivery. The legacy rewrite gets 2000 ms and one attempt; the rollout uses
  // the budgeted call.
  const std::vector<Case> cases = {
      {"12 in a chat window", false, twelve, Domain::General, Scene::ChatReply,
       "[runtime] Slice 5: 短按本地直出: chars=12, domain=General, scene=ChatReply, decision=LocalRuleEngine", true, ""},
      {"13 in a document", false, thirteen, Domain::General, Scene::Document,
       "[runtime] Slice 5: legacy short rewrite start: chars=13, domain=General, scene=Document, timeout=2s", false,
       "call_rewrite https://api.test budget=2000 no_retry"},
      {"13 in a chat window", false, thirteen, Domain::General, Scene::ChatReply,
       "[runtime] Slice 5: 短按本地直出: chars=13, domain=General, scene=ChatReply, decision=LocalRuleEngine", true, ""},
      {"rollout on", true, twelve, Domain::General, Scene::ChatReply,
       "[runtime] PR8-S3 model-first 短按: chars=12, domain=General, scene=ChatReply", false,
       "organize_with_budget https://api.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rollout(c.rollout);
    route_bench_window(c.domain, c.scene);
    // A new fake keeps the calls of earlier rounds out of the comparison below.
    rewrite = std::make_shared<FakeRewrite>();
    state().rewrite = rewrite;
    delivered.clear();
    const ActiveTask& task = start_task();
    const std::string trace = task.trace_id;
    run(run_short_press_path(state(), c.text));
    EXPECT_TRUE(logged(c.line));
    // The route is stored on the task whichever branch is taken.
    EXPECT_EQ(state().coordinator.task()->route, (AppRoute{c.domain, c.scene, 0.9f}));
    EXPECT_TRUE(state().coordinator.task()->asr_end_at);
    EXPECT_EQ(delivered.size(), c.delivered_locally ? 1u : 0u);
    // The local branch must not start a worker, so nothing may arrive on the channel. In the other
    // branch the path delivers nothing itself and the text comes back as an event.
    if (c.call.empty()) {
      EXPECT_TRUE(channel_empty());
    } else {
      RuntimeCommand event = next_event();
      const auto* organized = event.get_if<worker::ShortOrganized>();
      ASSERT_TRUE(organized);
      EXPECT_EQ(organized->trace_id, trace);
      EXPECT_EQ(organized->text, "整理后");
      EXPECT_EQ(rewrite->calls(), std::vector<std::string>{c.call});
    }
    state().coordinator.remove_task();
  }
}

// Thirteen characters in a document with the rollout off take the legacy branch, which must not
// stamp the fields that belong to the model-first one.
TEST_F(TextPathTest, LegacyBranchLeavesTheModelFirstFieldsAlone) {
  route_bench_window(Domain::General, Scene::Document);
  const ActiveTask& task = start_task();
  run(run_short_press_path(state(), "一二三四五六七八九十一二三"));
  (void)next_event();
  EXPECT_FALSE(task.organize_start_at);
  EXPECT_FALSE(task.length_hint);
  EXPECT_FALSE(task.style);
  EXPECT_TRUE(logged("[runtime] rewrite candidate_terms count=0 domain=General scene=Document via=legacy_skip"));
  ASSERT_EQ(rewrite->requests().size(), 1u);
  EXPECT_FALSE(rewrite->requests()[0].rollout_short_press_model_first);
}

// With the rollout and the bypass switch both on, very short confirmations skip the rewrite. The
// last two rows use a text that would qualify and are refused because of their domain or scene.
TEST_F(TextPathTest, BypassTableWithTheSwitchOn) {
  struct Case {
    std::string text;
    Domain domain;
    Scene scene;
    std::optional<std::string> bypassed;  // none: goes to the rewrite
  };
  const std::vector<Case> cases = {
      {"好。", Domain::General, Scene::ChatReply, "好"},
      {"一二三四五", Domain::General, Scene::ChatReply, std::nullopt},
      {"Yes.", Domain::General, Scene::ChatReply, "Yes"},
      {"okay", Domain::General, Scene::ChatReply, std::nullopt},
      {"好", Domain::Code, Scene::ChatReply, std::nullopt},
      {"好", Domain::General, Scene::Command, std::nullopt},
  };
  set_rollout(true);
  state().bypass_ultra_short = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    route_bench_window(c.domain, c.scene);
    delivered.clear();
    start_task();
    run(run_short_press_path(state(), c.text));
    // A bypassed text is delivered at once and leaves the channel empty. Otherwise next_event also
    // clears the channel for the next round.
    if (c.bypassed) {
      EXPECT_EQ(delivered, std::vector<std::string>{*c.bypassed});
      EXPECT_TRUE(channel_empty());
    } else {
      EXPECT_TRUE(delivered.empty());
      EXPECT_TRUE(next_event().is<worker::ShortOrganized>());
    }
    state().coordinator.remove_task();
  }
  // The two counts differ on purpose: chars is the length spoken and text_len the length
  // delivered. "好。" gives 2 and 1, and "Yes." gives 4 and 3.
  EXPECT_TRUE(logged(
      "[runtime] ultra_short_bypass hit: chars=2, domain=General, scene=ChatReply, "
      "provider=local_ultra_short_bypass, text_len=1"));
  EXPECT_TRUE(logged(
      "[runtime] ultra_short_bypass hit: chars=4, domain=General, scene=ChatReply, "
      "provider=local_english_confirmation_bypass, text_len=3"));
}

// "好。" alone would be bypassed, as the table above shows. With selected text the words may be an
// instruction about the selection, so they must reach the model along with it.
TEST_F(TextPathTest, SelectionSendsSignalsAndSkipsTheBypass) {
  set_rollout(true);
  state().bypass_ultra_short = true;
  const ActiveTask& task = start_task();
  // The read carries this task's trace; the path uses a prefetch only when the traces agree.
  state().uia_prefetch =
      read_ahead(task.trace_id, {.before = "前文",
                                 .after = "   ",
                                 .selected = "选中",
                                 .mode = UiaInsertMode::ReplaceSelection,
                                 .probe = UiaReadMode::TextPattern});
  run(run_short_press_path(state(), "好。"));
  EXPECT_TRUE(delivered.empty());
  (void)next_event();
  ASSERT_EQ(rewrite->requests().size(), 1u);
  // The blank text after the cursor is sent as absent, though the log line still reports its raw
  // length of 3.
  EXPECT_EQ(rewrite->requests()[0].context_signals, (model::ContextSignals{"前文", std::nullopt, "选中"}));
  EXPECT_TRUE(logged("[runtime] uia_context: probe=TextPattern, mode=ReplaceSelection, before_len=2, after_len=3, "
                     "selected_len=2"));
  EXPECT_TRUE(logged("[runtime] context source=UiaText mode=ReplaceSelection"));
  // The length is in code points: 前文 is 2, not its 6 bytes.
  EXPECT_TRUE(logged("[runtime] cursor_before_text len=2cp app=notes.exe via=model_first"));
  EXPECT_EQ(task.cursor_before, "前文");
  EXPECT_FALSE(task.cursor_after);
  EXPECT_TRUE(task.organize_start_at);
  // With no preference set, the model-first branch still writes the hint it used onto the task.
  EXPECT_EQ(task.length_hint, LengthHint::Normal);
  EXPECT_FALSE(state().uia_prefetch);
}

// A prefetch left by an earlier task must be dropped without waiting for it, or one stuck read
// would hold up every later press.
TEST_F(TextPathTest, APrefetchOfAnOlderTraceIsNotAwaited) {
  set_rollout(true);
  start_task();
  // A read that never ends: awaiting it would hang the path.
  auto [never_tx, never_rx] = base::make_channel<int>(1);
  // Shared so that the spawned coroutine owns a reference of its own to the receiver while it is
  // suspended.
  auto rx = std::make_shared<base::Receiver<int>>(std::move(never_rx));
  auto result = std::make_shared<std::optional<UiaCursorContext>>();
  // The receiver and the result slot are passed as parameters, not captured. Parameters are copied
  // into the coroutine's frame, whereas captures would die with the temporary lambda while the
  // coroutine is still suspended.
  state().uia_prefetch = UiaPrefetch{"older-trace",
                                     bench.runtime->spawn([](auto r, auto out) -> asio::awaitable<void> {
                                       (void)co_await r->recv();
                                       *out = UiaCursorContext{"x", std::nullopt, std::nullopt, UiaInsertMode::Insert,
                                                               UiaReadMode::TextPattern};
                                     }(rx, result)),
                                     result};
  run(run_short_press_path(state(), "你好"));
  // Skipping the read is logged just like a failed read with empty text.
  EXPECT_TRUE(logged("[runtime] uia_context: probe=Failed, mode=Append, before_len=0, after_len=0, selected_len=0"));
  EXPECT_TRUE(logged("[runtime] context source=None (uia_probe=Failed; cache used only for local dedup)"));
  // The stale prefetch is removed, not kept for a later task.
  EXPECT_FALSE(state().uia_prefetch);
  (void)next_event();
}

// A value-pattern read is no source of cursor text. Unlike a text-pattern read, which clears a
// field that came back blank, it must leave the task's earlier values alone and add no signals to
// the request.
TEST_F(TextPathTest, ValuePatternLeavesTheCursorFieldsUntouched) {
  set_rollout(true);
  ActiveTask& task = start_task();
  task.cursor_before = "kept";
  task.cursor_after = "kept too";
  state().uia_prefetch = read_ahead(task.trace_id, {.before = "值",
                                                     .after = "后",
                                                     .selected = std::nullopt,
                                                     .mode = UiaInsertMode::Insert,
                                                     .probe = UiaReadMode::ValuePattern});
  run(run_short_press_path(state(), "你好"));
  EXPECT_TRUE(logged("[runtime] context source=None (uia_probe=ValuePattern; cache used only for local dedup)"));
  EXPECT_EQ(task.cursor_before, "kept");
  EXPECT_EQ(task.cursor_after, "kept too");
  (void)next_event();
  EXPECT_FALSE(rewrite->requests().at(0).context_signals);
}

// Aliases work in two ways at once: certain ones are replaced in the text, while risky ones are
// only offered to the model as candidates.
TEST_F(TextPathTest, AliasesAreAppliedAndOffered) {
  route_bench_window(Domain::General, Scene::Document);
  // The finder must be given the transcript as spoken. It reports one replacement made and one
  // candidate, which the two log lines below count separately as direct and risky.
  state().text_path.find_alias_candidates = [](Domain domain, std::string_view text) {
    EXPECT_EQ(domain, Domain::General);
    EXPECT_EQ(text, "我们用瓦克斯写一份很长的周报文档");
    return core::AliasPromptResult{"我们用Voxella写一份很长的周报文档", {{"沃克", "Walker"}}, 1};
  };
  start_task();
  run(run_short_press_path(state(), "我们用瓦克斯写一份很长的周报文档"));
  EXPECT_TRUE(logged("[dictionary] alias_prompt_candidates stage=short_press domain=General direct=1 risky_count=1"));
  EXPECT_TRUE(logged("[dictionary] alias_applied stage=short_press domain=General replacements=1"));
  (void)next_event();
  const auto request = rewrite->requests().at(0);
  // raw_asr keeps the words as spoken; only base_result is built from the replaced text.
  EXPECT_EQ(request.raw_asr, "我们用瓦克斯写一份很长的周报文档");
  EXPECT_EQ(request.dictionary_alias_candidates, (std::vector<model::DictionaryAliasCandidate>{{"沃克", "Walker"}}));
  // find returns a byte offset: the three characters 我们用 come first, at 3 bytes each in UTF-8, so
  // the term starts at 9.
  EXPECT_EQ(request.base_result.find("Voxella"), 9u);
}

// Replacements and candidates are independent: two replacements with no candidate must not write
// the candidate line.
TEST_F(TextPathTest, AliasesWithoutCandidatesWriteNoCandidateLine) {
  state().text_path.find_alias_candidates = [](Domain, std::string_view) {
    return core::AliasPromptResult{"替换后", {}, 2};
  };
  const core::AliasPromptResult r = collect_alias_candidates(state(), "原文", "long_press", Domain::Code);
  EXPECT_EQ(r, (core::AliasPromptResult{"替换后", {}, 2}));
  EXPECT_FALSE(logged_containing("alias_prompt_candidates"));
  // With no finder installed the text passes through unchanged with no candidates and a count of
  // zero.
  state().text_path.find_alias_candidates = nullptr;
  EXPECT_EQ(collect_alias_candidates(state(), "原文", "long_press", Domain::Code),
            (core::AliasPromptResult{"原文", {}, 0}));
}

// ---- workers ----

TEST_F(TextPathTest, WorkerTable) {
  // Builds a scripted answer. The values are captured by copy, so the returned function can
  // outlive this call and be run by a worker.
  auto outcome = [](std::string text, std::string provider, std::optional<std::string> kind = std::nullopt,
                    std::optional<std::string> code = std::nullopt, std::optional<std::string> output = std::nullopt) {
    return [=] { return Outcome(core::RewriteOutcome{text, "v2", provider, kind, code, output, std::nullopt}); };
  };
  // base_result is 原文 while the job's own fallback text is 兜底, so the text in an event shows which
  // of the two the worker used.
  auto request = [] {
    model::RewriteRequest r;
    r.trace_id = "t-9";
    r.base_result = "原文";
    return r;
  };
  auto short_event = [](std::string text, std::optional<std::string> provider, std::optional<std::string> label) {
    return [=](const RuntimeCommand& c) {
      const auto* e = c.get_if<worker::ShortOrganized>();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->trace_id, "t-9");
      EXPECT_EQ(e->text, text);
      EXPECT_EQ(e->llm_provider, provider);
      EXPECT_EQ(e->label, label);
    };
  };
  // A failed translation has an event of its own, since the text is kept for the user to handle
  // and not pasted.
  auto failed_translation = [](std::string text, std::string code, std::string message) {
    return [=](const RuntimeCommand& c) {
      const auto* e = c.get_if<worker::TranslationFailed>();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->text, text);
      EXPECT_EQ(e->code, code);
      EXPECT_EQ(e->message, message);
    };
  };
  auto organized = [](std::string text, std::string provider, std::optional<std::string> kind, bool card) {
    return [=](const RuntimeCommand& c) {
      const auto* e = c.get_if<worker::Organized>();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->trace_id, "t-9");
      EXPECT_EQ(e->text, text);
      EXPECT_EQ(e->llm_provider, provider);
      EXPECT_EQ(e->output_kind, kind);
      EXPECT_EQ(e->result_card.has_value(), card);
    };
  };
  // The return type is spelled out because a body that only throws would be deduced as void and
  // could not stand in for an answer.
  auto throwing = [] { return []() -> Outcome { throw std::runtime_error("socket gone"); }; };
  using Spawn = std::function<asio::awaitable<void>(RewriteJob)>;
  // The two short workers are handed the trace separately; the other two are given only the job,
  // whose request carries the same trace.
  const Spawn legacy = [](RewriteJob j) { return run_legacy_short_rewrite(std::move(j), "t-9"); };
  const Spawn model_first = [](RewriteJob j) { return run_model_first_short_rewrite(std::move(j), "t-9"); };
  const Spawn long_organize = [](RewriteJob j) { return run_long_organize(std::move(j)); };
  const Spawn translation = [](RewriteJob j) { return run_translation(std::move(j)); };
  // The reason is appended to this prefix: the kind of fallback, the provider's name if no kind
  // was given, or the exception's message.
  const std::string unavailable = "translation unavailable; original text kept for manual handling: ";

  struct Row {
    std::string name;
    Spawn spawn;
    std::function<Outcome()> answer;
    std::function<void(const RuntimeCommand&)> check;
    std::string line;
  };
  // A blank answer or an exception makes a short worker send the fallback text with no provider.
  // The legacy worker tests for blankness but does not trim, so " 好 " is passed on with
  // text_len=3. The label model_first is set only on success. A failed translation keeps the code
  // it was given, as with quota, and otherwise uses ERR_LLM_003. In the translation lines the
  // job's fourth field is printed as the target.
  const std::vector<Row> rows = {
      {"legacy blank", legacy, outcome("  ", "doubao"), short_event("兜底", std::nullopt, std::nullopt),
       "[runtime] Slice 5: legacy short rewrite returned empty; fallback RuleEngine-lite"},
      {"legacy ok", legacy, outcome(" 好 ", "doubao"), short_event(" 好 ", "doubao", std::nullopt),
       "[runtime] Slice 5: 短按 LLM 成功: provider=doubao, version=v2, text_len=3"},
      {"legacy error", legacy, [] { return Outcome(base::Err("ERR_LLM_001: time limit")); },
       short_event("兜底", std::nullopt, std::nullopt),
       "[runtime] Slice 5: short rewrite failed or timed out: ERR_LLM_001: time limit; fallback RuleEngine-lite"},
      {"legacy throws", legacy, throwing(), short_event("兜底", std::nullopt, std::nullopt),
       "[runtime] Slice 5: short rewrite failed or timed out: rewrite call failed: socket gone; fallback "
       "RuleEngine-lite"},
      {"model-first without output kind", model_first, outcome("好", "doubao"),
       short_event("好", "doubao", "model_first"),
       "[runtime] PR8-S3 model-first 短按成功: provider=doubao, version=v2, output_kind=text, text_len=1, "
       "organize_ms=0"},
      {"model-first blank", model_first, outcome("\n", "doubao"), short_event("兜底", std::nullopt, std::nullopt),
       "[runtime] PR8-S3 model-first short rewrite returned empty; fallback clean_short_press, organize_ms=0"},
      {"model-first throws", model_first, throwing(), short_event("兜底", std::nullopt, std::nullopt),
       "[runtime] PR8-S3 model-first short rewrite failed: rewrite call failed: socket gone; fallback "
       "clean_short_press, organize_ms=0"},
      {"translation FallBack provider", translation, outcome("原文", "FallBack"),
       failed_translation("原文", "ERR_LLM_003", unavailable + "FallBack"),
       "[translation] LLM returned fallback: target=兜底, kind=FallBack, provider=FallBack; show result card"},
      {"translation quota", translation, outcome("原文", "doubao", "quota", "ERR_LLM_002"),
       failed_translation("原文", "ERR_LLM_002", unavailable + "quota"),
       "[translation] LLM returned fallback: target=兜底, kind=quota, provider=doubao; show result card"},
      {"translation ok", translation, outcome("Hello", "doubao", std::nullopt, std::nullopt, "text"),
       organized("Hello", "doubao", "text", false), "[translation] LLM 翻译完成: target=兜底, provider=doubao, version=v2"},
      {"translation throws", translation, throwing(),
       failed_translation("原文", "ERR_LLM_003", unavailable + "rewrite call failed: socket gone"),
       "[translation] LLM translation failed: rewrite call failed: socket gone; show result card"},
      {"long with a card", long_organize,
       [] {
         // Built by hand because the outcome helper has no way to attach a card.
         core::RewriteOutcome r{"正文", "v2", "doubao", std::nullopt, std::nullopt, "card", std::nullopt};
         r.result_card = model::ResultCardLongOrganize{"long_organize", "正文", {"一"}, std::nullopt, std::nullopt, std::nullopt};
         return Outcome(r);
       },
       organized("正文", "doubao", "card", true),
       "[organizer] LLM 整理完成: provider=doubao, version=v2, output_kind=card, has_card=true"},
      {"long blank", long_organize, outcome(" ", "doubao"), organized("兜底", "fallback", "text", false),
       "[organizer] rewrite returned empty; use fallback"},
      {"long throws", long_organize, throwing(), organized("兜底", "fallback", "text", false),
       "[organizer] rewrite failed; use fallback: rewrite call failed: socket gone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the worker is spawned, since the worker may ask for its answer straight away.
    rewrite->answer = row.answer;
    auto task = bench.runtime->spawn(row.spawn(RewriteJob{rewrite, request(), "https://api.test", "兜底",
                                                          state().command_sender}));
    // The join succeeds in the throwing rows as well: a worker has to turn an exception into its
    // fallback event and not let it escape.
    EXPECT_TRUE(task.join());
    row.check(next_event());
    EXPECT_TRUE(channel_empty()) << "exactly one event";
    EXPECT_TRUE(logged(row.line));
  }
}

// ---- apply_short_organized and the dispatch ----

TEST_F(TextPathTest, ApplyShortOrganizedRefusesOnlyAZeroByteText) {
  start_task();
  state().handlers.apply_short_organized = apply_short_organized;
  run(apply_short_organized(state(), " "));
  EXPECT_EQ(polished, std::vector<std::string>{" "});
  EXPECT_TRUE(state().coordinator.task());

  // An empty text ends the task without an error notice and without polishing, so the polished
  // list still has the one entry from before.
  run(apply_short_organized(state(), ""));
  EXPECT_TRUE(logged("[runtime] cleaned text is empty"));
  EXPECT_FALSE(state().coordinator.task());
  EXPECT_TRUE(bench.app->of(std::string(kErrorNoticeEvent)).empty());
  EXPECT_EQ(polished.size(), 1u);
}

// The dispatch drops the context baseline, announces injecting in the event and the status, and
// runs the short path. Two characters with the rollout off are delivered locally.
TEST_F(TextPathTest, DispatchAnnouncesTheShortPathThenRunsIt) {
  const ActiveTask& task = start_task();
  const std::string trace = task.trace_id;
  // Stored under the running task's trace, so the check below shows that a short press discards
  // even a baseline that matches.
  store_context_baseline(state(), trace);
  run(default_runtime_handlers().dispatch_worker_outcome(state(), action::AfterAsrShort{"你好"}));
  EXPECT_FALSE(state().context_baseline);
  EXPECT_EQ(bench.state_events().back(), task_state_changed_payload("injecting", trace, std::nullopt, std::nullopt));
  EXPECT_EQ((**bench.status->read()).current_state, "injecting");
  EXPECT_EQ(delivered, std::vector<std::string>{"你好"});
}

// The counterpart of the test above: this press type needs the baseline, so the dispatch must not
// discard it before its own path has looked it up by trace.
TEST_F(TextPathTest, DispatchKeepsTheBaselineForHelpMeDo) {
  const ActiveTask& task = start_task(PressType::HelpMeDo);
  store_context_baseline(state(), task.trace_id);
  run(default_runtime_handlers().dispatch_worker_outcome(state(), action::AfterAsrHelpMeDo{"帮我"}));
  // The HelpMeDo dispatch found its own trace's baseline, and took it.
  EXPECT_FALSE(logged("[context] baseline missing or trace mismatch; skip context capture"));
  EXPECT_FALSE(state().context_baseline);
}

TEST_F(TextPathTest, ErrorPath) {
  // A silent code with a record.
  start_task();
  // The baseline belongs to another trace and is cleared all the same, because a failure drops
  // whatever baseline is there.
  store_context_baseline(state(), "t");
  // Failing the task yields its record, which the Failed action then carries to the dispatch.
  auto record = state().coordinator.fail_active_task("ERR_AUD_001");
  run(default_runtime_handlers().dispatch_worker_outcome(state(), action::Failed{record, "ERR_AUD_001", "no mic"}));
  // Silence or a missing microphone only returns the runtime to idle; the user sees no notice.
  EXPECT_TRUE(logged("[runtime] no-speech/mic, silent idle: ERR_AUD_001"));
  EXPECT_TRUE(bench.app->of(std::string(kErrorNoticeEvent)).empty());
  EXPECT_FALSE(state().context_baseline);

  // A loud code without a record, while a recording still exists.
  state().recording.emplace();
  // The recording is put together by hand, with no task behind it, to check that the error path
  // cleans up even then.
  state().recording->trigger = RecordingTrigger::MainKey;
  state().recording->trace_id = "t";
  **bench.ducking->lock() = bench.audio->start_audio_ducking();
  // The first half has already emitted state events, so the check is for exactly one more.
  const std::size_t events_before = bench.state_events().size();
  // Runs the jobs left from the first half before clearing the errors; otherwise they would be
  // counted with those of the second.
  bench.jobs.run();
  bench.telemetry->errors.clear();
  run(default_runtime_handlers().dispatch_worker_outcome(state(), action::Failed{std::nullopt, "ERR_LLM_009", "boom"}));
  EXPECT_TRUE(logged("[runtime] task failed: ERR_LLM_009 boom"));
  EXPECT_EQ(bench.app->of(std::string(kErrorNoticeEvent)).size(), 1u);
  const auto events = bench.state_events();
  ASSERT_EQ(events.size(), events_before + 1);
  // Without a record there is no trace to name, so idle is announced with an empty one and the
  // telemetry error carries none.
  EXPECT_EQ(events.back(), task_state_changed_payload("idle", "", std::nullopt, std::nullopt));
  EXPECT_EQ((**bench.status->read()).last_task_result, "failed:ERR_LLM_009");
  bench.jobs.run();
  ASSERT_EQ(bench.telemetry->errors.size(), 1u);
  EXPECT_EQ(bench.telemetry->errors[0].stage, "runtime");
  EXPECT_FALSE(bench.telemetry->errors[0].trace_id);
  EXPECT_FALSE(state().recording);
  // Dropping the recording must also end the audio ducking started above, and the volume is
  // restored exactly once.
  EXPECT_EQ(bench.audio->restores.load(), 1);
}

}  // namespace
}  // namespace voxella::app::runtime
