/*
 * Starts a recognition connection in the background and hands back what the recording needs to use
 * it later. The codec is settled first, synchronously, because the start message must announce it;
 * then the connection coroutine is spawned and the caller gets the encoder, the task and the start
 * time at once. The coroutine logs how the attempt went and passes the client or the error on
 * through the task's result.
 */
#include "core/recognition/asr_stream_preconnect.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/log.h"

namespace voxella::core {
namespace {

constexpr std::string_view kPreconnectOpusInitFailedLine =
    "[asr-stream] opus init failed err_class={} -> pcm_streaming";
constexpr std::string_view kPreconnectReadyLine = "[asr-stream] preconnect ready ms={} trace={}";
constexpr std::string_view kPreconnectFailedLine = "[asr-stream] preconnect failed ms={} error_len={} trace={}";

std::uint64_t preconnect_elapsed_ms(base::Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - since).count());
}

}  // namespace

// Takes strings and settings by value, since the spawned coroutine can outlive the views and
// references given to start_stream_preconnect.
boost::asio::awaitable<PreconnectOutcome> preconnect_stream(std::string url, std::string trace_id,
                                                            std::vector<std::string> hotwords, StreamOptions options,
                                                            bool opus, base::Clock::time_point started_at,
                                                            StreamClientSettings settings) {
  StreamConnectParams params;
  params.url = std::move(url);
  params.trace_id = trace_id;
  params.hotwords = std::move(hotwords);
  params.language = options.language;
  // Depends on the options, not on opus, so a fallback to PCM after a failed encoder init leaves
  // this value unchanged.
  params.chunk_ms = stream_chunk_ms(options);
  params.purpose = options.purpose;
  params.opus = opus;
  base::Result<StreamClient> client = co_await connect_stream(std::move(params), std::move(settings));
  if (client) {
    base::log_linef(fmt::runtime(kPreconnectReadyLine), preconnect_elapsed_ms(started_at), trace_id);
  } else {
    // Logs only the length of the error text; the text itself travels in the outcome.
    base::log_linef(fmt::runtime(kPreconnectFailedLine), preconnect_elapsed_ms(started_at), client.error().size(),
                    trace_id);
  }
  co_return PreconnectOutcome(std::move(client));
}

StreamPreconnect start_stream_preconnect(base::Runtime& runtime, std::string_view base_url, std::string_view trace_id,
                                         std::vector<std::string> hotwords, StreamOptions options,
                                         const PreconnectSettings& settings) {
  const EnvLookup env = settings.env ? settings.env : process_env();
  const bool pcm_requested = is_pcm_codec_requested(env(kStreamCodecSwitch));
  const std::uint64_t page_ms = parse_opus_page_ms(env(kOpusPageMsSwitch));

  std::optional<OpusStreamEncoder> encoder;
  // No encoder is built if either the environment or the options ask for PCM; a failed init also
  // leaves it empty, and the stream goes on as PCM.
  if (!pcm_requested && !options.pcm_only) {
    auto created = new_opus_stream_encoder(page_ms);
    if (created) {
      encoder.emplace(std::move(*created));
    } else {
      base::log_linef(fmt::runtime(kPreconnectOpusInitFailedLine), opus_error_class_name(created.error()));
    }
  }
  // Ties the announced codec to the encoder actually held, so the two cannot disagree.
  const bool opus = encoder.has_value();
  std::string url = stream_ws_url(base_url);
  // Taken before the spawn, so the logged milliseconds include any wait before the task first
  // runs.
  const auto started_at = base::Clock::now();
  auto task = runtime.spawn(preconnect_stream(std::move(url), std::string(trace_id), std::move(hotwords),
                                              std::move(options), opus, started_at, settings.client));
  return StreamPreconnect{std::move(encoder), started_at, std::move(task), page_ms, opus};
}

}  // namespace voxella::core
