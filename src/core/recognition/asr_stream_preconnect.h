#pragma once
// The stream preconnect: at the start of a streaming recording, while capture is starting, the
// upload codec is settled, the Opus encoder made when Opus applies, and a background task opens
// the recognition WebSocket and sends the start message. The session takes the result over: it
// uses the encoder, page duration and codec flag as given and awaits the task for its first
// connection. The task never uses the encoder and never retries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/audio/opus_codec.h"
#include "core/env_lookup.h"
#include "core/recognition/asr_stream_client.h"
#include "core/recognition/asr_stream_options.h"

namespace voxella::core {

inline constexpr std::uint64_t kPcmOnlyChunkMs = 40;
inline constexpr std::uint64_t kStreamChunkMs = 100;

// The task's value; Runtime tasks need a default value, which a Result lacks, so it is wrapped.
using PreconnectOutcome = std::optional<base::Result<StreamClient>>;

struct StreamPreconnect {
  std::optional<OpusStreamEncoder> encoder;  // present exactly when opus
  base::Clock::time_point started_at;
  base::TaskHandle<PreconnectOutcome> task;
  std::uint64_t page_ms = 0;
  bool opus = false;
};

// Where the preconnect reads its switches and runs its task.
struct PreconnectSettings {
  EnvLookup env;                // nothing: process_env()
  StreamClientSettings client;  // tokens and trust of the connection
};

// The chunk length the start message announces for these options (inline: the session needs it
// in builds without the preconnect).
inline std::uint64_t stream_chunk_ms(const StreamOptions& options) {
  return options.pcm_only ? kPcmOnlyChunkMs : kStreamChunkMs;
}

// The body of the preconnect task: connect_stream with the options' chunk length, one line for
// the outcome, the outcome unchanged.
boost::asio::awaitable<PreconnectOutcome> preconnect_stream(std::string url, std::string trace_id,
                                                            std::vector<std::string> hotwords, StreamOptions options,
                                                            bool opus, base::Clock::time_point started_at,
                                                            StreamClientSettings settings = {});

// Settles the codec, makes the encoder when Opus applies and starts the task on `runtime`;
// returns at once and never fails (an encoder that cannot be made only means PCM).
StreamPreconnect start_stream_preconnect(base::Runtime& runtime, std::string_view base_url, std::string_view trace_id,
                                         std::vector<std::string> hotwords, StreamOptions options,
                                         const PreconnectSettings& settings = {});

}  // namespace voxella::core
