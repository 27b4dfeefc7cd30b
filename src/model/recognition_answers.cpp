/*
 * Reads the JSON answers of speech recognition into typed records. Each json_codec overload ties a
 * record's JSON keys to its members, and the functions at the end hand the whole text to the JSON
 * reader, which picks the codec by record type. A codec has a deduced return type, so it must be
 * defined before the code that uses it.
 */
#include "model/recognition_answers.h"

#include "base/json/reader.h"

namespace voxella::model {

namespace json = base::json;

// Field tables in declaration order, which is also the order of each record's array form.

constexpr auto json_codec(json::Tag<ServerMessage>) {
  // Position matters as well as name: in the array form type is element 0, code is 8 and error is
  // 9. Inserting a field in the middle shifts those after it.
  return json::record<ServerMessage>(
      "ServerMessage", json::field("type", &ServerMessage::type),
      json::field("request_id", &ServerMessage::request_id), json::field("text", &ServerMessage::text),
      json::field("stable", &ServerMessage::stable), json::field("provider", &ServerMessage::provider),
      json::field("duration_ms", &ServerMessage::duration_ms),
      json::field("finish_to_final_ms", &ServerMessage::finish_to_final_ms),
      json::field("x_tt_logid", &ServerMessage::x_tt_logid), json::field("code", &ServerMessage::code),
      json::field("error", &ServerMessage::error));
}

constexpr auto json_codec(json::Tag<AsrProxyResponse>) {
  return json::record<AsrProxyResponse>("AsrProxyResponse", json::field("text", &AsrProxyResponse::text),
                                        json::field("provider", &AsrProxyResponse::provider),
                                        json::field("duration_ms", &AsrProxyResponse::duration_ms));
}

// Here error comes before code, the opposite of ServerMessage, so the array form holds the error
// at 0 and the code at 1.
constexpr auto json_codec(json::Tag<AsrProxyError>) {
  return json::record<AsrProxyError>("AsrProxyError", json::field("error", &AsrProxyError::error),
                                     json::field("code", &AsrProxyError::code));
}

// The transcript is the only field in these tables registered with defaulted instead of field, so
// it follows a different reading rule; keep that when editing.
constexpr auto json_codec(json::Tag<DeepgramAlternative>) {
  return json::record<DeepgramAlternative>("DeepgramAlternative",
                                           json::defaulted("transcript", &DeepgramAlternative::transcript));
}

constexpr auto json_codec(json::Tag<DeepgramChannel>) {
  return json::record<DeepgramChannel>("DeepgramChannel",
                                       json::field("alternatives", &DeepgramChannel::alternatives));
}

constexpr auto json_codec(json::Tag<DeepgramResults>) {
  return json::record<DeepgramResults>("DeepgramResults", json::field("channels", &DeepgramResults::channels));
}

// Top of a nested chain: results, channels, alternatives, transcript. Each level has its own codec
// above.
constexpr auto json_codec(json::Tag<DeepgramDirectResponse>) {
  return json::record<DeepgramDirectResponse>("DeepgramDirectResponse",
                                              json::field("results", &DeepgramDirectResponse::results));
}

base::Result<ServerMessage> deserialize_server_message(std::string_view text) {
  return json::read<ServerMessage>(text);
}

base::Result<AsrProxyResponse> deserialize_asr_proxy_response(std::string_view text) {
  return json::read<AsrProxyResponse>(text);
}

base::Result<AsrProxyError> deserialize_asr_proxy_error(std::string_view text) {
  return json::read<AsrProxyError>(text);
}

base::Result<DeepgramDirectResponse> deserialize_deepgram_response(std::string_view text) {
  return json::read<DeepgramDirectResponse>(text);
}

// Uses the same codecs as deserialize_deepgram_response but returns the reader's classified
// outcome instead of a Result, so a change to the tables affects both.
json::Classified<DeepgramDirectResponse> read_deepgram_response(std::string_view text) {
  return json::read_classified<DeepgramDirectResponse>(text);
}

}  // namespace voxella::model
