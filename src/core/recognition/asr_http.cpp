/*
 * Uploads PCM to the voice proxy as JSON with base64 audio and turns the answer into a transcript
 * or a classified error. transcribe_http decides between Opus and PCM and sends each attempt
 * through post_asr_http, which makes exactly one request. fallback_to_http wraps this for a failed
 * stream and records in StreamStats which path was taken. trigger_rewrite_prewarm is a separate
 * request that shares the client and authentication, and its result is only logged. Except for the
 * prewarm, the coroutines borrow audio, texts and settings, so callers must keep these alive until
 * the await has finished.
 */
#include "core/recognition/asr_http.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, inlined into a coroutine that
// returns a variant, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_auth.h"
#include "core/backend/proxy_user_token.h"

namespace voxella::core {

namespace {

constexpr std::string_view kAsrPath = "/asr";
constexpr std::string_view kPrewarmPath = "/rewrite/prewarm";
constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kAutoFallbackSource = "auto_fallback";
constexpr std::string_view kNone = "none";
constexpr std::size_t kHttpKiB = 1024;

constexpr std::string_view kPcmPostLine = "[asr] POST {} codec=pcm ({}KB)";
constexpr std::string_view kOpusPostLine = "[asr-opus] POST {} codec=opus input_kb={} encoded_kb={} encode_ms={}";
constexpr std::string_view kOpusSkippedLine = "[asr-opus] opus_encode_skipped trace={} class={} input_kb={}";
constexpr std::string_view kOpusRetryPcmLine = "[asr-opus] opus_http_retry_pcm trace={} code={} http_status={}";
constexpr std::string_view kFallbackLine = "[asr-stream] ⚠ 流式失败, fallback HTTP POST ({}KB PCM, trace_id={})";
// No space stands before the first placeholder, because format_http_final_failure supplies one
// together with the bracketed code.
constexpr std::string_view kFailureLine =
    "[asr-http] final_path=failed{} class={} http_status={} sent_codec={} opus_attempted={} encode_error={}";
constexpr std::string_view kPrewarmTriggeredLine = "[rewrite-prewarm] triggered by first partial trace={}";
constexpr std::string_view kPrewarmDoneLine = "[rewrite-prewarm] done trace={} status={} elapsed_ms={}";
constexpr std::string_view kPrewarmFailedLine = "[rewrite-prewarm] failed trace={} elapsed_ms={} class={}";

constexpr std::string_view kPathOpusHttp = "opus_http";
constexpr std::string_view kPathPcmHttp = "pcm_http";
constexpr std::string_view kPathFailed = "failed";
constexpr std::string_view kOpusEncodePrefix = "opus_encode:";

// Codes after which a PCM upload of the same audio cannot succeed either.
constexpr std::string_view kNoPcmRetryCodes[] = {"ERR_SEC_001", "ERR_ASR_010", "ERR_ASR_007"};

constexpr std::string_view kAsrPrefix = "ERR_ASR_";
constexpr std::string_view kSecPrefix = "ERR_SEC_";
// An 8-byte prefix and three digits, as in "ERR_ASR_007". Both prefixes must keep the same length
// for this to hold.
constexpr std::size_t kCodeLength = 11;

constexpr int kStatusOkFirst = 200;
constexpr int kStatusOkLast = 299;
constexpr int kStatusClientFirst = 400;
constexpr int kStatusClientLast = 499;
constexpr int kStatusServerFirst = 500;
constexpr int kStatusServerLast = 599;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;

struct AsrProxyResponse {
  std::string text;
  std::string provider;
  std::optional<std::uint64_t> duration_ms;
};

struct AsrProxyError {
  std::string error;
  // The code as the proxy sent it. It is used only after parse_asr_error_code has accepted it.
  std::optional<std::string> code;
};

// The quoted names are the JSON keys of the proxy's answer; they stay as they are when a member is
// renamed.
constexpr auto json_codec(base::json::Tag<AsrProxyResponse>) {
  return base::json::record<AsrProxyResponse>("AsrProxyResponse", base::json::field("text", &AsrProxyResponse::text),
                                              base::json::field("provider", &AsrProxyResponse::provider),
                                              base::json::field("duration_ms", &AsrProxyResponse::duration_ms));
}

constexpr auto json_codec(base::json::Tag<AsrProxyError>) {
  return base::json::record<AsrProxyError>("AsrProxyError", base::json::field("error", &AsrProxyError::error),
                                           base::json::field("code", &AsrProxyError::code));
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string endpoint(std::string_view base_url, std::string_view path) {
  return std::string(without_trailing_slashes(base_url)) + std::string(path);
}

// The URL as logged: scheme, host, port and path; user information and query stay out of logs.
std::string url_for_log(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The end of the authority is found before any '@' is looked for, so an '@' in the path or query
  // is not taken for the end of user information.
  const std::size_t authority_end = url.find_first_of("/?#", authority_start);
  std::string_view authority =
      url.substr(authority_start,
                 authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
  // Searches for the last '@', so that user information which itself contains one is removed
  // whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path;
  if (authority_end != std::string_view::npos) {
    path = url.substr(authority_end);
    // When neither mark is present, the search returns npos and substr keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
  }
  std::string out(url.substr(0, authority_start));
  out += authority;
  out += path;
  return out;
}

// The view borrows from the optional, so it must be used while the optional exists.
std::string_view trace_or_empty(const std::optional<std::string>& trace_id) {
  return trace_id ? std::string_view(*trace_id) : std::string_view();
}

std::string status_or_none(const std::optional<std::uint16_t>& status) {
  return status ? std::to_string(*status) : std::string(kNone);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The 11 bytes at the first occurrence of `prefix` when they end in three digits.
std::optional<std::string_view> code_at_first(std::string_view text, std::string_view prefix) {
  // Only the first occurrence is examined. If it is malformed, a valid code later in the text is
  // not found.
  const std::size_t at = text.find(prefix);
  // The length check keeps the digit loop inside the text when it ends in the middle of a code.
  if (at == std::string_view::npos || text.size() - at < kCodeLength) return std::nullopt;
  const std::string_view candidate = text.substr(at, kCodeLength);
  // Checks the bytes after the prefix only. What follows the eleventh byte is not looked at, so
  // "ERR_ASR_0071" yields "ERR_ASR_007".
  for (std::size_t i = prefix.size(); i < kCodeLength; ++i) {
    if (!is_ascii_digit(candidate[i])) return std::nullopt;
  }
  return candidate;
}

// Holds references and owns nothing, so objects supplied through the settings must outlive the
// request that uses them.
struct Services {
  HttpClient& http;
  const BackendAccess& access;
  ProxyUserTokenStore& users;
};

// Each null pointer in the settings is replaced on its own, so a caller can supply one service and
// keep the shared instances of the others.
Services services_of(const AsrHttpSettings& settings) {
  return Services{settings.http ? *settings.http : shared_http_client(),
                  settings.access ? *settings.access : backend_access(),
                  settings.users ? *settings.users : proxy_user_token_store()};
}

std::uint64_t elapsed_ms(base::Clock::time_point since) {
  const auto elapsed = base::Clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The prewarm's failure class. The client asks for no content encoding, so an answer is never
// decoded and "decode" cannot occur.
std::string_view prewarm_failure_class(const HttpError& error) {
  // Timeout and connect are tested before the stage, so a time limit that expires while the body
  // is being read is reported as "timeout", not "body".
  if (error.kind == HttpErrorKind::Timeout) return "timeout";
  if (error.kind == HttpErrorKind::Connect) return "connect";
  if (error.stage == HttpFailureStage::Body) return "body";
  if (error.kind == HttpErrorKind::Invalid || error.kind == HttpErrorKind::Other) return "request";
  return "other";
}

// Fills in what a single upload knows about itself. For a PCM upload opus_attempted is false, even
// if Opus was tried before; transcribe_http corrects that afterwards.
AsrHttpError failure(AsrHttpErrorClass error_class, const AsrUploadView& upload) {
  AsrHttpError error;
  error.error_class = error_class;
  error.sent_codec = upload.opus ? SentCodec::Opus : SentCodec::Pcm;
  error.opus_attempted = upload.opus;
  return error;
}

}  // namespace

AsrRetryInfo auto_fallback_retry_info(std::string_view provider) {
  return AsrRetryInfo{std::string(provider), std::string(kAutoFallbackSource), true};
}

std::string_view asr_http_error_class_label(AsrHttpErrorClass error_class) {
  // With no default label the compiler can warn when a new class lacks a label. The return after
  // the switch covers a value outside the enumerators.
  switch (error_class) {
    case AsrHttpErrorClass::Network:
      return "network";
    case AsrHttpErrorClass::Parse:
      return "parse";
    case AsrHttpErrorClass::Auth:
      return "auth";
    case AsrHttpErrorClass::Server:
      return "server";
    case AsrHttpErrorClass::Client:
      return "client";
    case AsrHttpErrorClass::Upstream:
      return "upstream";
    case AsrHttpErrorClass::EncodeSkipped:
      return "encode_skipped";
  }
  return "network";
}

AsrHttpErrorClass asr_http_status_class(int status) {
  // Tested first because 401 and 403 also lie in the 400 to 499 range and would otherwise become
  // Client.
  if (status == kStatusUnauthorized || status == kStatusForbidden) return AsrHttpErrorClass::Auth;
  if (status >= kStatusServerFirst && status <= kStatusServerLast) return AsrHttpErrorClass::Server;
  if (status >= kStatusClientFirst && status <= kStatusClientLast) return AsrHttpErrorClass::Client;
  // Takes what the ranges leave over, such as 302.
  return AsrHttpErrorClass::Upstream;
}

std::string_view sent_codec_label(SentCodec codec) {
  switch (codec) {
    case SentCodec::Pcm:
      return "pcm";
    case SentCodec::Opus:
      return "opus";
    case SentCodec::None:
      return "none";
  }
  return "none";
}

// The view borrows the encoded bytes, so the upload must outlive it and every request built from
// it. The values are matched to the view's members by position.
AsrUploadView upload_view(const AsrUploadAudio& upload) {
  return AsrUploadView{upload.encode_ms,   upload.audio,       upload.format,
                       upload.input_bytes, upload.sample_rate, upload.opus};
}

AsrUploadView pcm_upload_view(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate) {
  // Nothing was encoded, so there is no encoding time, and input size and audio size are the same.
  return AsrUploadView{std::nullopt, pcm, pcm_http_format(sample_rate), pcm.size(), sample_rate, false};
}

std::string asr_http_request_body(const AsrUploadView& upload, const std::vector<std::string>& hotwords,
                                  std::string_view language, const std::optional<std::string>& trace_id,
                                  const std::optional<AsrRetryInfo>& retry) {
  namespace json = base::json;
  constexpr std::size_t kFieldsRoom = 512;
  std::string out;
  // Reserves room for the base64 text and the small fields, so the large buffer need not be copied
  // while it grows: 320000 PCM bytes become 426668 characters. Long hotwords may exceed the extra
  // room, which costs only a reallocation.
  out.reserve(base::base64_encoded_size(upload.audio.size()) + kFieldsRoom);
  // Keys in ascending byte order; the audio goes first, straight from the bytes.
  out += R"({"audio":")";
  // Base64 contains no character that JSON has to escape, so it can be appended without
  // write_string.
  base::base64_append(out, std::string_view(reinterpret_cast<const char*>(upload.audio.data()), upload.audio.size()));
  out += R"(","format":)";
  json::write_string(out, upload.format);
  out += R"(,"hotwords":[)";
  for (std::size_t i = 0; i < hotwords.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, hotwords[i]);
  }
  out += ']';
  // Each optional field brings its own leading comma, so leaving one out keeps the JSON valid.
  // With no hotwords, retry, language or trace the keys are audio, format, hotwords and
  // sample_rate. A new field has to be inserted at its place in the key order.
  if (retry && retry->is_retry) out += R"(,"is_retry":true)";
  if (!language.empty()) {
    out += R"(,"language":)";
    json::write_string(out, language);
  }
  if (retry && retry->provider) {
    out += R"(,"provider":)";
    json::write_string(out, *retry->provider);
  }
  if (retry && retry->retry_source) {
    out += R"(,"retry_source":)";
    json::write_string(out, *retry->retry_source);
  }
  out += R"(,"sample_rate":)";
  json::write_u64(out, upload.sample_rate);
  // An empty trace id is treated like an absent one and leaves no key in the body.
  if (trace_id && !trace_id->empty()) {
    out += R"(,"trace_id":)";
    json::write_string(out, *trace_id);
  }
  out += '}';
  return out;
}

std::optional<std::string> parse_asr_error_code(const std::optional<std::string>& code) {
  // A code that is not registered is treated as absent, so it neither shows up in failure texts
  // nor stops the PCM attempt. The rest are normalised before transcribe_http compares them.
  if (!code || !is_registered_asr_error_code(*code)) return std::nullopt;
  return normalize_asr_error_code(*code);
}

std::string extract_asr_error_code(std::string_view text) {
  // An ERR_ASR_ code wins even when an ERR_SEC_ code stands earlier in the text.
  if (auto code = code_at_first(text, kAsrPrefix)) return std::string(*code);
  if (auto code = code_at_first(text, kSecPrefix)) return std::string(*code);
  return std::string(kUnknownAsrErrorCode);
}

std::string format_http_final_failure(const AsrHttpError& error) {
  // The brackets are needed: classify_error_text looks for "[ERR_" and takes what stands before
  // the next "]".
  const std::string code =
      error.code && is_registered_asr_error_code(*error.code) ? fmt::format(" [{}]", *error.code) : std::string();
  // Without a code, the wording still decides the event's code. A network failure contains
  // "class=network" and is classified as ERR_ASR_003, and "http_status=401" leads to ERR_SEC_001.
  return fmt::format(fmt::runtime(kFailureLine), code, asr_http_error_class_label(error.error_class),
                     status_or_none(error.http_status), sent_codec_label(error.sent_codec),
                     error.opus_attempted ? "true" : "false",
                     error.encode_error ? opus_error_class_label(*error.encode_error) : kNone);
}

// Makes one attempt and leaves retries to transcribe_http. Its reference parameters must stay
// valid until it has finished, since the upload is read again after the answer arrives.
boost::asio::awaitable<AsrHttpOutcome> post_asr_http(std::string_view base_url, const AsrUploadView& upload,
                                                     const std::vector<std::string>& hotwords,
                                                     std::string_view language,
                                                     const std::optional<std::string>& trace_id,
                                                     const std::optional<AsrRetryInfo>& retry,
                                                     const AsrHttpSettings& settings) {
  const Services services = services_of(settings);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint(base_url, kAsrPath);
  if (upload.opus) {
    // The input size is the PCM before encoding and the second size is what Opus made of it, so
    // the line shows the saving. Base64 growth is in neither figure.
    base::log_linef(fmt::runtime(kOpusPostLine), url_for_log(request.url), upload.input_bytes / kHttpKiB,
                    upload.audio.size() / kHttpKiB, upload.encode_ms.value_or(0));
  } else {
    base::log_linef(fmt::runtime(kPcmPostLine), url_for_log(request.url), upload.audio.size() / kHttpKiB);
  }
  request.body = asr_http_request_body(upload, hotwords, language, trace_id, retry);
  request.header("Content-Type", std::string(kJsonContentType));
  request.timeout = std::chrono::duration_cast<base::Clock::duration>(kAsrHttpTimeout);
  // The request is moved in and the returned one takes its place, after URL, body and time limit
  // have been set.
  request = add_voice_proxy_auth(std::move(request), services.access, services.users);

  HttpResult result = co_await services.http.send(std::move(request));
  // A send failure, the time limit and an unreadable body are all Network.
  if (!result.ok()) co_return failure(AsrHttpErrorClass::Network, upload);

  const HttpResponse& response = result.response();
  const auto status = static_cast<std::uint16_t>(response.status);
  if (response.status >= kStatusOkFirst && response.status <= kStatusOkLast) {
    auto parsed = base::json::read<AsrProxyResponse>(response.body);
    // A 2xx answer that cannot be read keeps its status but has no code. After an Opus upload,
    // transcribe_http therefore still tries PCM.
    if (!parsed) {
      AsrHttpError error = failure(AsrHttpErrorClass::Parse, upload);
      error.http_status = status;
      co_return error;
    }
    AsrHttpSuccess success;
    success.transcript.text = std::move(parsed->text);
    success.transcript.provider = std::move(parsed->provider);
    // Tells fallback_to_http which path to record.
    success.sent_opus = upload.opus;
    co_return success;
  }
  AsrHttpError error = failure(asr_http_status_class(response.status), upload);
  error.http_status = status;
  // The refusal's body is optional information. If it does not parse, the code stays empty and the
  // status class alone describes the failure.
  if (auto refusal = base::json::read<AsrProxyError>(response.body)) error.code = parse_asr_error_code(refusal->code);
  co_return error;
}

// Makes at most two uploads of the same audio, Opus first and then PCM. A 400 without a code on
// the Opus upload leads to the PCM one, while a 403 with ERR_SEC_001 is returned at once. The
// caller sees only the result of the last upload.
boost::asio::awaitable<AsrHttpOutcome> transcribe_http(
    std::span<const std::uint8_t> pcm, std::string_view base_url, std::uint32_t sample_rate,
    const std::vector<std::string>& hotwords, std::string_view language, const std::optional<std::string>& trace_id,
    const std::optional<AsrRetryInfo>& retry, bool opus_disabled, const AsrHttpSettings& settings) {
  // Checked before the codec choice, so empty audio ends the same way with Opus on or off, and no
  // request is made.
  if (pcm.empty()) {
    AsrHttpError error;
    error.error_class = AsrHttpErrorClass::EncodeSkipped;
    error.sent_codec = SentCodec::None;
    error.encode_error = OpusErrorClass::EmptyAudio;
    co_return error;
  }
  bool opus_attempted = false;
  std::optional<OpusErrorClass> encode_error;
  if (!opus_disabled) {
    // Set before encoding, so an encoder failure also counts as an attempt in the final error.
    opus_attempted = true;
    auto encoded = encode_ogg_opus(pcm, sample_rate);
    // An encoder failure does not end the call. The reason is kept and the PCM upload below goes
    // ahead.
    if (!encoded) {
      encode_error = classify_opus_error(encoded.error());
      base::log_linef(fmt::runtime(kOpusSkippedLine), trace_or_empty(trace_id), opus_error_class_label(*encode_error),
                      pcm.size() / kHttpKiB);
    } else {
      // Borrows from encoded, which lives to the end of this block and so stays valid across the
      // await.
      const AsrUploadView opus_upload = upload_view(*encoded);
      AsrHttpOutcome outcome =
          co_await post_asr_http(base_url, opus_upload, hotwords, language, trace_id, retry, settings);
      if (std::holds_alternative<AsrHttpSuccess>(outcome)) co_return outcome;
      AsrHttpError& error = std::get<AsrHttpError>(outcome);
      // A network failure is final, so a timed-out Opus upload is not followed by a second wait of
      // up to kAsrHttpTimeout.
      if (error.error_class == AsrHttpErrorClass::Network) {
        // No complete answer was read, so the error must not carry a status or code.
        error.http_status.reset();
        error.code.reset();
        co_return outcome;
      }
      for (const std::string_view final_code : kNoPcmRetryCodes) {
        // An absent code equals none of the listed ones, so a refusal without a code goes on to
        // PCM.
        if (error.code == final_code) co_return outcome;
      }
      // Logs the Opus refusal now, because the result of the PCM upload replaces it.
      base::log_linef(fmt::runtime(kOpusRetryPcmLine), trace_or_empty(trace_id),
                      error.code ? std::string_view(*error.code) : kNone, status_or_none(error.http_status));
    }
  }
  const AsrUploadView pcm_upload = pcm_upload_view(pcm, sample_rate);
  AsrHttpOutcome outcome = co_await post_asr_http(base_url, pcm_upload, hotwords, language, trace_id, retry, settings);
  if (auto* error = std::get_if<AsrHttpError>(&outcome)) {
    // The PCM upload knows nothing of the earlier step, so its history is written over it here. If
    // Opus was sent and refused, opus_attempted is true and encode_error stays empty, because
    // encoding itself worked.
    error->opus_attempted = opus_attempted;
    error->encode_error = encode_error;
  }
  co_return outcome;
}

// Runs after streaming has failed and reports through both the return value and the stats. The
// stats are held by reference and written after the await, so they must outlive the call.
boost::asio::awaitable<base::Result<AsrTranscript>> fallback_to_http(
    std::span<const std::uint8_t> pcm, std::string_view base_url, std::string_view trace_id,
    const std::vector<std::string>& hotwords, std::string_view language, StreamStats& stats, bool provider_scoped,
    bool opus_disabled, const AsrHttpSettings& settings) {
  // Comes before the empty-audio check, so a provider-scoped session gets its own text in either
  // case, and nothing is uploaded.
  if (provider_scoped) {
    stats.fallback_to_batch = false;
    stats.fallback_path = kNone;
    stats.final_path = kPathFailed;
    co_return base::Err(std::string(kProviderScopedFallbackText));
  }
  // Unlike the branch above, this leaves fallback_to_batch as the caller set it.
  if (pcm.empty()) {
    stats.fallback_path = kNone;
    stats.final_path = kPathFailed;
    co_return base::Err(std::string(kFallbackNoAudioText));
  }
  base::log_linef(fmt::runtime(kFallbackLine), pcm.size() / kHttpKiB, trace_id);
  const std::optional<std::string> trace(std::in_place, trace_id);
  // Makes the request body carry is_retry, the fallback provider and "auto_fallback" as
  // retry_source.
  const std::optional<AsrRetryInfo> retry = auto_fallback_retry_info(kAsrFallbackProvider);
  // The rate is fixed, not passed in, so the caller's PCM must already be at
  // kFallbackSampleRateHz.
  AsrHttpOutcome outcome = co_await transcribe_http(pcm, base_url, kFallbackSampleRateHz, hotwords, language, trace,
                                                    retry, opus_disabled, settings);
  if (auto* success = std::get_if<AsrHttpSuccess>(&outcome)) {
    // Names the codec that succeeded: if Opus was refused and PCM then accepted, both paths read
    // "pcm_http".
    const std::string_view path = success->sent_opus ? kPathOpusHttp : kPathPcmHttp;
    stats.fallback_path = path;
    stats.final_path = path;
    // The transcript is a member of the variant and not a local variable, so it would be copied
    // without the explicit move.
    co_return std::move(success->transcript);
  }
  const AsrHttpError& error = std::get<AsrHttpError>(outcome);
  // On failure fallback_path names the codec of the last upload, while final_path says "failed".
  switch (error.sent_codec) {
    case SentCodec::Pcm:
      stats.fallback_path = kPathPcmHttp;
      break;
    case SentCodec::Opus:
      stats.fallback_path = kPathOpusHttp;
      break;
    case SentCodec::None:
      stats.fallback_path = kNone;
      break;
  }
  stats.final_path = kPathFailed;
  // The encoder's failure takes precedence over a code from the proxy. If Opus could not be
  // encoded and PCM was then refused with ERR_ASR_007, the stats show the "opus_encode:" entry.
  // With neither, the earlier value stays.
  if (error.encode_error) {
    stats.upstream_error_code =
        std::string(kOpusEncodePrefix) + std::string(opus_error_class_label(*error.encode_error));
  } else if (error.code) {
    stats.upstream_error_code = *error.code;
  }
  co_return base::Err(format_http_final_failure(error));
}

// Takes its strings by value, so it can go on running after the caller's variables are gone.
// Services passed by pointer in the settings are not owned and must still exist.
boost::asio::awaitable<void> trigger_rewrite_prewarm(std::string base_url, std::string trace_id,
                                                     AsrHttpSettings settings) {
  const Services services = services_of(settings);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint(base_url, kPrewarmPath);
  // Started before authentication is added, so the logged time includes that step as well as the
  // transfer.
  const auto started = base::Clock::now();
  base::log_linef(fmt::runtime(kPrewarmTriggeredLine), trace_id);
  request.timeout = std::chrono::duration_cast<base::Clock::duration>(kRewritePrewarmTimeout);
  request = add_voice_proxy_auth(std::move(request), services.access, services.users);
  const HttpResult result = co_await services.http.send(std::move(request));
  // ok() speaks only of the transfer: an answer with status 500 is also logged as done, with its
  // status. Neither outcome is passed back to the caller.
  if (result.ok()) {
    base::log_linef(fmt::runtime(kPrewarmDoneLine), trace_id, result.response().status, elapsed_ms(started));
  } else {
    base::log_linef(fmt::runtime(kPrewarmFailedLine), trace_id, elapsed_ms(started),
                    prewarm_failure_class(result.error()));
  }
}

}  // namespace voxella::core
