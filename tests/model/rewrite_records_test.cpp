/*
 * Checks the records exchanged with the rewriting service: the request is only written, the two
 * responses are only read, and the result card goes both ways. Writing tests compare exact text,
 * or fragments of it, because key order and the choice between an omitted key, null and an empty
 * list are part of the format. Reading tests check the same distinctions from the other side,
 * along with the complete text of each fault. Small helpers build a fresh request or card for each
 * test, so changes made in one do not reach another.
 */
#include "model/rewrite_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/writer.h"

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

using Text = std::optional<std::string>;

// The arguments are given in writing order: before, after, selected. Passing {} leaves a text
// absent, while "" makes it present but empty, and the writer treats the two differently.
ContextSignals signals(Text before, Text after, Text selected) {
  return ContextSignals{std::move(before), std::move(after), std::move(selected)};
}

// Sets just the three identifying texts and leaves the remaining fields at the record's own
// defaults, so tests built on it also notice when such a default changes.
RewriteRequest minimal_request() {
  RewriteRequest r;
  r.trace_id = "trace-1";
  r.raw_asr = "原文";
  r.base_result = "基础";
  return r;
}

TEST(RewriteRequest, MinimalRequestWritesOnlyTheAlwaysPresentKeys) {
  // Nine keys are written even when nothing was chosen. An unset style appears as null and an
  // empty term list as [], whereas the other unset fields vanish from the body. Alias candidates
  // are also a list, yet an empty one is left out, so the two lists follow different rules.
  EXPECT_EQ(serialize_rewrite_request(minimal_request()),
            R"({"trace_id":"trace-1","raw_asr":"原文","base_result":"基础","domain":"general","scene":"plain_input",)"
            R"("style":null,"length_hint":"normal","rollout_short_press_model_first":false,"candidate_terms":[]})");
}

TEST(RewriteRequest, FullRequestWritesAllNineteenKeysInOrder) {
  RewriteRequest r = minimal_request();
  r.input_language = "zh";
  r.task_type = "translation";
  r.translation_target = TranslationTarget::ZhToJa;
  r.translation_source_language = "zh";
  r.translation_target_language = "language:ja";
  r.domain = Domain::CustomerService;
  r.scene = Scene::ChatReply;
  r.style = StylePreference::HighEq;
  r.length_hint = LengthHint::Expand;
  r.app_name = "wechat.exe";
  r.window_title = "聊天";
  // 0.75 has an exact binary form, so the written text does not depend on how a float is rounded
  // for printing.
  r.route_confidence = 0.75f;
  r.rollout_short_press_model_first = true;
  r.candidate_terms = {"Kubernetes", "K8s"};
  r.dictionary_alias_candidates = {{"酷伯", "Kubernetes"}};
  r.context_signals = signals("前", "后", "选");
  // The adjacent raw strings join into one line without any space, which is how the writer
  // produces the body. Assignment order above does not matter; the writer fixes the key order.
  EXPECT_EQ(serialize_rewrite_request(r),
            R"({"trace_id":"trace-1","raw_asr":"原文","base_result":"基础","input_language":"zh",)"
            R"("task_type":"translation","translation_target":"zh_to_ja","translation_source_language":"zh",)"
            R"("translation_target_language":"language:ja","domain":"customer_service","scene":"chat_reply",)"
            R"("style":"high_eq","length_hint":"expand","app_name":"wechat.exe","window_title":"聊天",)"
            R"("route_confidence":0.75,"rollout_short_press_model_first":true,"candidate_terms":["Kubernetes","K8s"],)"
            R"("dictionary_alias_candidates":[{"alias":"酷伯","term":"Kubernetes"}],)"
            R"("context_signals":{"cursor_before_text":"前","cursor_after_text":"后","selected_text":"选"}})");
}

// No task type is set here, so the translation keys follow the input language directly. Leaving
// one optional key out must not move the others or leave a stray comma.
TEST(RewriteRequest, TranslationKeysStandBetweenBaseResultAndDomain) {
  RewriteRequest r = minimal_request();
  r.input_language = "en";
  r.translation_target = TranslationTarget::EnToZh;
  r.translation_source_language = "en";
  r.translation_target_language = "language:zh";
  EXPECT_EQ(serialize_rewrite_request(r),
            R"({"trace_id":"trace-1","raw_asr":"原文","base_result":"基础","input_language":"en",)"
            R"("translation_target":"en_to_zh","translation_source_language":"en",)"
            R"("translation_target_language":"language:zh","domain":"general","scene":"plain_input",)"
            R"("style":null,"length_hint":"normal","rollout_short_press_model_first":false,"candidate_terms":[]})");
}

// The keys whose absence, emptiness or odd values change what is written, checked as fragments of
// the whole body.
TEST(RewriteRequest, OptionalKeysAreLeftOutOrWrittenAsTheirRulesSay) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(RewriteRequest&);
    const char* present;  // fragment expected in the body; empty for none
    const char* absent;   // fragment that must not appear; empty for none
  };
  // Fragments often include a neighbour to pin the position as well: the comma before
  // "context_signals" and the brace after it show that it is the last key. NaN and infinity become
  // null, since JSON has no number for them, while an unset confidence omits the key. An empty but
  // present signals record is written as {}, an unset one not at all. In the escaped title the
  // expected text is a raw string, so its \n is two characters, whereas the value holds a real
  // newline.
  const Case cases[] = {
      {"confidence 0.75", [](RewriteRequest& r) { r.route_confidence = 0.75f; }, R"("route_confidence":0.75,)", ""},
      {"confidence NaN", [](RewriteRequest& r) { r.route_confidence = std::numeric_limits<float>::quiet_NaN(); },
       R"("route_confidence":null,)", ""},
      {"confidence infinite", [](RewriteRequest& r) { r.route_confidence = std::numeric_limits<float>::infinity(); },
       R"("route_confidence":null,)", ""},
      {"no confidence", [](RewriteRequest&) {}, "", R"("route_confidence")"},
      {"empty signals", [](RewriteRequest& r) { r.context_signals = ContextSignals{}; }, R"(,"context_signals":{}})",
       ""},
      {"no signals", [](RewriteRequest&) {}, "", R"("context_signals")"},
      {"selection only", [](RewriteRequest& r) { r.context_signals = signals({}, {}, "x"); },
       R"("context_signals":{"selected_text":"x"}})", ""},
      {"no alias candidates", [](RewriteRequest&) {}, "", R"("dictionary_alias_candidates")"},
      {"a style", [](RewriteRequest& r) { r.style = StylePreference::SichuanLight; }, R"("style":"sichuan_light",)",
       ""},
      {"task type alone", [](RewriteRequest& r) { r.task_type = "long_organize"; },
       R"("base_result":"基础","task_type":"long_organize","domain")", ""},
      {"empty app name is present", [](RewriteRequest& r) { r.app_name = ""; }, R"("app_name":"",)", ""},
      {"escaped title", [](RewriteRequest& r) { r.window_title = "a\"b\\c\n"; }, R"("window_title":"a\"b\\c\n",)", ""},
  };
  for (const auto& c : cases) {
    // Each row starts from a new request, so a field set by one row cannot satisfy or break the
    // next.
    RewriteRequest r = minimal_request();
    c.fill(r);
    const std::string body = serialize_rewrite_request(r);
    // Looks at the first character, so an empty string means there is nothing to check. Both
    // members must point to a string, as a null pointer would be dereferenced here.
    if (*c.present) {
      EXPECT_NE(body.find(c.present), std::string::npos) << c.name << ": " << body;
    }
    if (*c.absent) {
      EXPECT_EQ(body.find(c.absent), std::string::npos) << c.name << ": " << body;
    }
  }
}

TEST(ContextSignals, WritesOnlyPresentKeysInOrder) {
  EXPECT_EQ(base::json::to_json(ContextSignals{}), "{}");
  // The absent first text leaves no key, and the empty last one is still written as "".
  EXPECT_EQ(base::json::to_json(signals({}, "b", "")), R"({"cursor_after_text":"b","selected_text":""})");
  EXPECT_EQ(base::json::to_json(signals("a", {}, {})), R"({"cursor_before_text":"a"})");
}

// The outline is a plain list, while the other three lists are optional and start absent. The body
// holds a newline so that tests using this card also cover escaping.
ResultCardLongOrganize sample_card() {
  return ResultCardLongOrganize{.card_kind = "long_organize",
                                .body = "正文\n第二行",
                                .outline = {"一", "二"},
                                .action_items = std::nullopt,
                                .risks = std::nullopt,
                                .next_steps = std::nullopt};
}

TEST(ResultCardLongOrganize, WritesAbsentListsNotAtAllAndEmptyListsAsEmpty) {
  ResultCardLongOrganize card = sample_card();
  EXPECT_EQ(serialize_result_card_long_organize(card),
            R"({"card_kind":"long_organize","body":"正文\n第二行","outline":["一","二"]})");

  // Clearing the outline still leaves "outline":[] in the text, because that key is always
  // written. The risks change from absent to present and empty, which makes their key appear.
  card.outline.clear();
  card.risks = std::vector<std::string>{};
  EXPECT_EQ(serialize_result_card_long_organize(card),
            R"({"card_kind":"long_organize","body":"正文\n第二行","outline":[],"risks":[]})");

  // These are set after the risks, yet "action_items" is written before them: the order comes from
  // the record and not from the assignments.
  card.action_items = std::vector<std::string>{"a"};
  card.next_steps = std::vector<std::string>{"n1", "n2"};
  EXPECT_EQ(serialize_result_card_long_organize(card),
            R"({"card_kind":"long_organize","body":"正文\n第二行","outline":[],"action_items":["a"],"risks":[],)"
            R"("next_steps":["n1","n2"]})");
}

// The three cards cover absent lists, a mixture of absent, empty and filled ones, and a card whose
// lists and texts are all empty. Quotes and a tab check that escaping is undone on reading.
TEST(ResultCardLongOrganize, WrittenCardReadsBackEqual) {
  std::vector<ResultCardLongOrganize> cards;
  cards.push_back(sample_card());
  ResultCardLongOrganize mixed = sample_card();
  mixed.action_items = std::vector<std::string>{};
  mixed.next_steps = std::vector<std::string>{"\"quoted\"", "tab\there"};
  cards.push_back(mixed);
  ResultCardLongOrganize all_empty;
  all_empty.action_items = std::vector<std::string>{};
  all_empty.risks = std::vector<std::string>{};
  all_empty.next_steps = std::vector<std::string>{};
  cards.push_back(all_empty);

  for (const auto& card : cards) {
    const std::string text = serialize_result_card_long_organize(card);
    auto back = deserialize_result_card_long_organize(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    // Equality covers the optional lists too, and an absent list is not equal to an empty one, so
    // mixing those up in either direction fails here.
    EXPECT_EQ(*back, card) << text;
  }
}

TEST(ResultCardLongOrganize, ReaderKeepsEmptyListsApartFromNone) {
  // [] gives a present, empty list. Null and a missing key both give an absent one, so the
  // difference between those two is lost on reading.
  auto empty = deserialize_result_card_long_organize(R"({"card_kind":"k","body":"b","outline":[],"action_items":[]})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  ASSERT_TRUE(empty->action_items.has_value());
  EXPECT_TRUE(empty->action_items->empty());
  EXPECT_FALSE(empty->risks.has_value());

  auto null_list =
      deserialize_result_card_long_organize(R"({"card_kind":"k","body":"b","outline":[],"action_items":null})");
  ASSERT_TRUE(null_list.ok()) << null_list.error();
  EXPECT_FALSE(null_list->action_items.has_value());
}

TEST(ResultCardLongOrganize, ReadsTheArrayFormWithOptionalListsLeftOff) {
  // Three values are enough: the card kind, the body and the outline. The optional lists may be
  // left off the end, unlike in the arrays of RewriteResponse below.
  auto short_form = deserialize_result_card_long_organize(R"(["k","b",["o"]])");
  ASSERT_TRUE(short_form.ok()) << short_form.error();
  EXPECT_EQ(short_form->outline, std::vector<std::string>{"o"});
  EXPECT_FALSE(short_form->action_items.has_value());

  // To reach a later list, the ones before it need a placeholder: null in the fourth position
  // leaves the action items absent so that the fifth can hold the risks.
  auto with_risks = deserialize_result_card_long_organize(R"(["k","b",[],null,["r"]])");
  ASSERT_TRUE(with_risks.ok()) << with_risks.error();
  EXPECT_FALSE(with_risks->action_items.has_value());
  EXPECT_EQ(with_risks->risks, std::vector<std::string>{"r"});
  EXPECT_FALSE(with_risks->next_steps.has_value());
}

TEST(ResultCardLongOrganize, RefusesWithExactFaultTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Required fields are checked in record order, so a card with only an outline is refused for its
  // kind and not for its body. Null is allowed for the optional lists but not for the outline. Two
  // array values are one short of the required three, although the error speaks of 6 elements, the
  // full size of the record.
  const Case cases[] = {
      {R"({"outline":[]})", "missing field `card_kind` at line 1 column 14"},
      {R"({"card_kind":"k","outline":[]})", "missing field `body` at line 1 column 30"},
      {R"({"card_kind":"k","body":"b"})", "missing field `outline` at line 1 column 28"},
      {R"({"card_kind":null,"body":"b","outline":[]})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"card_kind":"k","body":"b","outline":null})", "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"card_kind":"k","body":"b","outline":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"card_kind":"k","body":"b","outline":[],"risks":"r"})",
       "invalid type: string \"r\", expected a sequence at line 1 column 52"},
      {R"(["k","b"])", "invalid length 2, expected struct ResultCardLongOrganize with 6 elements at line 1 column 8"},
      {R"("card")", "invalid type: string \"card\", expected struct ResultCardLongOrganize at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_result_card_long_organize(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(RewriteResponse, EmptyObjectReadsWithEveryFieldNone) {
  auto response = deserialize_rewrite_response("{}");
  ASSERT_TRUE(response.ok()) << response.error();
  // No field is required, so {} is a valid answer. Code that uses a response has to check for each
  // value it needs.
  EXPECT_EQ(*response, RewriteResponse{});
}

TEST(RewriteResponse, ReadsEveryFieldAndSkipsUnknownKeys) {
  auto response = deserialize_rewrite_response(
      R"({"text":"整理后","provider":"p","prompt_version":"v3","duration_ms":1200,"fallback_kind":"rules",)"
      R"("fallback_reason":"timeout","error_code":"E1","prompt_profile":"pp","output_kind":"card",)"
      R"("result_card":{"card_kind":"long_organize","body":"b","outline":["o"],"risks":[]},"extra":[{"x":null}]})");
  ASSERT_TRUE(response.ok()) << response.error();
  // Comparing the optional directly with a value also proves that it is present, so no separate
  // has_value() check is needed.
  EXPECT_EQ(response->text, "整理后");
  EXPECT_EQ(response->provider, "p");
  EXPECT_EQ(response->prompt_version, "v3");
  EXPECT_EQ(response->duration_ms, 1200u);
  EXPECT_EQ(response->fallback_kind, "rules");
  EXPECT_EQ(response->fallback_reason, "timeout");
  EXPECT_EQ(response->error_code, "E1");
  EXPECT_EQ(response->prompt_profile, "pp");
  EXPECT_EQ(response->output_kind, "card");
  // This must stop the test on failure, because the lines below reach through the optional card.
  ASSERT_TRUE(response->result_card.has_value());
  EXPECT_EQ(response->result_card->outline, std::vector<std::string>{"o"});
  // Holds only if the list is present and empty; an absent list would compare unequal.
  EXPECT_EQ(response->result_card->risks, std::vector<std::string>{});
  EXPECT_FALSE(response->result_card->next_steps.has_value());
}

TEST(RewriteResponse, NullsReadAsNoneAndFreeTextKindsAreAccepted) {
  // The output kind says "card" although the card itself is null, and the reader accepts that. It
  // does not compare fields with each other or check kinds against a list, so the caller must test
  // the card and not rely on the kind.
  auto nulls = deserialize_rewrite_response(
      R"({"text":null,"duration_ms":null,"output_kind":"card","result_card":null,"fallback_kind":"whatever"})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_FALSE(nulls->text.has_value());
  EXPECT_FALSE(nulls->duration_ms.has_value());
  EXPECT_EQ(nulls->output_kind, "card");
  EXPECT_FALSE(nulls->result_card.has_value());
  EXPECT_EQ(nulls->fallback_kind, "whatever");

  auto empty_text = deserialize_rewrite_response(R"({"text":"","output_kind":"poem"})");
  ASSERT_TRUE(empty_text.ok()) << empty_text.error();
  EXPECT_EQ(empty_text->text, "");
  EXPECT_EQ(empty_text->output_kind, "poem");
}

TEST(RewriteResponse, ArrayFormNeedsAllTenValues) {
  // Positions follow the record: text at index 0, duration at 3, output kind at 8 and the card at
  // 9.
  auto full = deserialize_rewrite_response(R"(["t",null,null,5,null,null,null,null,"text",null])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->text, "t");
  EXPECT_EQ(full->duration_ms, 5u);
  EXPECT_EQ(full->output_kind, "text");

  // Every field may be null, yet none may be left off the array. The third null ends at column 14,
  // just before the closing bracket, and the fault is reported there.
  auto short_form = deserialize_rewrite_response(R"(["t",null,null])");
  ASSERT_FALSE(short_form.ok());
  EXPECT_EQ(short_form.error(),
            "invalid length 3, expected struct RewriteResponse with 10 elements at line 1 column 14");
}

TEST(RewriteResponse, RefusesTheWholeAnswerWithExactFaultTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from the start of the whole answer, even for a fault inside the card. In the row
  // with the missing outline, the card opens at column 27 and its closing brace, where the absence
  // is noticed, is at column 66. A fault in any known field refuses the answer, so a valid text
  // beside a broken card does not survive.
  const Case cases[] = {
      {R"({"duration_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"duration_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"duration_ms":"1200"})", "invalid type: string \"1200\", expected u64 at line 1 column 21"},
      // A broken card is not dropped on its own: the whole answer is refused.
      {R"({"text":"t","result_card":{"card_kind":"long_organize","body":"b"}})",
       "missing field `outline` at line 1 column 66"},
      {R"({"result_card":{"outline":[]}})", "missing field `card_kind` at line 1 column 29"},
      {R"({"result_card":{"card_kind":"k","body":"b","outline":["a",2]}})",
       "invalid type: integer `2`, expected a string at line 1 column 59"},
      {R"({"result_card":[]})",
       "invalid length 0, expected struct ResultCardLongOrganize with 6 elements at line 1 column 16"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"text":"a"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_rewrite_response(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// Only "learn" is required. Missing aliases become an empty list and a missing confidence becomes
// 0, so a zero does not tell whether the service sent one.
TEST(AnalyzeResponse, AbsentKeysTakeTheirDefaults) {
  auto bare = deserialize_analyze_response(R"({"learn":true})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_TRUE(bare->learn);
  EXPECT_FALSE(bare->term.has_value());
  EXPECT_TRUE(bare->aliases.empty());
  EXPECT_EQ(bare->confidence, 0.0f);
  EXPECT_FALSE(bare->reason_code.has_value());

  // One value satisfies the array form, with defaults for the other four, and the result must
  // equal the record read from the object.
  auto array_form = deserialize_analyze_response("[true]");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(*array_form, *bare);

  // A whole number is accepted where a float is expected. The reverse does not hold: the u64
  // fields refuse 1.5 and even 1200.0.
  auto integer_confidence = deserialize_analyze_response(R"({"learn":false,"confidence":1})");
  ASSERT_TRUE(integer_confidence.ok()) << integer_confidence.error();
  EXPECT_FALSE(integer_confidence->learn);
  EXPECT_EQ(integer_confidence->confidence, 1.0f);

  auto full = deserialize_analyze_response(
      R"({"learn":true,"term":"Kubernetes","aliases":["酷伯","k8"],"confidence":0.82,"reason_code":null,"x":{}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->term, "Kubernetes");
  EXPECT_EQ(full->aliases, (std::vector<std::string>{"酷伯", "k8"}));
  // Compared without tolerance, so the reader has to arrive at the same float as the literal
  // 0.82f.
  EXPECT_EQ(full->confidence, 0.82f);
  EXPECT_FALSE(full->reason_code.has_value());
}

TEST(AnalyzeResponse, RefusesWithExactFaultTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An absent "learn" is a missing field, but a null or a 1 is a wrong type, as neither is taken
  // for a boolean. An empty array lacks even the one required value and is refused with length 0.
  // That fault is raised before the closing bracket is consumed, hence column 1.
  const Case cases[] = {
      {"{}", "missing field `learn` at line 1 column 2"},
      {R"({"learn":null})", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"({"learn":1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      // The defaults of "aliases" and "confidence" apply to an absent key only.
      {R"({"learn":true,"aliases":null})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"learn":true,"confidence":null})", "invalid type: null, expected f32 at line 1 column 31"},
      {R"({"learn":true,"confidence":"0.9"})", "invalid type: string \"0.9\", expected f32 at line 1 column 32"},
      {R"({"learn":true,"term":3})", "invalid type: integer `3`, expected a string at line 1 column 22"},
      {"[]", "invalid length 0, expected struct AnalyzeResponse with 5 elements at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_analyze_response(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace voxella::model
