/*
 * Turns the rewrite request into JSON and reads the service's answers back into records. Writing
 * and reading are described separately: overloads of write_json spell out the keys in a fixed
 * order, and json_codec tables pair keys with members for the generic reader. The public functions
 * are thin entries that hand a whole record or text to the json layer. The long-organize card goes
 * both ways, so a change to one of its keys must be made in its writer and in its table alike.
 */
#include "model/rewrite_records.h"

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace voxella::model {

namespace json = base::json;

void write_json(std::string& out, const ContextSignals& s) {
  json::ObjectWriter w(out);
  w.field_if_present("cursor_before_text", s.cursor_before_text)
      .field_if_present("cursor_after_text", s.cursor_after_text)
      .field_if_present("selected_text", s.selected_text);
  w.end();
}

void write_json(std::string& out, const DictionaryAliasCandidate& c) {
  json::ObjectWriter w(out);
  w.field("alias", c.alias).field("term", c.term);
  w.end();
}

// The writer call chosen for a member decides what absence looks like. An absent style goes
// through field and still gives its key, with null, while an absent app_name goes through
// field_if_present and gives no key at all.
void write_json(std::string& out, const RewriteRequest& r) {
  json::ObjectWriter w(out);
  w.field("trace_id", r.trace_id)
      .field("raw_asr", r.raw_asr)
      .field("base_result", r.base_result)
      .field_if_present("input_language", r.input_language)
      .field_if_present("task_type", r.task_type)
      .field_if_present("translation_target", r.translation_target)
      .field_if_present("translation_source_language", r.translation_source_language)
      .field_if_present("translation_target_language", r.translation_target_language)
      .field("domain", r.domain)
      .field("scene", r.scene)
      .field("style", r.style)
      .field("length_hint", r.length_hint)
      .field_if_present("app_name", r.app_name)
      .field_if_present("window_title", r.window_title)
      .field_if_present("route_confidence", r.route_confidence)
      .field("rollout_short_press_model_first", r.rollout_short_press_model_first)
      .field("candidate_terms", r.candidate_terms);
  // An empty vector is still a present value to the writer, so leaving this key out takes an
  // explicit test. With both lists empty, the body holds "candidate_terms":[] and no
  // "dictionary_alias_candidates".
  if (!r.dictionary_alias_candidates.empty()) w.field("dictionary_alias_candidates", r.dictionary_alias_candidates);
  // Presence is tested on the outer optional only: signals that are present but hold three absent
  // texts come out as "context_signals":{}.
  w.field_if_present("context_signals", r.context_signals);
  w.end();
}

// Nothing here checks card_kind or the list contents. A present but empty risks list is written as
// "risks":[], an absent one gives no key.
void write_json(std::string& out, const ResultCardLongOrganize& c) {
  json::ObjectWriter w(out);
  w.field("card_kind", c.card_kind)
      .field("body", c.body)
      .field("outline", c.outline)
      .field_if_present("action_items", c.action_items)
      .field_if_present("risks", c.risks)
      .field_if_present("next_steps", c.next_steps);
  w.end();
}

std::string serialize_rewrite_request(const RewriteRequest& request) { return json::to_json(request); }

std::string serialize_result_card_long_organize(const ResultCardLongOrganize& card) { return json::to_json(card); }

// Field tables in declaration order, which is also the order of each record's array form.

constexpr auto json_codec(json::Tag<ResultCardLongOrganize>) {
  // card_kind, body and outline must be in the text, while the three defaulted lists may be
  // missing and then stay absent, which the writer again leaves out.
  return json::record<ResultCardLongOrganize>(
      "ResultCardLongOrganize", json::field("card_kind", &ResultCardLongOrganize::card_kind),
      json::field("body", &ResultCardLongOrganize::body), json::field("outline", &ResultCardLongOrganize::outline),
      json::defaulted("action_items", &ResultCardLongOrganize::action_items),
      json::defaulted("risks", &ResultCardLongOrganize::risks),
      json::defaulted("next_steps", &ResultCardLongOrganize::next_steps));
}

// Only "duration_ms" may be left off in the array form, and the fields after it may not, so the
// array form needs all ten values.
constexpr auto json_codec(json::Tag<RewriteResponse>) {
  // The members are all optional, so a missing key reads as none even where plain field is used.
  return json::record<RewriteResponse>("RewriteResponse", json::field("text", &RewriteResponse::text),
                                       json::field("provider", &RewriteResponse::provider),
                                       json::field("prompt_version", &RewriteResponse::prompt_version),
                                       json::defaulted("duration_ms", &RewriteResponse::duration_ms),
                                       json::field("fallback_kind", &RewriteResponse::fallback_kind),
                                       json::field("fallback_reason", &RewriteResponse::fallback_reason),
                                       json::field("error_code", &RewriteResponse::error_code),
                                       json::field("prompt_profile", &RewriteResponse::prompt_profile),
                                       json::field("output_kind", &RewriteResponse::output_kind),
                                       json::field("result_card", &RewriteResponse::result_card));
}

// Only learn is required: {"learn":false} reads as no term, no aliases, confidence 0 and no reason
// code.
constexpr auto json_codec(json::Tag<AnalyzeResponse>) {
  return json::record<AnalyzeResponse>("AnalyzeResponse", json::field("learn", &AnalyzeResponse::learn),
                                       json::defaulted("term", &AnalyzeResponse::term),
                                       json::defaulted("aliases", &AnalyzeResponse::aliases),
                                       json::defaulted("confidence", &AnalyzeResponse::confidence),
                                       json::defaulted("reason_code", &AnalyzeResponse::reason_code));
}

// The card is read as part of the answer, so a result_card without its outline fails the whole
// read and the answer's text is not returned either.
base::Result<RewriteResponse> deserialize_rewrite_response(std::string_view text) {
  return json::read<RewriteResponse>(text);
}

base::Result<ResultCardLongOrganize> deserialize_result_card_long_organize(std::string_view text) {
  return json::read<ResultCardLongOrganize>(text);
}

base::Result<AnalyzeResponse> deserialize_analyze_response(std::string_view text) {
  return json::read<AnalyzeResponse>(text);
}

}  // namespace voxella::model
