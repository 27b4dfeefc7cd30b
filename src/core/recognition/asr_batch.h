#pragma once
// Recognition of a recording that was not streamed, in one piece after it ended.
//
// `run_batch_transcription` collects every capture block, measures the audio, converts it to
// 16 kHz, runs the input DSP and hands it to exactly one provider: the mock (MOCK_ASR exactly
// "1"), the listen API with the user's own key (when the runtime gave one), or the voice proxy's
// HTTP recognition. Its only output is one worker event for the runtime: AsrFinal or Failed.
//
// The own key travels only in the Authorization header of an https request: it is never written
// into a log line, an error text or a record, and an answer's body is never logged, only its
// length. Hotwords are not logged either.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/runtime/runtime_command.h"
#include "base/json/reader.h"
#include "base/result.h"
#include "base/runtime/async_mutex.h"
#include "base/runtime/channel.h"
#include "core/recognition/asr_http.h"
#include "core/env_lookup.h"

namespace voxella::storage {
class CredentialStore;
}

namespace voxella::core {

class HttpClient;

inline constexpr std::string_view kMockAsrSwitch = "MOCK_ASR";
inline constexpr std::string_view kMockAsrTextSwitch = "MOCK_ASR_TEXT";
inline constexpr std::string_view kAsrStreamCodecSwitch = "ASR_STREAM_CODEC";
// The own-key listen API's host, with an optional ":port"; the scheme is always https.
inline constexpr std::string_view kByokHostSwitch = "DEEPGRAM_API_HOST";
inline constexpr std::string_view kDefaultByokHost = "api.deepgram.com";
inline constexpr std::string_view kByokCredentialKey = "deepgram_api_key";
inline constexpr std::string_view kDefaultMockText = "这是一段测试语音输入";
inline constexpr auto kByokTimeout = std::chrono::seconds{30};
inline constexpr std::size_t kByokMaxKeyterms = 50;

// The measurement of a recording at its capture rate.
struct BatchAudioStats {
  std::uint64_t total_samples = 0;
  std::uint64_t total_pcm_ms = 0;
  double rms = 0.0;
  double voiced_ratio = 0.0;
  std::uint64_t first_voice_ms = 0;
  std::uint64_t last_voice_ms = 0;
  std::uint64_t leading_silence_ms = 0;
  std::uint64_t trailing_silence_ms = 0;
  std::uint32_t sample_rate = 1;  // a rate of 0 counts as 1
  float peak = 0.0f;
};

// Frames of rate / 50 samples (at least one; the last may be shorter) are voiced when their root
// mean square exceeds 0.01; an empty input gives zeros except sample_rate.
BatchAudioStats compute_audio_stats(std::span<const float> samples, std::uint32_t rate);

// The samples at 16 kHz: copied unchanged at 16000 Hz, else resampled (low-pass first when
// ASR_RESAMPLE_LOWPASS is on).
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate, const EnvLookup& env);

// The mock's transcript: MOCK_ASR_TEXT as it stands when it is not blank, else the default text.
AsrTranscript mock_transcribe(std::uint64_t sample_count, const EnvLookup& env);

// "[asr-byok] Deepgram failure status={} class={} payload_len={}" (auth for 401 and 403, server
// for 5xx, client for other 4xx, upstream for anything else).
std::string format_byok_failure(int status, std::size_t payload_len);

// "[{tag}] invalid response parse_class={category} payload_len={}".
std::string format_invalid_response(std::string_view tag, std::size_t payload_len, const base::json::ReadFault& fault);

// Where the own-key call goes; the defaults are the process's.
struct ByokSettings {
  HttpClient* http = nullptr;  // nothing: shared_http_client()
  EnvLookup env = process_env();
};

// POST https://{host}/v1/listen with the query of the listen API, the key as "Token {key}" and
// the PCM as body, within 30 s. An empty transcript is a success.
boost::asio::awaitable<base::Result<AsrTranscript>> transcribe_deepgram_byok(std::span<const std::uint8_t> pcm,
                                                                             std::string key,
                                                                             std::vector<std::string> hotwords,
                                                                             std::uint32_t sample_rate,
                                                                             ByokSettings settings = {});

// The process's credential store behind its asynchronous lock, held for one operation at a time.
struct GuardedCredentialStore {
  std::shared_ptr<base::AsyncMutex> lock = std::make_shared<base::AsyncMutex>();  // shared with its other users
  std::shared_ptr<storage::CredentialStore> store;  // nothing: no credential manager
};

// Reads "deepgram_api_key" under the store's lock, waiting for it on the calling thread (a
// blocking-pool job); none when it is missing or unreadable (the store logs why).
std::optional<std::string> load_byok_key_blocking(GuardedCredentialStore& credentials);

// What the runtime hands the batch task of one recording.
struct BatchTranscriptionRequest {
  std::string trace_id;
  std::optional<base::Receiver<std::vector<float>>> audio;  // nothing: a recording without audio
  std::uint32_t capture_rate = 0;
  std::vector<std::string> hotwords;
  std::string language;
  std::string base_url;
  std::optional<std::string> own_key;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames;
  model::runtime::RuntimeSender events;
  // Carried back unchanged in AsrFinal.
  std::optional<std::string> translation_source_language;
  std::optional<std::string> translation_target_language;
};

struct BatchSettings {
  EnvLookup env = process_env();
  AsrHttpSettings proxy;  // the voice proxy's client and tokens
  HttpClient* byok_http = nullptr;  // nothing: shared_http_client()
};

// Recognises the whole recording and sends exactly one worker event (waiting for room); nothing
// when the runtime channel is closed.
boost::asio::awaitable<void> run_batch_transcription(BatchTranscriptionRequest request, BatchSettings settings = {});

}  // namespace voxella::core
