#include "core/recognition/asr_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/storage/credential_store.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/audio/audio_preprocessor.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "core/env_fixture.h"
#include "platform/os/credential_port.h"
#include "support/boxed_task.h"
#include "support/fake_backend.h"
#include "support/https_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
namespace os = platform::os;
using namespace std::chrono_literals;
using model::runtime::RuntimeCommand;
using model::runtime::worker::AsrFinal;
using model::runtime::worker::Failed;
using test_support::FakeBackend;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::Stall;
using test_support::Transport;

constexpr std::string_view kListenRoute = "/v1/listen";
constexpr std::string_view kAsrRoute = "/api/asr";
constexpr std::string_view kMarkerKey = "key-MARKER-5e1b";
constexpr std::string_view kMarkerHotword = "hot-MARKER-77c";
constexpr std::string_view kExpectedQuery =
    "model=nova-2&language=zh&punctuate=true&sample_rate=16000&encoding=linear16&channels=1";

// 200 ms of a loud square wave and 800 ms of silence at `rate`.
std::vector<float> loud_then_silent(std::uint32_t rate) {
  std::vector<float> samples(rate, 0.0f);
  for (std::uint32_t i = 0; i < rate / 5; ++i) samples[i] = (i % 2 == 0) ? 0.5f : -0.5f;
  return samples;
}

// The runtime's tasks hand back a value; a batch task has none.
asio::awaitable<bool> ran(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// A recording's capture channel holding `blocks`, already closed.
base::Receiver<std::vector<float>> recording(std::vector<std::vector<float>> blocks) {
  auto [tx, rx] = base::make_channel<std::vector<float>>(blocks.size() + 1);
  for (auto& b : blocks) (void)tx.try_send(std::move(b));
  return std::move(rx);
}

struct BatchFixture {
  explicit BatchFixture(testing::EnvVars vars = {}, Transport transport = Transport::Https)
      : server(transport), access(testing::env_of({})), http(test_support::client_trusting(server)) {
    vars.emplace(std::string(kByokHostSwitch), "127.0.0.1:" + std::to_string(server.port()));
    env = std::move(vars);
  }

  BatchSettings settings() {
    BatchSettings s;
    s.env = testing::env_of(env);
    s.proxy = AsrHttpSettings{http.get(), &access, &users};
    s.byok_http = http.get();
    return s;
  }

  // Runs one batch task and returns every event it sent, in order; the channel then has no
  // other sender, so the list ends when the task is done.
  std::vector<RuntimeCommand> run(std::optional<std::vector<std::vector<float>>> blocks, std::uint32_t rate,
                                  std::optional<std::string> own_key, std::vector<std::string> hotwords = {}) {
    auto [tx, rx] = model::runtime::make_runtime_channel();
    std::optional<base::Receiver<std::vector<float>>> audio;
    if (blocks) audio = recording(std::move(*blocks));
    BatchTranscriptionRequest request{
        .trace_id = "trace-b1",
        .audio = std::move(audio),
        .capture_rate = rate,
        .hotwords = std::move(hotwords),
        .language = "zh",
        .base_url = server.base_url() + "/api",
        .own_key = std::move(own_key),
        .dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(3),
        .events = std::move(tx),
        .translation_source_language = std::string("en"),
        .translation_target_language = std::nullopt,
    };
    auto task = run_batch_transcription(std::move(request), settings());
    (void)test_support::await_on(runtime, ran(std::move(task)));
    std::vector<RuntimeCommand> events;
    while (auto command = rx.try_recv()) events.push_back(std::move(*command));
    return events;
  }

  FakeBackend server;
  BackendAccess access;
  ProxyUserTokenStore users;
  // Before the client: its network thread may still be releasing a finished call's handler,
  // which holds this runtime's executor, so the client is destroyed (and joined) first.
  base::Runtime runtime{2, 1};
  std::shared_ptr<HttpClient> http;
  testing::EnvVars env;
};

// The one event of a task, which must be an AsrFinal (a copy: the list is often a temporary).
AsrFinal only_final(const std::vector<RuntimeCommand>& events) {
  if (events.size() != 1 || !events[0].get_if<AsrFinal>()) throw std::runtime_error("not exactly one AsrFinal");
  return *events[0].get_if<AsrFinal>();
}
Failed only_failure(const std::vector<RuntimeCommand>& events) {
  if (events.size() != 1 || !events[0].get_if<Failed>()) throw std::runtime_error("not exactly one Failed");
  return *events[0].get_if<Failed>();
}

TEST(AsrBatch, AudioStatsFindTheVoicedSpan) {
  const BatchAudioStats s = compute_audio_stats(loud_then_silent(16000), 16000);
  EXPECT_EQ(s.total_samples, 16000u);
  EXPECT_EQ(s.total_pcm_ms, 1000u);
  EXPECT_DOUBLE_EQ(s.voiced_ratio, 0.2);
  EXPECT_EQ(s.first_voice_ms, 0u);
  EXPECT_EQ(s.last_voice_ms, 200u);
  EXPECT_EQ(s.leading_silence_ms, 0u);
  EXPECT_EQ(s.trailing_silence_ms, 800u);
  EXPECT_FLOAT_EQ(s.peak, 0.5f);
  EXPECT_NEAR(s.rms, std::sqrt(0.25 * 0.2), 1e-9);

  const BatchAudioStats empty = compute_audio_stats({}, 48000);
  EXPECT_EQ(empty.sample_rate, 48000u);
  EXPECT_EQ(empty.total_samples, 0u);
  EXPECT_EQ(empty.total_pcm_ms, 0u);
  EXPECT_EQ(empty.voiced_ratio, 0.0);
  EXPECT_EQ(empty.first_voice_ms, 0u);
  EXPECT_EQ(empty.peak, 0.0f);

  // A rate of 0 counts as 1: every sample is a 1000 ms frame of its own.
  const std::vector<float> three = {0.0f, 0.5f, 0.0f};
  const BatchAudioStats slow = compute_audio_stats(three, 0);
  EXPECT_EQ(slow.sample_rate, 1u);
  EXPECT_EQ(slow.total_pcm_ms, 3000u);
  EXPECT_EQ(slow.first_voice_ms, 20u);
  EXPECT_EQ(slow.last_voice_ms, 40u);
  EXPECT_EQ(slow.trailing_silence_ms, 2960u);

  // Silence only: the first voice lies at the end.
  const BatchAudioStats silent = compute_audio_stats(std::vector<float>(1600, 0.0f), 16000);
  EXPECT_EQ(silent.first_voice_ms, 100u);
  EXPECT_EQ(silent.leading_silence_ms, 100u);
  EXPECT_EQ(silent.trailing_silence_ms, 100u);
}

TEST(AsrBatch, ResamplingSkips16kAndFollowsTheLowPassSwitch) {
  const std::vector<float> input = loud_then_silent(48000);
  const std::vector<float> at16 = loud_then_silent(16000);
  EXPECT_EQ(resample_to_16k(at16, 16000, testing::env_of({{"ASR_RESAMPLE_LOWPASS", "1"}})), at16);
  EXPECT_EQ(resample_to_16k(input, 48000, testing::env_of({})), resample_to_rate(input, 48000, 16000, LowPass::Off));
  const auto filtered = resample_to_16k(input, 48000, testing::env_of({{"ASR_RESAMPLE_LOWPASS", "on"}}));
  EXPECT_EQ(filtered, resample_to_rate(input, 48000, 16000, LowPass::On));
  EXPECT_NE(filtered, resample_to_rate(input, 48000, 16000, LowPass::Off));
}

TEST(AsrBatch, TheMockAnswersOnlyForExactlyOne) {
  struct Case {
    testing::EnvVars env;
    std::optional<std::string> text;  // nothing: the proxy path was taken
  };
  const std::vector<Case> cases = {
      {{{"MOCK_ASR", "1"}}, "这是一段测试语音输入"},
      {{{"MOCK_ASR", "1"}, {"MOCK_ASR_TEXT", "   "}}, "这是一段测试语音输入"},
      {{{"MOCK_ASR", "1"}, {"MOCK_ASR_TEXT", "  hi  "}}, "  hi  "},
      {{{"MOCK_ASR", "1 "}}, std::nullopt},
      {{{"MOCK_ASR", "true"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::CapturedLines lines;
    BatchFixture f(c.env);
    // No audio at all: the mock still answers, the proxy refuses before any request.
    const auto events = f.run(std::nullopt, 16000, std::nullopt);
    if (c.text) {
      const AsrFinal final = only_final(events);
      EXPECT_EQ(final.transcript.text, *c.text);
      EXPECT_EQ(final.transcript.provider, "mock");
      EXPECT_EQ(final.trace_id, "trace-b1");
      EXPECT_EQ(final.translation_source_language, "en");
      EXPECT_TRUE(lines.contains_fragment("asr_provider=mock error_code=none"));
    } else {
      EXPECT_NE(only_failure(events).message.find("class=encode_skipped"), std::string::npos);
      EXPECT_TRUE(f.server.requests().empty());
    }
  }
}

TEST(AsrBatch, TheAudioStatisticsLineCarriesItsDecimals) {
  base::CapturedLines lines;
  BatchFixture f({{"MOCK_ASR", "1"}, {"ASR_INPUT_AGC", "0"}});
  (void)only_final(f.run(std::vector<std::vector<float>>{loud_then_silent(16000)}, 16000, std::nullopt));
  EXPECT_TRUE(lines.contains(
      "[asr] audio_stats trace=trace-b1 total_pcm_ms=1000 sample_rate=16000 total_samples=16000 rms=0.2236 "
      "peak=0.5000 voiced_ratio=0.200 first_voice_ms=0 last_voice_ms=200 leading_silence_ms=0 "
      "trailing_silence_ms=800 dropped_frames=3 audio_kb=31 asr_provider=mock error_code=none"));
  EXPECT_TRUE(lines.contains_fragment("[audio-dsp] agc_enabled=false pre_rms=0.2236"));
  EXPECT_TRUE(lines.contains("[asr] Mock 模式: 消费了 16000 帧，返回文本（len=10cp）"));
  EXPECT_TRUE(lines.contains("[asr] transcription completed: text_len=10"));
}

// The fake's listen route answers `response` and remembers what it got.
void answer_listen(BatchFixture& f, FakeResponse response) {
  f.server.route("POST", std::string(kListenRoute), [response](const FakeRequest&) { return response; });
}

TEST(AsrBatch, TheOwnKeyRequestCarriesTheQueryKeyAndAudio) {
  base::CapturedLines lines;
  BatchFixture f;
  answer_listen(f, FakeResponse::json(R"({"results":{"channels":[{"alternatives":[{"transcript":"你好"}]}]}})"));
  std::vector<std::string> hotwords;
  for (int i = 0; i < 60; ++i) hotwords.push_back(i == 0 ? std::string(kMarkerHotword) : "w " + std::to_string(i));
  const AsrFinal final =
      only_final(f.run(std::vector<std::vector<float>>{loud_then_silent(16000)}, 16000, std::string(kMarkerKey),
                       hotwords));
  EXPECT_EQ(final.transcript, (AsrTranscript{"你好", "deepgram-byok", {}, {}, {}}));

  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& r = requests[0];
  EXPECT_EQ(r.path, kListenRoute);
  std::string query = r.target.substr(r.target.find('?') + 1);
  ASSERT_TRUE(query.starts_with(std::string(kExpectedQuery) + "&")) << query;
  query = query.substr(kExpectedQuery.size() + 1);
  std::string expected = "keyterm=hot-MARKER-77c%3A2";
  for (int i = 1; i < 50; ++i) expected += "&keyterm=w+" + std::to_string(i) + "%3A2";
  EXPECT_EQ(query, expected);
  EXPECT_EQ(r.header("Authorization"), "Token " + std::string(kMarkerKey));
  EXPECT_EQ(r.header("Content-Type"), "audio/raw");
  EXPECT_EQ(r.body.size(), 32000u);

  const std::string port = std::to_string(f.server.port());
  EXPECT_TRUE(lines.contains("[asr-byok] POST https://127.0.0.1:" + port + "/v1/listen (31KB audio)"));
  EXPECT_TRUE(lines.contains("[asr] BYOK 模式: 直连 Deepgram (post-resample to 16k)"));
  EXPECT_TRUE(lines.contains("[asr-byok] result received: text_len=2, provider=deepgram-byok"));
  EXPECT_TRUE(lines.contains_fragment("asr_provider=deepgram-byok error_code=none"));
  EXPECT_FALSE(lines.contains_fragment("MARKER"));
}

TEST(AsrBatch, OwnKeyAnswersBecomeOneEvent) {
  struct Case {
    std::string name;
    FakeResponse response;
    std::optional<std::string> text;  // the transcript, else the failure's message
    std::string message;
  };
  const std::string results_without_channels = R"({"results":{}})";
  const std::string trailing = R"({"results":null} x)";
  const std::string cut = R"({"results":{"channels":[{"alter)";
  const std::vector<Case> cases = {
      {"empty channels", FakeResponse::json(R"({"results":{"channels":[]}})"), "", ""},
      {"no results", FakeResponse::json(R"({"metadata":{}})"), "", ""},
      {"results without channels", FakeResponse::json(results_without_channels), std::nullopt,
       "[asr-byok] invalid response parse_class=Data payload_len=" + std::to_string(results_without_channels.size())},
      {"trailing text", FakeResponse::json(trailing), std::nullopt,
       "[asr-byok] invalid response parse_class=Syntax payload_len=" + std::to_string(trailing.size())},
      {"cut JSON", FakeResponse::json(cut), std::nullopt,
       "[asr-byok] invalid response parse_class=Eof payload_len=" + std::to_string(cut.size())},
      {"403", FakeResponse::json("MARKER-body", 403), std::nullopt,
       "[asr-byok] Deepgram failure status=403 class=auth payload_len=11"},
      {"500", FakeResponse::json("{}", 503), std::nullopt,
       "[asr-byok] Deepgram failure status=503 class=server payload_len=2"},
      {"429", FakeResponse::json("", 429), std::nullopt,
       "[asr-byok] Deepgram failure status=429 class=client payload_len=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturedLines lines;
    BatchFixture f;
    answer_listen(f, c.response);
    // No audio: the request still goes, with an empty body.
    const auto events = f.run(std::nullopt, 16000, std::string(kMarkerKey), {std::string(kMarkerHotword)});
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.server.requests()[0].body, "");
    if (c.text) {
      EXPECT_EQ(only_final(events).transcript.text, *c.text);
    } else {
      const Failed failed = only_failure(events);
      EXPECT_EQ(failed.message, c.message);
      EXPECT_TRUE(lines.contains("[runtime] batch ASR failed: " + c.message));
    }
    EXPECT_FALSE(lines.contains_fragment("MARKER"));
  }
}

TEST(AsrBatch, AStalledListenAnswerFailsAtTheTimeLimit) {
  base::FrozenClock clock;
  base::CapturedLines lines;
  BatchFixture f;
  FakeResponse stalled;
  stalled.stall = Stall::BeforeHead;
  answer_listen(f, stalled);
  auto [tx, rx] = model::runtime::make_runtime_channel();
  BatchTranscriptionRequest request{.trace_id = "trace-s",
                                    .audio = std::nullopt,
                                    .capture_rate = 16000,
                                    .hotwords = {},
                                    .language = "",
                                    .base_url = f.server.base_url(),
                                    .own_key = std::string(kMarkerKey),
                                    .dropped_frames = nullptr,
                                    .events = std::move(tx),
                                    .translation_source_language = std::nullopt,
                                    .translation_target_language = std::nullopt};
  auto handle = f.runtime.spawn(run_batch_transcription(std::move(request), f.settings()));
  ASSERT_TRUE(f.server.wait_for_stalls(1));
  clock.advance(29999ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1ms);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!handle.is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handle.is_finished());
  ASSERT_TRUE(handle.join().ok());
  auto event = rx.try_recv();
  ASSERT_TRUE(event.has_value());
  const Failed* failed = event->get_if<Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("[asr-byok] HTTP 请求失败: ")) << failed->message;
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(lines.contains_fragment("MARKER"));
}

TEST(AsrBatch, TheProxyPathRecognisesTheResampledAudio) {
  {
    base::CapturedLines lines;
    BatchFixture f({}, Transport::Http);
    const Failed failed = only_failure(f.run(std::nullopt, 16000, std::nullopt));
    EXPECT_EQ(failed.code, "ERR_ASR_008");
    EXPECT_NE(failed.message.find("class=encode_skipped"), std::string::npos) << failed.message;
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(lines.contains_fragment("asr_provider=proxy error_code=unknown"));
  }
  {
    BatchFixture f({{"ASR_STREAM_CODEC", "pcm"}}, Transport::Http);
    f.server.route("POST", std::string(kAsrRoute), [](const FakeRequest&) {
      return FakeResponse::json(R"({"error":"quota","code":"ERR_ASR_010"})", 429);
    });
    const Failed failed =
        only_failure(f.run(std::vector<std::vector<float>>{loud_then_silent(48000)}, 48000, std::nullopt));
    EXPECT_EQ(failed.code, "ERR_ASR_010");
    ASSERT_EQ(f.server.requests().size(), 1u);
    const std::string body = f.server.requests()[0].body;
    EXPECT_NE(body.find(R"("format":"pcm_16000_mono")"), std::string::npos);
    EXPECT_EQ(body.find("trace_id"), std::string::npos);
    EXPECT_EQ(body.find("is_retry"), std::string::npos);
    // One second at 48 kHz went up as one second at 16 kHz.
    const std::size_t start = body.find(R"("audio":")") + 9;
    EXPECT_EQ(body.find('"', start) - start, base::base64_encoded_size(32000));
  }
  {
    base::CapturedLines lines;
    BatchFixture f({}, Transport::Http);
    f.server.route("POST", std::string(kAsrRoute),
                   [](const FakeRequest&) { return FakeResponse::json(R"({"text":"好的","provider":"p9"})"); });
    const AsrFinal final =
        only_final(f.run(std::vector<std::vector<float>>{loud_then_silent(16000)}, 16000, std::nullopt));
    EXPECT_EQ(final.transcript.text, "好的");
    EXPECT_NE(f.server.requests().at(0).body.find(R"("format":"ogg_opus")"), std::string::npos);
    EXPECT_TRUE(lines.contains("[asr] result received: text_len=2, provider=p9"));
    EXPECT_TRUE(lines.contains_fragment("asr_provider=p9 error_code=none"));
  }
}

// A credential manager holding named blobs, or failing every read.
class FakeCredentials final : public os::CredentialPort {
 public:
  std::optional<std::uint32_t> read_fault;
  std::map<std::u16string, os::Credential> entries;

  os::OsStatus cred_write(const os::Credential& credential, std::uint32_t) override {
    entries[credential.target_name] = credential;
    return os::os_ok();
  }
  os::OsResult<os::Credential> cred_read(std::u16string_view target, std::uint32_t, std::uint32_t) override {
    if (read_fault) return os::os_error(*read_fault);
    const auto it = entries.find(std::u16string(target));
    if (it == entries.end()) return os::os_error(os::kErrorNotFound);
    return it->second;
  }
  os::OsStatus cred_delete(std::u16string_view, std::uint32_t, std::uint32_t) override { return os::os_ok(); }
};

TEST(AsrBatch, TheOwnKeyIsReadUnderTheStoreLock) {
  FakeCredentials port;
  GuardedCredentialStore credentials;
  EXPECT_EQ(load_byok_key_blocking(credentials), std::nullopt);  // no credential manager at all
  credentials.store = std::make_shared<storage::CredentialStore>(port, "voxella-test");
  EXPECT_EQ(load_byok_key_blocking(credentials), std::nullopt);
  ASSERT_TRUE(credentials.store->write_credential("deepgram_api_key", kMarkerKey).ok());
  EXPECT_EQ(load_byok_key_blocking(credentials), std::string(kMarkerKey));

  base::CapturedLines lines;
  port.read_fault = 5;  // access denied
  EXPECT_EQ(load_byok_key_blocking(credentials), std::nullopt);
  EXPECT_TRUE(lines.contains_fragment("[credential] 读取 deepgram_api_key 失败: "));
  EXPECT_FALSE(lines.contains_fragment("MARKER"));

  // The reader waits while another holder has the lock.
  auto held = credentials.lock->try_lock();
  ASSERT_TRUE(held.has_value());
  port.read_fault.reset();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    (void)load_byok_key_blocking(credentials);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  held.reset();
  reader.join();
  EXPECT_TRUE(done.load());
}

TEST(AsrBatch, FailureTextsAreClassed) {
  EXPECT_EQ(format_byok_failure(401, 5), "[asr-byok] Deepgram failure status=401 class=auth payload_len=5");
  EXPECT_EQ(format_byok_failure(404, 0), "[asr-byok] Deepgram failure status=404 class=client payload_len=0");
  EXPECT_EQ(format_byok_failure(599, 1), "[asr-byok] Deepgram failure status=599 class=server payload_len=1");
  EXPECT_EQ(format_byok_failure(302, 1), "[asr-byok] Deepgram failure status=302 class=upstream payload_len=1");
  EXPECT_EQ(format_invalid_response("asr-byok", 7, base::json::ReadFault{"x", base::json::FaultCategory::Io}),
            "[asr-byok] invalid response parse_class=Io payload_len=7");
}

TEST(AsrBatch, AHostSettingWithMoreThanAHostIsRefused) {
  for (const std::string host : {"evil.example/path", "user@h", "h?q", "h#f", "h x"}) {
    SCOPED_TRACE(host);
    base::CapturedLines lines;
    BatchFixture f;
    f.env[std::string(kByokHostSwitch)] = host;
    const Failed failed = only_failure(f.run(std::nullopt, 16000, std::string(kMarkerKey)));
    EXPECT_TRUE(failed.message.starts_with("[asr-byok] URL 构建失败: ")) << failed.message;
    EXPECT_TRUE(f.server.requests().empty());
  }
}

}  // namespace
}  // namespace voxella::core
