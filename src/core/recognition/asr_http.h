#pragma once
// Recognition of one whole recording in a single HTTP exchange with the voice proxy (POST
// {base}/asr, the audio Base64 inside a JSON body), and the rewrite prewarm (a body-less POST
// {base}/rewrite/prewarm fired when a recording starts).
//
// A recording goes up as Ogg/Opus first and, when the proxy refuses that upload, once more as raw
// PCM, except after a network failure and three error codes that a second upload cannot mend.
// Failures are classed (network, parse, auth, server, client, upstream, encode_skipped) and summed
// up in one failure line that carries a registered error code in square brackets; the runtime
// takes the task's error code from there.
//
// Every call is one self-contained asynchronous operation on the shared HTTP client; nothing is
// kept between calls. All lines go to the log sink (stderr).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/audio/opus_codec.h"
#include "core/recognition/asr_stream_stats.h"
#include "model/runtime/runtime_records.h"

namespace voxella::core {

class BackendAccess;
class HttpClient;
class ProxyUserTokenStore;

using model::runtime::AsrTranscript;

inline constexpr auto kAsrHttpTimeout = std::chrono::seconds{30};
inline constexpr auto kRewritePrewarmTimeout = std::chrono::seconds{3};
inline constexpr std::uint32_t kFallbackSampleRateHz = 16000;
inline constexpr std::string_view kAsrFallbackProvider = "proxy_flash_http";
inline constexpr std::string_view kUnknownAsrErrorCode = "unknown";

// The error texts of the streaming fallback.
inline constexpr std::string_view kProviderScopedFallbackText =
    "[asr-stream] provider-scoped stream failed; cross-provider fallback disabled [ERR_ASR_009]";
inline constexpr std::string_view kFallbackNoAudioText = "[asr-stream] fallback 无可用音频数据";

// Where the calls get their client and tokens; the defaults are the process-wide ones.
struct AsrHttpSettings {
  HttpClient* http = nullptr;             // nothing: shared_http_client()
  const BackendAccess* access = nullptr;  // nothing: backend_access()
  ProxyUserTokenStore* users = nullptr;   // nothing: proxy_user_token_store()
};

// The marking of a retried recognition.
struct AsrRetryInfo {
  std::optional<std::string> provider;
  std::optional<std::string> retry_source;
  bool is_retry = false;
};

// provider as given, retry_source "auto_fallback", is_retry true.
AsrRetryInfo auto_fallback_retry_info(std::string_view provider);

enum class AsrHttpErrorClass { Network, Parse, Auth, Server, Client, Upstream, EncodeSkipped };
// "network", "parse", "auth", "server", "client", "upstream", "encode_skipped".
std::string_view asr_http_error_class_label(AsrHttpErrorClass error_class);
// The class of a refused exchange's status (anything outside 200..299).
AsrHttpErrorClass asr_http_status_class(int status);

enum class SentCodec { Pcm, Opus, None };
// "pcm", "opus", "none".
std::string_view sent_codec_label(SentCodec codec);

struct AsrHttpError {
  std::optional<std::string> code;  // a registered code from the error answer
  std::optional<std::uint16_t> http_status;
  bool opus_attempted = false;
  SentCodec sent_codec = SentCodec::None;
  AsrHttpErrorClass error_class = AsrHttpErrorClass::Network;
  std::optional<OpusErrorClass> encode_error;
};

struct AsrHttpSuccess {
  AsrTranscript transcript;  // text and provider only
  bool sent_opus = false;
};

using AsrHttpOutcome = std::variant<AsrHttpSuccess, AsrHttpError>;

// One upload as the request body needs it; the audio is borrowed, so a PCM upload of a long
// recording is never copied before it is Base64-encoded into the body.
struct AsrUploadView {
  std::optional<std::uint64_t> encode_ms;
  std::span<const std::uint8_t> audio;
  std::string format;
  std::uint64_t input_bytes = 0;
  std::uint32_t sample_rate = 0;
  bool opus = false;
};
AsrUploadView upload_view(const AsrUploadAudio& upload);
// A PCM upload of `pcm` as it stands (the view form of pcm_http_payload).
AsrUploadView pcm_upload_view(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate);

// The compact JSON body, keys in ascending byte order; the Base64 audio is written straight into
// the one body text.
std::string asr_http_request_body(const AsrUploadView& upload, const std::vector<std::string>& hotwords,
                                  std::string_view language, const std::optional<std::string>& trace_id,
                                  const std::optional<AsrRetryInfo>& retry);

// The trimmed code when it is registered, else nothing.
std::optional<std::string> parse_asr_error_code(const std::optional<std::string>& code);

// The first registered-form ERR_ASR code in `text` (only its first "ERR_ASR_" is looked at), else
// the same for ERR_SEC, else "unknown".
std::string extract_asr_error_code(std::string_view text);

// "[asr-http] final_path=failed{ [code]} class=… http_status=… sent_codec=… opus_attempted=…
// encode_error=…".
std::string format_http_final_failure(const AsrHttpError& error);

// One exchange with POST {base}/asr within 30 s. A failure carries its class, status and code;
// sent_codec and opus_attempted follow the upload.
boost::asio::awaitable<AsrHttpOutcome> post_asr_http(std::string_view base_url, const AsrUploadView& upload,
                                                     const std::vector<std::string>& hotwords,
                                                     std::string_view language,
                                                     const std::optional<std::string>& trace_id,
                                                     const std::optional<AsrRetryInfo>& retry,
                                                     const AsrHttpSettings& settings = {});

// Recognises the recording: Ogg/Opus first unless disabled, then one PCM upload when the Opus
// one was refused (not after a network failure or ERR_SEC_001, ERR_ASR_010, ERR_ASR_007).
boost::asio::awaitable<AsrHttpOutcome> transcribe_http(
    std::span<const std::uint8_t> pcm, std::string_view base_url, std::uint32_t sample_rate,
    const std::vector<std::string>& hotwords, std::string_view language, const std::optional<std::string>& trace_id,
    const std::optional<AsrRetryInfo>& retry, bool opus_disabled, const AsrHttpSettings& settings = {});

// The streaming session's fallback: refuses a provider-scoped session and an empty buffer,
// otherwise recognises the buffer (16 kHz) marked as an automatic retry and writes its paths and
// code into `stats`. The error text is the failure line or one of the two fixed texts.
boost::asio::awaitable<base::Result<AsrTranscript>> fallback_to_http(
    std::span<const std::uint8_t> pcm, std::string_view base_url, std::string_view trace_id,
    const std::vector<std::string>& hotwords, std::string_view language, StreamStats& stats, bool provider_scoped,
    bool opus_disabled, const AsrHttpSettings& settings = {});

// Warms the rewrite service: POST {base}/rewrite/prewarm within 3 s, one log line for the outcome.
boost::asio::awaitable<void> trigger_rewrite_prewarm(std::string base_url, std::string trace_id,
                                                     AsrHttpSettings settings = {});

}  // namespace voxella::core
