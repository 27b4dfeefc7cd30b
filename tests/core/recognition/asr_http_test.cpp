#include "core/recognition/asr_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "core/env_fixture.h"
#include "support/boxed_task.h"
#include "support/fake_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeBackend;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::Stall;

constexpr auto kRealWait = 20s;
constexpr std::string_view kVoiceToken = "voice-token-31a";
constexpr std::string_view kAsrRoute = "/api/asr";
constexpr std::string_view kPrewarmRoute = "/api/rewrite/prewarm";
constexpr std::string_view kGoodAnswer = R"({"text":"你好","provider":"p1","duration_ms":null})";

// 100 ms of a 440 Hz tone at 16 kHz, PCM16 little-endian.
std::vector<std::uint8_t> tone_pcm(std::size_t samples = 1600) {
  std::vector<std::uint8_t> pcm;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 16000));
    pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  return pcm;
}

using test_support::await_on;

// A port nothing listens on: a server's, after it stopped.
std::string closed_base_url() {
  std::string url;
  {
    FakeBackend gone;
    url = gone.base_url();
  }
  return url + "/api";
}

struct HttpFixture {
  HttpFixture() : access(testing::env_of({{"VOICE_PROXY_TOKEN", std::string(kVoiceToken)}})) {
    auto created = HttpClient::create();
    if (!created) throw std::runtime_error(created.error());
    http = *created;
  }

  AsrHttpSettings settings() { return AsrHttpSettings{http.get(), &access, &users}; }
  std::string base() const { return server.base_url() + "/api"; }

  // Answers POST /api/asr with `responses` in order, the last repeating.
  void answer(std::vector<FakeResponse> responses) {
    server.route_sequence("POST", std::string(kAsrRoute), std::move(responses));
  }

  AsrHttpOutcome transcribe(const std::vector<std::uint8_t>& pcm, bool opus_disabled, std::string base_url = {}) {
    const std::string url = base_url.empty() ? base() : base_url;
    const std::vector<std::string> hotwords = {"Voxella"};
    const std::optional<std::string> trace = std::string("trace-7");
    const std::optional<AsrRetryInfo> retry;
    const AsrHttpSettings s = settings();
    auto task = [&]() -> asio::awaitable<std::optional<AsrHttpOutcome>> {
      co_return co_await transcribe_http(pcm, url, 16000, hotwords, "zh", trace, retry, opus_disabled, s);
    };
    return std::move(*await_on(runtime, task()));
  }

  AsrHttpOutcome post_pcm(const std::vector<std::uint8_t>& pcm) {
    const AsrUploadView upload = pcm_upload_view(pcm, 16000);
    const std::vector<std::string> hotwords;
    const std::optional<std::string> trace;
    const std::optional<AsrRetryInfo> retry;
    const std::string url = base();
    const AsrHttpSettings s = settings();
    auto task = [&]() -> asio::awaitable<std::optional<AsrHttpOutcome>> {
      co_return co_await post_asr_http(url, upload, hotwords, "", trace, retry, s);
    };
    return std::move(*await_on(runtime, task()));
  }

  base::Result<AsrTranscript> fallback(const std::vector<std::uint8_t>& pcm, StreamStats& stats, bool provider_scoped,
                                       bool opus_disabled) {
    const std::vector<std::string> hotwords;
    const std::string url = base();
    const AsrHttpSettings s = settings();
    auto task = [&]() -> asio::awaitable<std::optional<base::Result<AsrTranscript>>> {
      co_return co_await fallback_to_http(pcm, url, "trace-f", hotwords, "", stats, provider_scoped, opus_disabled, s);
    };
    return std::move(*await_on(runtime, task()));
  }

  // The JSON "format" value of each /api/asr request, in order.
  std::vector<std::string> uploaded_formats() const {
    std::vector<std::string> formats;
    for (const FakeRequest& r : server.requests()) {
      if (r.path != kAsrRoute) continue;
      const std::size_t at = r.body.find(R"("format":")");
      formats.push_back(at == std::string::npos ? "?" : r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10));
    }
    return formats;
  }

  FakeBackend server;
  BackendAccess access;
  ProxyUserTokenStore users;
  // Before the client: its network thread may still be releasing a finished call's handler,
  // which holds this runtime's executor, so the client is destroyed (and joined) first.
  base::Runtime runtime{2, 1};
  std::shared_ptr<HttpClient> http;
};

const AsrHttpError& error_of(const AsrHttpOutcome& outcome) {
  if (!std::holds_alternative<AsrHttpError>(outcome)) throw std::runtime_error("expected a failure");
  return std::get<AsrHttpError>(outcome);
}

TEST(AsrHttpBody, KeysAreSortedAndOptionalKeysOnlyWhenGiven) {
  const std::vector<std::uint8_t> audio = {'a', 'b', 'c', 'd'};
  const AsrUploadView upload = pcm_upload_view(audio, 16000);
  EXPECT_EQ(asr_http_request_body(upload, {}, "", std::string(), AsrRetryInfo{std::nullopt, std::nullopt, false}),
            R"({"audio":"YWJjZA==","format":"pcm_16000_mono","hotwords":[],"sample_rate":16000})");
  EXPECT_EQ(asr_http_request_body(upload, {"甲", "b\"q"}, "en", std::string("trace-1"),
                                  auto_fallback_retry_info("proxy_flash_http")),
            R"({"audio":"YWJjZA==","format":"pcm_16000_mono","hotwords":["甲","b\"q"],"is_retry":true,)"
            R"("language":"en","provider":"proxy_flash_http","retry_source":"auto_fallback","sample_rate":16000,)"
            R"("trace_id":"trace-1"})");
}

TEST(AsrHttpBody, LargeAudioIsTheStandardBase64OfTheBytes) {
  std::vector<std::uint8_t> audio(100003);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7);
  const std::string body = asr_http_request_body(pcm_upload_view(audio, 8000), {}, "", std::nullopt, std::nullopt);
  const std::string expected =
      base::base64_encode(std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  EXPECT_EQ(body, R"({"audio":")" + expected + R"(","format":"pcm_8000_mono","hotwords":[],"sample_rate":8000})");
}

TEST(AsrHttpPost, SendsTheBodyWithTokenToOneSlashAsrAndReadsTheAnswer) {
  HttpFixture f;
  f.answer({FakeResponse::json(std::string(kGoodAnswer))});
  const std::vector<std::uint8_t> pcm = tone_pcm();
  const std::string base = f.base() + "//";
  const AsrUploadView upload = pcm_upload_view(pcm, 16000);
  const std::vector<std::string> hotwords = {"Voxella"};
  const std::optional<std::string> trace = std::string("trace-2");
  const std::optional<AsrRetryInfo> retry;
  const AsrHttpSettings s = f.settings();
  base::CapturedLines lines;
  auto task = [&]() -> asio::awaitable<std::optional<AsrHttpOutcome>> {
    co_return co_await post_asr_http(base, upload, hotwords, "zh", trace, retry, s);
  };
  const AsrHttpOutcome outcome = std::move(*await_on(f.runtime, task()));

  ASSERT_TRUE(std::holds_alternative<AsrHttpSuccess>(outcome));
  const auto& success = std::get<AsrHttpSuccess>(outcome);
  EXPECT_EQ(success.transcript, (AsrTranscript{"你好", "p1", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(success.sent_opus);
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kAsrRoute);
  EXPECT_EQ(requests[0].header("X-Voice-Token"), std::string(kVoiceToken));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, asr_http_request_body(upload, hotwords, "zh", trace, retry));
  EXPECT_TRUE(lines.contains(fmt::format("[asr] POST {}/api/asr codec=pcm (3KB)", f.server.base_url())));
}

TEST(AsrHttpPost, LoggedUrlCarriesNoUserInformationOrQuery) {
  HttpFixture f;
  f.answer({FakeResponse::json(std::string(kGoodAnswer))});
  const std::vector<std::uint8_t> pcm = tone_pcm(512);
  const std::string base = "http://user:secret-pw@127.0.0.1:" + std::to_string(f.server.port()) + "/api";
  const AsrUploadView upload = pcm_upload_view(pcm, 16000);
  const std::vector<std::string> hotwords;
  const std::optional<std::string> trace;
  const std::optional<AsrRetryInfo> retry;
  const AsrHttpSettings s = f.settings();
  base::CapturedLines lines;
  auto task = [&]() -> asio::awaitable<std::optional<AsrHttpOutcome>> {
    co_return co_await post_asr_http(base, upload, hotwords, "", trace, retry, s);
  };
  (void)await_on(f.runtime, task());
  EXPECT_FALSE(lines.contains_fragment("secret-pw"));
  EXPECT_TRUE(
      lines.contains_fragment(fmt::format("[asr] POST http://127.0.0.1:{}/api/asr codec=pcm", f.server.port())));
}

TEST(AsrHttpPost, StatusesAndAnswersGiveTheirClass) {
  struct Case {
    FakeResponse response;
    AsrHttpErrorClass error_class;
    std::optional<std::string> code;
  };
  FakeResponse redirect = FakeResponse::json(R"({"error":"moved"})", 302);
  redirect.headers.emplace_back("Location", "/elsewhere");
  const std::vector<Case> cases = {
      {FakeResponse::json(R"({"error":"x","code":"ERR_ASR_004"})", 404), AsrHttpErrorClass::Client, "ERR_ASR_004"},
      {FakeResponse::json(R"({"error":"x"})", 401), AsrHttpErrorClass::Auth, std::nullopt},
      {FakeResponse::json(R"({"error":"x","code":"ERR_SEC_001"})", 403), AsrHttpErrorClass::Auth, "ERR_SEC_001"},
      {FakeResponse::json(R"({"error":"x","code":null})", 502), AsrHttpErrorClass::Server, std::nullopt},
      {FakeResponse::json("not json", 418), AsrHttpErrorClass::Client, std::nullopt},
      {FakeResponse::json(R"({"error":"x","code":"ERR_ASR_01"})", 500), AsrHttpErrorClass::Server, std::nullopt},
      {FakeResponse{304, {}, "", Stall::None, std::nullopt}, AsrHttpErrorClass::Upstream, std::nullopt},
      {redirect, AsrHttpErrorClass::Upstream, std::nullopt},
      {FakeResponse::json(R"({"text":"t"})", 200), AsrHttpErrorClass::Parse, std::nullopt},
      {FakeResponse::json(R"({"text":"t","provider":"p","text":"u"})", 200), AsrHttpErrorClass::Parse, std::nullopt},
      {FakeResponse::json(R"({"text":"t","provider":"p"} x)", 201), AsrHttpErrorClass::Parse, std::nullopt},
      {FakeResponse::json(R"({"text":"t","provider":"p","duration_ms":"5"})", 200), AsrHttpErrorClass::Parse,
       std::nullopt},
  };
  HttpFixture f;
  const std::vector<std::uint8_t> pcm = tone_pcm(64);
  for (const auto& c : cases) {
    f.answer({c.response});
    const AsrHttpOutcome outcome = f.post_pcm(pcm);
    const AsrHttpError& error = error_of(outcome);
    EXPECT_EQ(error.error_class, c.error_class) << c.response.status << " " << c.response.body;
    EXPECT_EQ(error.http_status, c.response.status) << c.response.body;
    EXPECT_EQ(error.code, c.code) << c.response.body;
    EXPECT_EQ(error.sent_codec, SentCodec::Pcm);
  }
  // Unknown keys are skipped; a 2xx other than 200 still reads.
  f.answer({FakeResponse::json(R"({"provider":"p","extra":{"a":[1]},"text":"ok","duration_ms":12})", 201)});
  ASSERT_TRUE(std::holds_alternative<AsrHttpSuccess>(f.post_pcm(pcm)));
}

TEST(AsrHttpPost, BrokenExchangesAreNetworkWithoutStatus) {
  HttpFixture f;
  const std::vector<std::uint8_t> pcm = tone_pcm(64);
  FakeResponse cut = FakeResponse::json(std::string(kGoodAnswer));
  cut.stall = Stall::CloseInBody;
  f.answer({cut});
  const AsrHttpOutcome outcome = f.post_pcm(pcm);
  EXPECT_EQ(error_of(outcome).error_class, AsrHttpErrorClass::Network);
  EXPECT_EQ(error_of(outcome).http_status, std::nullopt);
}

TEST(AsrHttpPost, StalledAnswerIsNetworkAtThirtySeconds) {
  HttpFixture f;
  FakeResponse stalled = FakeResponse::json(std::string(kGoodAnswer));
  stalled.stall = Stall::BeforeHead;
  f.answer({stalled});
  const std::vector<std::uint8_t> pcm = tone_pcm(64);
  const AsrUploadView upload = pcm_upload_view(pcm, 16000);
  const std::vector<std::string> hotwords;
  const std::optional<std::string> trace;
  const std::optional<AsrRetryInfo> retry;
  const std::string url = f.base();
  const AsrHttpSettings s = f.settings();
  base::FrozenClock clock;
  auto task = [&]() -> asio::awaitable<std::optional<AsrHttpOutcome>> {
    co_return co_await post_asr_http(url, upload, hotwords, "", trace, retry, s);
  };
  auto handle = f.runtime.spawn(task());
  ASSERT_TRUE(f.server.wait_for_stalls(1));
  clock.advance(29s);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1s);
  auto result = handle.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(error_of(**result).error_class, AsrHttpErrorClass::Network);
}

TEST(AsrHttpTranscribe, OpusRefusalRetriesAsPcmExceptForThreeCodes) {
  struct Case {
    std::string code_json;
    int status;
    std::vector<std::string> formats;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {R"(" ERR_ASR_010 ")", 400, {"ogg_opus"}, "ERR_ASR_010"},
      {R"("ERR_SEC_001")", 403, {"ogg_opus"}, "ERR_SEC_001"},
      {R"("ERR_ASR_007")", 502, {"ogg_opus"}, "ERR_ASR_007"},
      {R"("ERR_ASR_01")", 400, {"ogg_opus", "pcm_16000_mono"}, std::nullopt},
      {R"("ERR_ASR_011")", 500, {"ogg_opus", "pcm_16000_mono"}, "ERR_ASR_011"},
      {"null", 401, {"ogg_opus", "pcm_16000_mono"}, std::nullopt},
  };
  const std::vector<std::uint8_t> pcm = tone_pcm();
  for (const auto& c : cases) {
    HttpFixture f;
    f.answer({FakeResponse::json(R"({"error":"no","code":)" + c.code_json + "}", c.status)});
    base::CapturedLines lines;
    const AsrHttpOutcome outcome = f.transcribe(pcm, false);
    EXPECT_EQ(f.uploaded_formats(), c.formats) << c.code_json;
    const AsrHttpError& error = error_of(outcome);
    EXPECT_TRUE(error.opus_attempted);
    EXPECT_EQ(error.sent_codec, c.formats.size() == 1 ? SentCodec::Opus : SentCodec::Pcm) << c.code_json;
    EXPECT_EQ(error.http_status, c.status);
    EXPECT_EQ(error.code, c.code) << c.code_json;
    EXPECT_EQ(lines.contains_fragment("[asr-opus] opus_http_retry_pcm trace=trace-7 "), c.formats.size() == 2)
        << c.code_json;
  }
}

TEST(AsrHttpTranscribe, OpusSuccessAndUnreadableOpusAnswer) {
  HttpFixture f;
  f.answer({FakeResponse::json(R"({"text":"t"})"), FakeResponse::json(std::string(kGoodAnswer))});
  base::CapturedLines lines;
  const AsrHttpOutcome outcome = f.transcribe(tone_pcm(), false);
  ASSERT_TRUE(std::holds_alternative<AsrHttpSuccess>(outcome));
  EXPECT_FALSE(std::get<AsrHttpSuccess>(outcome).sent_opus);
  EXPECT_EQ(f.uploaded_formats(), (std::vector<std::string>{"ogg_opus", "pcm_16000_mono"}));
  EXPECT_TRUE(lines.contains("[asr-opus] opus_http_retry_pcm trace=trace-7 code=none http_status=200"));
  EXPECT_TRUE(lines.contains_fragment("[asr-opus] POST "));

  HttpFixture g;
  g.answer({FakeResponse::json(std::string(kGoodAnswer))});
  const AsrHttpOutcome opus = g.transcribe(tone_pcm(), false);
  ASSERT_TRUE(std::holds_alternative<AsrHttpSuccess>(opus));
  EXPECT_TRUE(std::get<AsrHttpSuccess>(opus).sent_opus);
  EXPECT_EQ(g.uploaded_formats(), (std::vector<std::string>{"ogg_opus"}));
}

TEST(AsrHttpTranscribe, NetworkFailureOnOpusIsNotRetried) {
  HttpFixture f;
  const AsrHttpOutcome outcome = f.transcribe(tone_pcm(), false, closed_base_url());
  const AsrHttpError& error = error_of(outcome);
  EXPECT_EQ(error.error_class, AsrHttpErrorClass::Network);
  EXPECT_EQ(error.sent_codec, SentCodec::Opus);
  EXPECT_TRUE(error.opus_attempted);
  EXPECT_EQ(format_http_final_failure(error),
            "[asr-http] final_path=failed class=network http_status=none sent_codec=opus opus_attempted=true "
            "encode_error=none");
}

TEST(AsrHttpTranscribe, AWarmConnectionClosedUnansweredCarriesOneOpusUploadAndNoPcm) {
  HttpFixture f;
  std::atomic<bool> healthy{false};
  f.server.route("POST", std::string(kPrewarmRoute), [](const FakeRequest&) { return FakeResponse::json("{}"); });
  // The upload after the prewarm on its kept-alive connection is read and never answered.
  f.server.route("POST", std::string(kAsrRoute), [&healthy](const FakeRequest& r) {
    FakeResponse answer = FakeResponse::json(std::string(kGoodAnswer));
    if (!healthy && r.nth_on_connection >= 2) answer.stall = Stall::CloseUnanswered;
    return answer;
  });
  const auto prewarm = [&] {
    await_on(f.runtime, [](std::string b, AsrHttpSettings s) -> asio::awaitable<bool> {
      co_await trigger_rewrite_prewarm(std::move(b), "trace-7", s);
      co_return true;
    }(f.base(), f.settings()));
  };
  prewarm();
  const AsrHttpOutcome outcome = f.transcribe(tone_pcm(), false);
  const AsrHttpError& error = error_of(outcome);
  EXPECT_EQ(error.error_class, AsrHttpErrorClass::Network);
  EXPECT_EQ(error.sent_codec, SentCodec::Opus);
  EXPECT_EQ(f.uploaded_formats(), std::vector<std::string>{"ogg_opus"});

  // Healthy again: the prewarm and the upload share one connection.
  healthy = true;
  prewarm();
  ASSERT_TRUE(std::holds_alternative<AsrHttpSuccess>(f.transcribe(tone_pcm(), false)));
  EXPECT_EQ(f.uploaded_formats(), (std::vector<std::string>{"ogg_opus", "ogg_opus"}));
  const auto seen = f.server.requests();
  EXPECT_EQ(seen.back().connection, seen[seen.size() - 2].connection);
  EXPECT_EQ(seen.back().nth_on_connection, 2u);
}

TEST(AsrHttpTranscribe, DisabledOrUnencodableOpusMakesOnePcmUpload) {
  HttpFixture f;
  f.answer({FakeResponse::json(R"({"error":"x","code":"ERR_ASR_002"})", 500)});
  const AsrHttpError disabled = error_of(f.transcribe(tone_pcm(), true));
  EXPECT_EQ(f.uploaded_formats(), (std::vector<std::string>{"pcm_16000_mono"}));
  EXPECT_FALSE(disabled.opus_attempted);
  EXPECT_EQ(disabled.encode_error, std::nullopt);

  HttpFixture g;
  g.answer({FakeResponse::json(R"({"error":"x","code":"ERR_ASR_002"})", 500)});
  std::vector<std::uint8_t> odd = tone_pcm();
  odd.push_back(0);
  base::CapturedLines lines;
  const AsrHttpError invalid = error_of(g.transcribe(odd, false));
  EXPECT_EQ(g.uploaded_formats(), (std::vector<std::string>{"pcm_16000_mono"}));
  EXPECT_TRUE(invalid.opus_attempted);
  EXPECT_EQ(invalid.encode_error, OpusErrorClass::InvalidPcm);
  EXPECT_TRUE(lines.contains("[asr-opus] opus_encode_skipped trace=trace-7 class=invalid_pcm input_kb=3"));
  EXPECT_EQ(format_http_final_failure(invalid),
            "[asr-http] final_path=failed [ERR_ASR_002] class=server http_status=500 sent_codec=pcm "
            "opus_attempted=true encode_error=invalid_pcm");
}

TEST(AsrHttpTranscribe, EmptyRecordingSendsNothing) {
  HttpFixture f;
  const AsrHttpError error = error_of(f.transcribe({}, false));
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_EQ(format_http_final_failure(error),
            "[asr-http] final_path=failed class=encode_skipped http_status=none sent_codec=none opus_attempted=false "
            "encode_error=empty_audio");
}

TEST(AsrHttpFallback, RefusalsSendNothingAndMarkTheStats) {
  HttpFixture f;
  StreamStats scoped;
  scoped.fallback_to_batch = true;
  const auto refused = f.fallback(tone_pcm(), scoped, true, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "[asr-stream] provider-scoped stream failed; cross-provider fallback disabled [ERR_ASR_009]");
  EXPECT_FALSE(scoped.fallback_to_batch);
  EXPECT_EQ(scoped.fallback_path, "none");
  EXPECT_EQ(scoped.final_path, "failed");

  StreamStats empty;
  const auto nothing = f.fallback({}, empty, false, false);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "[asr-stream] fallback 无可用音频数据");
  EXPECT_EQ(empty.fallback_path, "none");
  EXPECT_EQ(empty.final_path, "failed");
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(AsrHttpFallback, SuccessAndFailureWriteThePathsAndCode) {
  HttpFixture f;
  f.answer({FakeResponse::json(std::string(kGoodAnswer))});
  StreamStats ok_stats;
  base::CapturedLines lines;
  const auto ok = f.fallback(tone_pcm(), ok_stats, false, true);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->text, "你好");
  EXPECT_EQ(ok_stats.fallback_path, "pcm_http");
  EXPECT_EQ(ok_stats.final_path, "pcm_http");
  EXPECT_TRUE(lines.contains("[asr-stream] ⚠ 流式失败, fallback HTTP POST (3KB PCM, trace_id=trace-f)"));
  const std::string body = f.server.requests().back().body;
  EXPECT_NE(body.find(R"("is_retry":true,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("provider":"proxy_flash_http","retry_source":"auto_fallback","sample_rate":16000,)"
                      R"("trace_id":"trace-f"})"),
            std::string::npos);

  f.answer({FakeResponse::json(R"({"error":"x","code":"ERR_ASR_010"})", 400)});
  StreamStats opus_stats;
  opus_stats.upstream_error_code = "ERR_ASR_001";
  const auto refused = f.fallback(tone_pcm(), opus_stats, false, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "[asr-http] final_path=failed [ERR_ASR_010] class=client http_status=400 sent_codec=opus "
            "opus_attempted=true encode_error=none");
  EXPECT_EQ(opus_stats.fallback_path, "opus_http");
  EXPECT_EQ(opus_stats.final_path, "failed");
  EXPECT_EQ(opus_stats.upstream_error_code, "ERR_ASR_010");

  f.answer({FakeResponse::json(R"({"error":"x"})", 500)});
  StreamStats odd_stats;
  odd_stats.upstream_error_code = "ERR_ASR_001";
  std::vector<std::uint8_t> odd = tone_pcm();
  odd.push_back(1);
  ASSERT_FALSE(f.fallback(odd, odd_stats, false, false).ok());
  EXPECT_EQ(odd_stats.fallback_path, "pcm_http");
  EXPECT_EQ(odd_stats.upstream_error_code, "opus_encode:invalid_pcm");

  StreamStats kept;
  kept.upstream_error_code = "ERR_ASR_001";
  ASSERT_FALSE(f.fallback(tone_pcm(), kept, false, true).ok());
  EXPECT_EQ(kept.upstream_error_code, "ERR_ASR_001");
}

TEST(AsrHttpCodes, ExtractFindsTheFirstOccurrenceOfEachPrefix) {
  struct Case {
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"x ERR_SEC_001 then ERR_ASR_007", "ERR_ASR_007"},
      {"ERR_ASR_0123", "ERR_ASR_012"},
      {"ERR_ASR_x ERR_ASR_005", "unknown"},
      {"ERR_ASR_x ERR_SEC_002", "ERR_SEC_002"},
      {"no code here", "unknown"},
      {"ends ERR_ASR_01", "unknown"},
      {"[asr-http] final_path=failed [ERR_ASR_010] class=client", "ERR_ASR_010"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_asr_error_code(c.text), c.code) << c.text;

  EXPECT_EQ(parse_asr_error_code(std::string(" ERR_ASR_010\t")), "ERR_ASR_010");
  EXPECT_EQ(parse_asr_error_code(std::string("ERR_ASR_01")), std::nullopt);
  EXPECT_EQ(parse_asr_error_code(std::nullopt), std::nullopt);
}

TEST(RewritePrewarm, EachOutcomeLogsItsLine) {
  struct Case {
    std::optional<FakeResponse> response;  // none: a closed port
    std::string fragment;
  };
  FakeResponse cut = FakeResponse::json("{\"ok\":true,\"pad\":\"xxxxxxxx\"}");
  cut.stall = Stall::CloseInBody;
  const std::vector<Case> cases = {
      {FakeResponse::json(R"({"error":"none"})", 404), "[rewrite-prewarm] done trace=trace-p status=404 elapsed_ms="},
      {FakeResponse::json("", 204), "[rewrite-prewarm] done trace=trace-p status=204 elapsed_ms="},
      {std::nullopt, "class=connect"},
      {cut, "class=body"},
  };
  for (const auto& c : cases) {
    HttpFixture f;
    std::string base = closed_base_url();
    if (c.response) {
      f.server.route("POST", std::string(kPrewarmRoute), [r = *c.response](const FakeRequest&) { return r; });
      base = f.base() + "/";
    }
    base::CapturedLines lines;
    await_on(f.runtime, [](std::string b, AsrHttpSettings s) -> asio::awaitable<bool> {
      co_await trigger_rewrite_prewarm(std::move(b), "trace-p", s);
      co_return true;
    }(base, f.settings()));
    EXPECT_TRUE(lines.contains("[rewrite-prewarm] triggered by first partial trace=trace-p"));
    EXPECT_TRUE(lines.contains_fragment(c.fragment)) << c.fragment;
    if (c.response) {
      ASSERT_EQ(f.server.requests().size(), 1u);
      EXPECT_EQ(f.server.requests()[0].target, kPrewarmRoute);
      EXPECT_EQ(f.server.requests()[0].body, "");
      EXPECT_EQ(f.server.requests()[0].header("X-Voice-Token"), std::string(kVoiceToken));
    }
  }
}

TEST(RewritePrewarm, StalledAnswerTimesOutAtThreeSeconds) {
  HttpFixture f;
  FakeResponse stalled = FakeResponse::json("{}");
  stalled.stall = Stall::BeforeHead;
  f.server.route("POST", std::string(kPrewarmRoute), [stalled](const FakeRequest&) { return stalled; });
  base::CapturedLines lines;
  base::FrozenClock clock;
  auto handle = f.runtime.spawn(trigger_rewrite_prewarm(f.base(), "trace-s", f.settings()));
  ASSERT_TRUE(f.server.wait_for_stalls(1));
  clock.advance(2999ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1ms);
  ASSERT_TRUE(handle.join().ok());
  EXPECT_TRUE(lines.contains("[rewrite-prewarm] failed trace=trace-s elapsed_ms=3000 class=timeout"));
}

}  // namespace
}  // namespace voxella::core
