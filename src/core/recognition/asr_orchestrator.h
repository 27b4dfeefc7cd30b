#pragma once
// The streaming recognition session of one recording: `transcribe_streaming` turns the capture
// blocks into one transcript while the user is still speaking. It preprocesses the audio, takes
// over the preconnect's connection (or opens one, with one reconnect), waits for the server's
// ready message, streams PCM or Ogg/Opus while it collects partials, sends the finish after the
// last chunk and waits for the final. Every PCM byte also goes into a fallback buffer, which the
// HTTP fallback gets whenever the stream cannot deliver a usable final.
//
// Promises:
// - The statistics are reported exactly once, after the final decision (after the fallback when
//   there is one), on every way out but an abort.
// - Every wait is bounded on base::Clock (ready 6 s, each final wait 5 s, the whole final phase
//   15 s after the finish, the client's own send and write limits) or by the end of the audio.
// - An unrecoverable server error ends the session at once, with no HTTP fallback, even while the
//   user is still speaking: the chunk receiver goes with the session, which stops the
//   preprocessor at its next chunk.
// - Ending the session, an abort included, drops its connection, which then sends cancel.
// - One task: the session never blocks a thread and shares only the partial slot, the pipeline
//   metrics and the dropped-frames counter.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/runtime/async_mutex.h"
#include "base/runtime/channel.h"
#include "base/runtime/runtime.h"
#include "core/recognition/asr_http.h"
#include "core/recognition/asr_stream_link.h"
#include "core/recognition/asr_stream_options.h"
#include "core/recognition/asr_stream_preconnect.h"
#include "core/recognition/asr_stream_stats.h"
#include "core/audio/audio_pipeline_metrics.h"
#include "core/audio/audio_preprocessor.h"
#include "core/env_lookup.h"

namespace voxella::core {

inline constexpr auto kStreamReconnectPause = std::chrono::milliseconds{150};
inline constexpr auto kStreamReadyTimeout = std::chrono::milliseconds{6000};
inline constexpr auto kStreamFinalEventTimeout = std::chrono::milliseconds{5000};
// However many partials keep arriving, the final phase ends this long after it began.
inline constexpr auto kStreamFinalWaitCap = std::chrono::milliseconds{15000};

// The latest stable, visible partial of a session, shared with the runtime, which reads it when
// a translation stream fails. The lock is held only to replace or copy the text.
class StablePartialSlot {
 public:
  boost::asio::awaitable<void> replace(std::string text);
  boost::asio::awaitable<std::optional<std::string>> read();

 private:
  base::AsyncMutex mutex_;
  std::optional<std::string> text_;
};

// Server codes that end the session without an HTTP retry; compared exactly, untrimmed.
bool is_unrecoverable_asr_code(std::string_view code);

// Why the stream gave up, as recorded in the statistics.
enum class StreamFallbackReason {
  ConnectFail,
  ReadyTimeout,
  ReadyError,
  ReadyHardError,
  ReadyUnexpectedEvent,
  SendFail,
  FinalTimeout,
  NoFinal,
  FinalError,
  FinalHardError,
  Disconnected,
  StreamingEmptyText,
  StreamingEmptyTextSilent,
};
// "connect_fail", "ready_timeout", ... "streaming_empty_text_silent".
std::string_view stream_fallback_reason_label(StreamFallbackReason reason);
// False for the three reasons that end the session with an error instead of an HTTP upload.
bool stream_fallback_reason_uses_http(StreamFallbackReason reason);

// One recording, owned by its session.
struct StreamingRecognition {
  explicit StreamingRecognition(base::Receiver<std::vector<float>> capture) : audio(std::move(capture)) {}

  std::vector<std::string> hotwords;
  StreamOptions options;
  std::unique_ptr<StreamPreconnect> preconnect;  // nothing: the session connects itself
  base::Receiver<std::vector<float>> audio;      // capture blocks; closing ends the recording
  std::string base_url;
  std::string trace_id;
  std::shared_ptr<StablePartialSlot> partial_slot;
  DroppedFramesCounter dropped_frames;
  std::shared_ptr<AudioPipelineMetrics> metrics;
  std::uint32_t capture_rate = 0;
};

// Where the session runs its preprocessor, opens its connections and sends its fallback.
struct StreamingSessionSettings {
  base::Runtime* runtime = nullptr;  // required: runs the preprocessor task
  std::shared_ptr<StreamConnector> connector;
  AsrHttpSettings http;
  PipelineTraceWriter write_trace;  // nothing: the pipeline record is not written
  EnvLookup env;                    // nothing: process_env()
  PreprocessorOptions preprocessor;
};

// The session; the transcript (text untrimmed) or an error text with its bracketed code.
boost::asio::awaitable<base::Result<AsrTranscript>> transcribe_streaming(StreamingRecognition recognition,
                                                                        StreamingSessionSettings settings);

}  // namespace voxella::core
