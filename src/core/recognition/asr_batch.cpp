/*
 * Takes one finished recording through measurement, resampling, DSP and a single provider, and
 * ends with one event on the runtime's channel. run_batch_transcription drives the rest:
 * statistics come from the untouched capture samples, while the 16 kHz copy is changed by the DSP
 * before it becomes PCM bytes. The mock, own-key and proxy branches each leave a transcript or a
 * failure text in the same result variable. That text matters beyond logging, because
 * classify_error_text searches it for the code sent in the Failed event.
 */
#include "core/recognition/asr_batch.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, inlined into a coroutine that
// returns a variant, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "adapters/storage/credential_store.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/recognition/asr_error_text.h"
#include "core/audio/audio_dsp.h"
#include "core/audio/audio_preprocessor.h"
#include "core/backend/curl_url.h"
#include "core/backend/http_client.h"
#include "core/audio/opus_codec.h"
#include "model/recognition_answers.h"

namespace voxella::core {
namespace {

namespace worker = model::runtime::worker;

// Placeholders are filled by position from log_audio_stats. The line goes through fmt::runtime, so
// a placeholder that does not fit its argument is not reported at compile time; change both places
// together.
constexpr std::string_view kAudioStatsLine =
    "[asr] audio_stats trace={} total_pcm_ms={} sample_rate={} total_samples={} rms={:.4f} peak={:.4f} "
    "voiced_ratio={:.3f} first_voice_ms={} last_voice_ms={} leading_silence_ms={} trailing_silence_ms={} "
    "dropped_frames={} audio_kb={} asr_provider={} error_code={}";
constexpr std::string_view kMockLine = "[asr] Mock 模式: 消费了 {} 帧，返回文本（len={}cp）";
constexpr std::string_view kByokModeLine = "[asr] BYOK 模式: 直连 Deepgram (post-resample to 16k)";
constexpr std::string_view kByokResultLine = "[asr-byok] result received: text_len={}, provider=deepgram-byok";
constexpr std::string_view kProxyResultLine = "[asr] result received: text_len={}, provider={}";
constexpr std::string_view kCompletedLine = "[asr] transcription completed: text_len={}";
constexpr std::string_view kFailedLine = "[runtime] batch ASR failed: {}";
constexpr std::string_view kByokPostLine = "[asr-byok] POST {} ({}KB audio)";
constexpr std::string_view kByokUrlFailed = "[asr-byok] URL 构建失败: {}";
constexpr std::string_view kByokSendFailed = "[asr-byok] HTTP 请求失败: {}";
constexpr std::string_view kByokBodyFailed = "[asr-byok] 读取响应失败: {}";
constexpr std::string_view kByokFailure = "[asr-byok] Deepgram failure status={} class={} payload_len={}";
constexpr std::string_view kInvalidResponse = "[{}] invalid response parse_class={} payload_len={}";
constexpr std::string_view kByokTag = "asr-byok";
constexpr std::string_view kHostRefused = "host setting must be a host name with an optional port";

constexpr std::string_view kProviderMock = "mock";
constexpr std::string_view kProviderByok = "deepgram-byok";
constexpr std::string_view kProviderProxy = "proxy";
constexpr std::string_view kNoErrorCode = "none";
constexpr std::string_view kMockOn = "1";
constexpr std::string_view kListenPath = "/v1/listen";
constexpr std::string_view kHttpsScheme = "https";

// The resampler's target and also the rate announced to both services. Raw PCM carries no rate of
// its own, so the two uses must stay equal.
constexpr std::uint32_t kTargetRate = 16000;
// kFramesPerSecond and kFrameMs describe the same frame, once for counting samples and once for
// reporting times: 1000 / 50 = 20. Change one and the other must follow.
constexpr std::uint32_t kFramesPerSecond = 50;
constexpr std::uint64_t kFrameMs = 20;
constexpr float kVoicedRms = 0.01f;
constexpr std::size_t kKiB = 1024;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+", every other
// byte is %XX.
void form_encode(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Plain char may be signed. Without this conversion a UTF-8 byte above 0x7F could be negative,
    // and the shifted value would index kHex outside its bounds.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first, then the low four: ':' is 0x3A and becomes "%3A". Multi-byte
      // characters are escaped byte by byte, so "超" (E8 B6 85) becomes "%E8%B6%85".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

void append_query(std::string& query, std::string_view name, std::string_view value) {
  // The separator depends on what has been written so far, so the first pair gets none and callers
  // can add pairs in a loop.
  if (!query.empty()) query.push_back('&');
  form_encode(query, name);
  query.push_back('=');
  form_encode(query, value);
}

// The host setting must name a host and at most a port: no scheme, path, user information or
// query may ride along into the URL.
bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    // The comparison with ' ' is unsigned, so it catches the space and control bytes but not UTF-8
    // bytes above 0x7F. A colon passes, because a port such as "localhost:8080" is allowed.
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ') {
      return false;
    }
  }
  return true;
}

// The listen URL, or the reason it cannot be formed.
base::Result<std::string> listen_url(std::string_view host, std::uint32_t sample_rate,
                                     const std::vector<std::string>& hotwords) {
  // Checked before the host is pasted between scheme and path. With an '@' inside, the part before
  // it would become user information and the request would address a different host.
  if (!is_plain_host(host)) return base::Err(std::string(kHostRefused));
  const CurlUrl url(curl_url());
  if (!url) return base::Err("out of memory");
  const std::string base = fmt::format("{}://{}{}", kHttpsScheme, host, kListenPath);
  // curl parses the text here, so a host or port it cannot accept ends as an error with curl's own
  // wording instead of reaching the HTTP client.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return base::Err(curl_url_strerror(rc));
  }
  std::string query;
  append_query(query, "model", "nova-2");
  append_query(query, "language", "zh");
  append_query(query, "punctuate", "true");
  // The body is headerless PCM, so sample_rate, encoding and channels are what tells the service
  // how to read it. They must match what f32_to_pcm16le produces from mono samples at this rate.
  append_query(query, "sample_rate", std::to_string(sample_rate));
  append_query(query, "encoding", "linear16");
  append_query(query, "channels", "1");
  // Hotwords beyond the limit are dropped without an error, in list order: with 60 entries the
  // first 50 are sent.
  const std::size_t keyterms = std::min(hotwords.size(), kByokMaxKeyterms);
  // Each hotword is its own keyterm pair, and the suffix is encoded with it: "foo bar" becomes
  // "keyterm=foo+bar%3A2".
  for (std::size_t i = 0; i < keyterms; ++i) append_query(query, "keyterm", hotwords[i] + ":2");
  // The query is appended as built: the URL parser would rewrite its escapes in lower case.
  auto text = url_part(url.get(), CURLUPART_URL);
  if (!text) return base::Err("URL could not be written");
  return fmt::format("{}?{}", *text, query);
}

// Needs a frame with at least one sample, because the sum is divided by the frame's size;
// compute_audio_stats passes no empty one. The comparison is strict, so a frame exactly at the
// threshold counts as silent.
bool is_voiced(std::span<const float> frame) {
  double sum = 0.0;
  for (const float x : frame) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum / static_cast<double>(frame.size())) > static_cast<double>(kVoicedRms);
}

// The DSP's effect on the 16 kHz samples, and the PCM's size in KB.
struct DspReport {
  // Held back until the provider has finished, so that it is logged right after the audio
  // statistics.
  std::string line;
  std::uint64_t audio_kb = 0;
};

// Works on the caller's vector, so the PCM conversion that follows must come after this call to
// carry the processed samples.
DspReport run_dsp(std::vector<float>& samples16, const EnvLookup& env) {
  DspState dsp(agc_enabled_from_env(env));  // gain 1.0, noise estimate 0.0015, zero sums
  process_dsp_chunk(dsp, samples16);
  // Two bytes per 16-bit sample, rounded down: 10 s at 16 kHz is 160000 samples, 320000 bytes,
  // reported as 312.
  return DspReport{dsp.summary_text(), samples16.size() * 2 / kKiB};
}

void log_audio_stats(std::string_view trace_id, const BatchAudioStats& s, std::uint64_t dropped,
                     std::uint64_t audio_kb, std::string_view provider, std::string_view error_code) {
  base::log_linef(fmt::runtime(kAudioStatsLine), trace_id, s.total_pcm_ms, s.sample_rate, s.total_samples, s.rms,
                  s.peak, s.voiced_ratio, s.first_voice_ms, s.last_voice_ms, s.leading_silence_ms,
                  s.trailing_silence_ms, dropped, audio_kb, provider, error_code);
}

// The view points into the optional's string, so the optional must outlive it. The caller compares
// the result within the same full expression, while its temporary still exists.
std::string_view mock_switch_value(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

}  // namespace

// Makes one pass over the samples for RMS and peak and a second over 20 ms frames for voice.
// Example: 72000 samples at 48000 Hz are 1500 ms in 75 frames; if frames 10 to 50 are voiced,
// first_voice_ms is 200, last_voice_ms is 1020, trailing_silence_ms is 480 and voiced_ratio is 41
// / 75.
BatchAudioStats compute_audio_stats(std::span<const float> samples, std::uint32_t rate) {
  BatchAudioStats stats;
  // The rate is a divisor below, so 0 has to be raised to 1 first.
  stats.sample_rate = std::max<std::uint32_t>(rate, 1);
  // Must come before the averages: with no samples, both the sample count and the frame count
  // would be zero divisors.
  if (samples.empty()) return stats;
  const std::uint64_t count = samples.size();
  stats.total_samples = count;
  // Multiplying first keeps the milliseconds. Dividing 72000 by 48000 first would give 1 and
  // report 1000 ms instead of 1500.
  stats.total_pcm_ms = count * 1000 / stats.sample_rate;
  double sum = 0.0;
  for (const float x : samples) {
    sum += static_cast<double>(x) * static_cast<double>(x);
    stats.peak = std::max(stats.peak, std::fabs(x));
  }
  stats.rms = std::sqrt(sum / static_cast<double>(count));

  // 960 samples at 48000 Hz, 882 at 44100. A rate below 50 would give 0 and the frame loop would
  // never advance, hence the lower bound of 1.
  const std::size_t frame = std::max<std::size_t>(stats.sample_rate / kFramesPerSecond, 1);
  std::uint64_t frames = 0;
  std::uint64_t voiced = 0;
  // Optional because frame 0 is a valid first voiced frame; a plain zero could not be told from no
  // voice at all.
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  // The frame counter sits in the loop's increment, so the continue for a silent frame still
  // counts it.
  for (std::size_t at = 0; at < samples.size(); at += frame, ++frames) {
    // The length is cut to what is left, because subspan must not reach past the end when the
    // recording stops in the middle of a frame.
    if (!is_voiced(samples.subspan(at, std::min(frame, samples.size() - at)))) continue;
    ++voiced;
    if (!first) first = frames;
    last = frames;
  }
  stats.voiced_ratio = static_cast<double>(voiced) / static_cast<double>(frames);
  // With no voiced frame, the first voice is placed at the end and the last at 0, so leading and
  // trailing silence both come out as the whole duration.
  stats.first_voice_ms = first ? kFrameMs * *first : stats.total_pcm_ms;
  // This is the end of the last voiced frame, taken as a full 20 ms, so it can lie past the
  // recording: 1000 samples at 48000 Hz last 20 ms, but a voiced second frame of 40 samples gives
  // 40.
  stats.last_voice_ms = first ? kFrameMs * last + kFrameMs : 0;
  // At 11025 Hz a frame is 220 samples, slightly under 20 ms, so frame times can run ahead of the
  // duration. With 44001 samples, voice only in frame 200 gives 4000 ms against a total of 3991,
  // and the smaller value is kept.
  stats.leading_silence_ms = std::min(stats.total_pcm_ms, stats.first_voice_ms);
  // The values are unsigned, so subtracting a last_voice_ms that lies past the end would wrap to a
  // huge number; it counts as no trailing silence.
  stats.trailing_silence_ms =
      stats.total_pcm_ms >= stats.last_voice_ms ? stats.total_pcm_ms - stats.last_voice_ms : 0;
  return stats;
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate, const EnvLookup& env) {
  // Even without resampling the result is a separate vector, so the DSP can change it while the
  // capture samples stay as they are.
  if (rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
  // Read only once resampling is certain, so the switch has no effect on a 16000 Hz recording.
  const bool low_pass = env_flag_enabled(read_switch(env, kLowPassSwitch));
  return resample_to_rate(samples, rate, kTargetRate, low_pass ? LowPass::On : LowPass::Off);
}

AsrTranscript mock_transcribe(std::uint64_t sample_count, const EnvLookup& env) {
  const std::optional<std::string> configured = read_switch(env, kMockAsrTextSwitch);
  // Trimming only decides whether the text counts as blank. The configured text is returned with
  // its surrounding spaces.
  const bool usable = configured && !base::utf8::trim(*configured).empty();
  AsrTranscript transcript;
  transcript.text = usable ? *configured : std::string(kDefaultMockText);
  transcript.provider = std::string(kProviderMock);
  base::log_linef(fmt::runtime(kMockLine), sample_count, base::utf8::count_scalars(transcript.text));
  return transcript;
}

// The status number in this text has a second use: for a 401 or 403, classify_error_text finds the
// number and reports ERR_SEC_001.
std::string format_byok_failure(int status, std::size_t payload_len) {
  // The same classes as the proxy's refusals.
  return fmt::format(fmt::runtime(kByokFailure), status, asr_http_error_class_label(asr_http_status_class(status)),
                     payload_len);
}

std::string format_invalid_response(std::string_view tag, std::size_t payload_len, const base::json::ReadFault& fault) {
  return fmt::format(fmt::runtime(kInvalidResponse), tag, base::json::fault_category_name(fault.category),
                     payload_len);
}

// The PCM is only borrowed, and an asio awaitable does not start before it is awaited, so the
// caller must keep the bytes alive until this coroutine ends. The key, hotwords and settings are
// held by the coroutine itself.
boost::asio::awaitable<base::Result<AsrTranscript>> transcribe_deepgram_byok(std::span<const std::uint8_t> pcm,
                                                                             std::string key,
                                                                             std::vector<std::string> hotwords,
                                                                             std::uint32_t sample_rate,
                                                                             ByokSettings settings) {
  HttpClient& http = settings.http ? *settings.http : shared_http_client();
  const std::string host = value_or_env(settings.env, kByokHostSwitch).value_or(std::string(kDefaultByokHost));
  auto url = listen_url(host, sample_rate, hotwords);
  if (!url) co_return base::Errf(kByokUrlFailed, url.error());
  // Logged only up to the '?', because the hotwords follow in the query. A URL from listen_url has
  // that '?', and is_plain_host keeps the host from bringing an earlier one.
  base::log_linef(fmt::runtime(kByokPostLine), std::string_view(*url).substr(0, url->find('?')), pcm.size() / kKiB);

  HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.header("Authorization", "Token " + key);
  request.header("Content-Type", "audio/raw");
  // Copies the bytes, so the request owns its body once it is moved into the client.
  request.body.assign(reinterpret_cast<const char*>(pcm.data()), pcm.size());
  request.timeout = std::chrono::duration_cast<base::Clock::duration>(kByokTimeout);
  HttpResult result = co_await http.send(std::move(request));
  if (!result.ok()) {
    // The client's message is kept in the failure text, because classify_error_text looks there
    // for words such as "timeout" or "connect" to choose the event's code.
    const HttpError& error = result.error();
    // The client's texts name the transfer, never the request's headers.
    if (error.stage == HttpFailureStage::Body) co_return base::Errf(kByokBodyFailed, error.message);
    co_return base::Errf(kByokSendFailed, error.message);
  }
  const HttpResponse& response = result.response();
  // Whatever is outside 200 to 299 is a failure here, even a 302, which falls into the upstream
  // class.
  if (response.status < 200 || response.status > 299) {
    co_return base::Err(format_byok_failure(response.status, response.body.size()));
  }
  auto answer = model::read_deepgram_response(response.body);
  if (!answer.ok()) co_return base::Err(format_invalid_response(kByokTag, response.body.size(), answer.fault));
  AsrTranscript transcript;
  transcript.provider = std::string(kProviderByok);
  // A reference into answer, which has to stay alive until the text has been copied out.
  const auto& results = answer.value->results;
  // Each level is tested before front(), which is undefined on an empty vector. Only the first
  // alternative of the first channel is used; if a level is absent, the text stays empty and the
  // call still succeeds.
  if (results && !results->channels.empty() && !results->channels.front().alternatives.empty()) {
    transcript.text = results->channels.front().alternatives.front().transcript;
  }
  co_return transcript;
}

std::optional<std::string> load_byok_key_blocking(GuardedCredentialStore& credentials) {
  // Named so that the lock is held until the function returns, which covers both the null check
  // and the read.
  const base::AsyncMutex::Guard held = credentials.lock->lock_blocking();
  if (!credentials.store) return std::nullopt;
  return credentials.store->read_credential(kByokCredentialKey);
}

boost::asio::awaitable<void> run_batch_transcription(BatchTranscriptionRequest request, BatchSettings settings) {
  // 1. The whole recording, block by block in arrival order.
  std::vector<float> samples;
  // Without a receiver the samples stay empty and the statistics are zero, but the task goes on to
  // a provider and still sends its event. With one, the loop ends when recv() yields nothing.
  if (request.audio) {
    while (auto block = co_await request.audio->recv()) samples.insert(samples.end(), block->begin(), block->end());
  }
  // 2. The capture callback has stopped counting once the channel closed.
  const std::uint64_t dropped = request.dropped_frames ? request.dropped_frames->load(std::memory_order_acquire) : 0;
  // 3.-5.
  const BatchAudioStats stats = compute_audio_stats(samples, request.capture_rate);
  std::vector<float> samples16 = resample_to_16k(samples, request.capture_rate, settings.env);
  const DspReport dsp = run_dsp(samples16, settings.env);

  // 6. Exactly one provider.
  base::Result<AsrTranscript> outcome = base::Err(std::string());
  // Tested first, so the mock wins even when the request carries an own key, and neither service
  // is contacted.
  if (mock_switch_value(read_switch(settings.env, kMockAsrSwitch)) == kMockOn) {
    log_audio_stats(request.trace_id, stats, dropped, dsp.audio_kb, kProviderMock, kNoErrorCode);
    base::log_line(dsp.line);
    outcome = mock_transcribe(stats.total_samples, settings.env);
  } else if (request.own_key) {
    base::log_line(kByokModeLine);
    // A named local, because the call below takes a span of it and reads the bytes while it is
    // being awaited.
    const std::vector<std::uint8_t> pcm = f32_to_pcm16le(samples16);
    // The call is made before it is awaited, so no argument is a temporary of the co_await.
    auto call = transcribe_deepgram_byok(pcm, std::move(*request.own_key), request.hotwords, kTargetRate,
                                         ByokSettings{settings.byok_http, settings.env});
    outcome = co_await std::move(call);
    if (outcome) base::log_linef(fmt::runtime(kByokResultLine), base::utf8::count_scalars(outcome->text));
    // The logged code comes from an ERR_ code inside the failure text, while the event's code
    // comes from classify_error_text, which also knows keywords. For an own-key 401 the log shows
    // kUnknownAsrErrorCode and the event ERR_SEC_001.
    const std::string code = outcome ? std::string(kNoErrorCode) : extract_asr_error_code(outcome.error());
    log_audio_stats(request.trace_id, stats, dropped, dsp.audio_kb, kProviderByok, code);
    base::log_line(dsp.line);
  } else {
    // When the switch asks for PCM, transcribe_http skips the Opus attempt and uploads PCM at
    // once.
    const bool opus_disabled = is_pcm_codec_requested(read_switch(settings.env, kAsrStreamCodecSwitch));
    const std::vector<std::uint8_t> pcm = f32_to_pcm16le(samples16);
    // These two are named because transcribe_http takes them by reference and its body runs only
    // at the co_await below. Temporaries in the call expression would be gone by then.
    const std::optional<std::string> no_trace;
    const std::optional<AsrRetryInfo> no_retry;
    auto call = transcribe_http(pcm, request.base_url, kTargetRate, request.hotwords, request.language, no_trace,
                                no_retry, opus_disabled, settings.proxy);
    AsrHttpOutcome answer = co_await std::move(call);
    if (auto* success = std::get_if<AsrHttpSuccess>(&answer)) {
      base::log_linef(fmt::runtime(kProxyResultLine), base::utf8::count_scalars(success->transcript.text),
                      success->transcript.provider);
      log_audio_stats(request.trace_id, stats, dropped, dsp.audio_kb, success->transcript.provider, kNoErrorCode);
      outcome = std::move(success->transcript);
    } else {
      // A registered code from the proxy stands in this text in brackets, where both the log's and
      // the event's lookup find it.
      std::string failure = format_http_final_failure(std::get<AsrHttpError>(answer));
      log_audio_stats(request.trace_id, stats, dropped, dsp.audio_kb, kProviderProxy,
                      extract_asr_error_code(failure));
      // Moved last, since the log line above still reads the code from the text.
      outcome = base::Err(std::move(failure));
    }
    base::log_line(dsp.line);
  }

  // 7. One event; a closed channel means the loop has ended, and the send fails quietly.
  // Named, not a temporary inside the co_await: g++ 12 may destroy such a temporary twice.
  std::optional<model::runtime::RuntimeCommand> event;
  // Each branch above has assigned the outcome, so the empty error it started with does not reach
  // this point.
  if (outcome) {
    base::log_linef(fmt::runtime(kCompletedLine), base::utf8::count_scalars(outcome->text));
    // The transcript is moved away here, which is why its length is logged first.
    event.emplace(worker::AsrFinal{request.trace_id, std::move(*outcome),
                                   std::move(request.translation_source_language),
                                   std::move(request.translation_target_language)});
  } else {
    base::log_linef(fmt::runtime(kFailedLine), outcome.error());
    // Carries both the derived code and the full failure text.
    event.emplace(worker::Failed{request.trace_id, classify_error_text(outcome.error()), outcome.error()});
  }
  (void)co_await request.events.send(std::move(*event));
}

}  // namespace voxella::core
