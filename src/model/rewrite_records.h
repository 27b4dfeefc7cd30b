#pragma once
// The rewrite call's records: the body the organizer sends to POST {base}/rewrite with its context
// signals and alias candidates, the answer it reads back, the long-organize card that an answer may
// carry (read from the answer, written again for the result card page), and the answer of the
// automatic dictionary analysis.
//
// Writers follow the fixed key order of each record and leave keys out exactly where the record
// says so. Readers refuse the whole text on any fault and return the fault text unchanged (the
// organizer puts it into its bad-answer error); they apply no meaning to absent fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/app_route.h"
#include "model/preferences.h"

namespace voxella::model {

// The text around the caret of the focused field; every absent value leaves its key out.
struct ContextSignals {
  std::optional<std::string> cursor_before_text;
  std::optional<std::string> cursor_after_text;
  std::optional<std::string> selected_text;

  friend bool operator==(const ContextSignals&, const ContextSignals&) = default;
};

// An alias found in the text together with the dictionary term it stands for.
struct DictionaryAliasCandidate {
  std::string alias;
  std::string term;

  friend bool operator==(const DictionaryAliasCandidate&, const DictionaryAliasCandidate&) = default;
};

// The body of POST {base}/rewrite, for short presses, long organize and translation alike.
struct RewriteRequest {
  std::string trace_id;
  std::string raw_asr;
  std::string base_result;
  std::optional<std::string> input_language;               // left out when absent
  std::optional<std::string> task_type;                    // left out when absent
  std::optional<TranslationTarget> translation_target;     // the older pair name; left out when absent
  std::optional<std::string> translation_source_language;  // left out when absent
  std::optional<std::string> translation_target_language;  // left out when absent
  Domain domain = Domain::General;
  Scene scene = Scene::PlainInput;
  std::optional<StylePreference> style;  // written as null when absent
  LengthHint length_hint = LengthHint::Normal;
  std::optional<std::string> app_name;      // left out when absent
  std::optional<std::string> window_title;  // left out when absent
  std::optional<float> route_confidence;    // left out when absent; a present NaN is written null
  bool rollout_short_press_model_first = false;
  std::vector<std::string> candidate_terms;                           // always written, [] when empty
  std::vector<DictionaryAliasCandidate> dictionary_alias_candidates;  // left out when empty
  std::optional<ContextSignals> context_signals;                      // left out when absent; {} when empty
};

// The structured card of a long organized text. An absent optional list and an empty one are
// different values: the writer leaves the first out and writes the second as [].
struct ResultCardLongOrganize {
  std::string card_kind;  // the organizer accepts only "long_organize"
  std::string body;
  std::vector<std::string> outline;
  std::optional<std::vector<std::string>> action_items;
  std::optional<std::vector<std::string>> risks;
  std::optional<std::vector<std::string>> next_steps;

  friend bool operator==(const ResultCardLongOrganize&, const ResultCardLongOrganize&) = default;
};

// The answer of POST {base}/rewrite. No field is required: "{}" is a valid answer.
struct RewriteResponse {
  std::optional<std::string> text;
  std::optional<std::string> provider;
  std::optional<std::string> prompt_version;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> fallback_kind;  // free text; present when the backend fell back
  std::optional<std::string> fallback_reason;
  std::optional<std::string> error_code;
  std::optional<std::string> prompt_profile;
  std::optional<std::string> output_kind;  // free text; only the organizer gives "card" a meaning
  std::optional<ResultCardLongOrganize> result_card;

  friend bool operator==(const RewriteResponse&, const RewriteResponse&) = default;
};

// The answer of POST {base}/auto-dictionary/analyze.
struct AnalyzeResponse {
  bool learn = false;
  std::optional<std::string> term;
  std::vector<std::string> aliases;  // the wrong forms; only the first one is used
  float confidence = 0.0f;
  std::optional<std::string> reason_code;

  friend bool operator==(const AnalyzeResponse&, const AnalyzeResponse&) = default;
};

void write_json(std::string& out, const ContextSignals& signals);
void write_json(std::string& out, const DictionaryAliasCandidate& candidate);
void write_json(std::string& out, const RewriteRequest& request);
void write_json(std::string& out, const ResultCardLongOrganize& card);

// The body of POST {base}/rewrite.
std::string serialize_rewrite_request(const RewriteRequest& request);
// The card as the result card page receives it.
std::string serialize_result_card_long_organize(const ResultCardLongOrganize& card);

// Each reader takes the complete text and returns the whole record or the reading fault text,
// such as "missing field `outline` at line 1 column 40".
base::Result<RewriteResponse> deserialize_rewrite_response(std::string_view text);
base::Result<ResultCardLongOrganize> deserialize_result_card_long_organize(std::string_view text);
base::Result<AnalyzeResponse> deserialize_analyze_response(std::string_view text);

}  // namespace voxella::model
