#pragma once
// The records in which the speech-recognition services answer, and their strict readers: the
// stream server's text frames, the HTTP recognition answer and its error body, and the answer of
// the direct own-key listen API. The readers apply no meaning to absent fields (none stays none);
// the recognition client decides what none means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/result.h"

namespace voxella::model {

// One text frame of the streaming recognition WebSocket. Only `type` is required; the reader does
// not check the type nor which fields go with it.
struct ServerMessage {
  std::string type;  // "ready", "partial", "final" or "error"
  std::optional<std::string> request_id;
  std::optional<std::string> text;
  std::optional<bool> stable;
  std::optional<std::string> provider;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> finish_to_final_ms;
  std::optional<std::string> x_tt_logid;
  std::optional<std::string> code;
  std::optional<std::string> error;
};

// The body of a 2xx answer to the HTTP recognition upload.
struct AsrProxyResponse {
  std::string text;  // the empty text is a present value
  std::string provider;
  std::optional<std::uint64_t> duration_ms;
};

// The body of any other answer to the HTTP recognition upload.
struct AsrProxyError {
  std::string error;
  std::optional<std::string> code;
};

struct DeepgramAlternative {
  std::string transcript;  // absent gives the empty text; null is refused
};

struct DeepgramChannel {
  std::vector<DeepgramAlternative> alternatives;
};

struct DeepgramResults {
  std::vector<DeepgramChannel> channels;
};

// The 2xx answer of the own-key listen API; every other key of it is skipped.
struct DeepgramDirectResponse {
  std::optional<DeepgramResults> results;
};

// Each reader takes the complete text and returns the whole record or the reading fault text,
// such as "missing field `type` at line 1 column 12". No partial record is ever returned.
base::Result<ServerMessage> deserialize_server_message(std::string_view text);
base::Result<AsrProxyResponse> deserialize_asr_proxy_response(std::string_view text);
base::Result<AsrProxyError> deserialize_asr_proxy_error(std::string_view text);
base::Result<DeepgramDirectResponse> deserialize_deepgram_response(std::string_view text);
// The same reading with the fault's category beside its text (the own-key path reports it).
base::json::Classified<DeepgramDirectResponse> read_deepgram_response(std::string_view text);

}  // namespace voxella::model
