/*
 * Runs transcribe_streaming against a scripted fake server and checks how a recording becomes a
 * transcript, over the WebSocket stream or through the fallback HTTP upload. A test scripts the
 * server's events, pushes samples into Mic, starts the session through SessionFixture and then
 * compares the result, the frames and requests the server saw, and the captured log lines. The
 * statistics line is the main witness of which path was taken and why. Tests about limits create a
 * FrozenClock before the fixture, let the session settle in its wait in real time, and only then
 * advance the clock.
 */
#include "core/recognition/asr_orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/recognition/asr_stream_link.h"
#include "core/recognition/asr_stream_preconnect.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "core/env_fixture.h"
#include "support/audio_test_fixtures.h"
#include "support/boxed_task.h"
#include "support/fake_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::BoxedTask;
using test_support::FakeBackend;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::WsScript;
using test_support::WsStep;

using SessionTask = BoxedTask<base::Result<AsrTranscript>>;

constexpr std::string_view kWsRoute = "/api/asr/stream";
constexpr std::string_view kAsrRoute = "/api/asr";
// The expected log lines and line prefixes below spell this value out as "trace-s1", so both have
// to change together.
constexpr std::string_view kTrace = "trace-s1";
constexpr auto kSettle = 300ms;       // real time for the session to reach a wait it cannot leave
constexpr auto kRealWait = 20s;       // bound for what should happen soon
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlockSamples = 320;  // 20 ms capture blocks
// Counted in blocks: 32768 blocks of 20 ms hold about 655 s. Tests can therefore push a whole
// recording, even the one of 300 s or more, before the session starts to read.
constexpr std::size_t kMicCapacity = 1 << 15;
constexpr std::string_view kReady = R"({"type":"ready","request_id":"req-1"})";
constexpr std::string_view kHttpAnswer = R"({"text":"来自 HTTP","provider":"proxy_flash_http"})";
// What kHttpAnswer turns into; the last three fields stay empty because that JSON does not carry
// them. No stream script sends this text, so a result equal to it came through the HTTP upload.
const AsrTranscript kHttpTranscript{"来自 HTTP", "proxy_flash_http", {}, {}, {}};

// Doubled braces are literal braces to fmt. The text goes in unescaped here and in the two helpers
// below, so it must not contain quotes or backslashes.
std::string final_json(std::string_view text) {
  return fmt::format(R"({{"type":"final","text":"{}","provider":"prov-a"}})", text);
}
std::string partial_json(std::string_view text, bool stable) {
  return fmt::format(R"({{"type":"partial","text":"{}","stable":{}}})", text, stable ? "true" : "false");
}
std::string error_json(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"type":"error","code":"{}","error":"{}"}})", code, message);
}

// The speech fixture at 16 kHz, made once; empty when espeak-ng or sox is missing.
const std::vector<float>& speech() {
  // The static initializer runs once per process, so a failed attempt is remembered too: the
  // vector stays empty and later tests skip without trying again.
  static const std::vector<float> samples = [] {
    std::vector<float> out;
    if (!testing::missing_tool({"espeak-ng", "sox"}).empty()) return out;
    // Lives until the lambda returns, which is after the raw file has been read into memory.
    testing::TempDir dir;
    std::string wav;
    const std::string raw = dir.file("speech.f32");
    if (!testing::make_speech_wav(dir, wav)) return out;
    // The rate and channel count must agree with kRate and the mono samples the tests push, and
    // 32-bit raw floats are what read_f32_raw is given to load.
    if (!testing::sox_convert(wav, raw, "-r 16000 -c 1 -e floating-point -b 32 -t raw")) return out;
    return testing::read_f32_raw(raw);
  }();
  return samples;
}

// Has to be a macro used directly in the test body, because GTEST_SKIP returns from the function
// it stands in. The trailing static_assert takes up the semicolon written after the call.
#define REQUIRE_SPEECH()                                                 \
  if (speech().empty()) GTEST_SKIP() << "espeak-ng or sox is missing"; \
  static_assert(true)

// Integer arithmetic: 300 ms gives 300 * 16000 / 1000 = 4800 samples, or 15 microphone blocks.
std::vector<float> silence(std::size_t ms) { return std::vector<float>(ms * kRate / 1000, 0.0f); }

// What the preprocessor makes of `samples`: the bytes the session buffers.
std::vector<std::uint8_t> preprocessed(std::vector<float> samples, std::uint64_t chunk_ms) {
  // The environment is empty, as it is for the session's own preprocessor in settings(); expected
  // and actual bytes can match only if both run with the same options.
  AudioPreprocessor p(kRate, chunk_ms, nullptr, nullptr, PreprocessorOptions{testing::env_of({}), base::Clock::now});
  // Pushed as one block, while the session receives 320 samples at a time. Comparing the two
  // relies on the output not depending on how the input was cut.
  p.push_block(samples);
  // Comes before the drain so that the audio left over after the last whole chunk is part of the
  // result as well.
  p.finish();
  std::vector<std::uint8_t> out;
  while (auto chunk = p.take_ready()) out.insert(out.end(), chunk->pcm.begin(), chunk->pcm.end());
  return out;
}

// The microphone of one recording: the test pushes blocks and ends the recording by closing.
class Mic {
 public:
  Mic() {
    auto [tx, rx] = base::make_channel<std::vector<float>>(kMicCapacity);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Works once per Mic, since a second call would read an empty optional. A fixture can therefore
  // start one session, and tests that loop over cases build a fresh fixture per case. After the
  // call the Mic keeps no receiver of its own, which lets reader_gone() see the session let go of
  // the channel.
  base::Receiver<std::vector<float>> take_receiver() {
    base::Receiver<std::vector<float>> rx = std::move(*rx_);
    rx_.reset();
    return rx;
  }
  // Cuts the samples into capture blocks, the last one possibly shorter: 700 samples go out as
  // 320, 320 and 60. A refused block throws, because a test that lost audio here would later
  // compare against bytes the session was not given.
  void push(const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
      const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + kBlockSamples));
      if (!tx_->try_send(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at), end)).sent()) {
        throw std::runtime_error("the microphone channel refused a block");
      }
    }
  }
  // As push, but a refused block only makes it false.
  bool offer(const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
      const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + kBlockSamples));
      // Blocks accepted before the refusal remain in the channel; nothing is taken back.
      if (!tx_->try_send(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at), end)).sent()) return false;
    }
    return true;
  }
  // Destroying the sender is what tells the reader that the recording is over. push(), offer() and
  // reader_gone() use the sender and must not be called after this.
  void close() { tx_.reset(); }
  // Whether the preprocessor has stopped reading (an empty block is ignored by a live one).
  bool reader_gone() { return tx_->try_send({}).status() == base::TrySendStatus::Closed; }

 private:
  std::optional<base::Sender<std::vector<float>>> tx_;
  std::optional<base::Receiver<std::vector<float>>> rx_;
};

// One "key=value" of a statistics line, or "(absent)".
std::string stat(const std::string& line, std::string_view key) {
  // The leading space makes the key match as a whole word, so "text_len" does not find
  // "final_text_len". A key at the very start of the line is not found either.
  const std::string marker = " " + std::string(key) + "=";
  const std::size_t at = line.find(marker);
  if (at == std::string::npos) return "(absent)";
  const std::size_t from = at + marker.size();
  // For the last pair of the line find() returns npos, and the huge count that results makes
  // substr take everything up to the end.
  return line.substr(from, line.find(' ', from) - from);
}

// Polls on the real steady clock, so it keeps working while a FrozenClock stands still. The
// condition is tested before the limit, so one that holds already succeeds at once, and a false
// return means that the limit passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kRealWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Everything one session needs, wired to a fake server. A test registers its WebSocket script,
// feeds mic, calls start() and reads the outcome from the server, the captured lines, the slot and
// the traces. The session gets pointers to members, so the fixture must outlive the task's work.
struct SessionFixture {
  SessionFixture() : access(testing::env_of({{"VOICE_PROXY_TOKEN", "voice-token-s"}})) {
    auto created = HttpClient::create();
    if (!created) throw std::runtime_error(created.error());
    http = *created;
    // The upload route answers in every fixture, so a test that expects no upload has to check
    // asr_requests() and cannot rely on the request failing.
    server.route("POST", std::string(kAsrRoute), [](const FakeRequest&) { return FakeResponse::json(std::string(kHttpAnswer)); });
  }

  // Ends in "/api" because the session adds the rest of the path itself; together they must give
  // kAsrRoute and kWsRoute.
  std::string base() const { return server.base_url() + "/api"; }
  StreamClientSettings client_settings() { return StreamClientSettings{&access, &users, {}}; }

  StreamingSessionSettings settings(testing::EnvVars env = {}) {
    StreamingSessionSettings s;
    s.runtime = &runtime;
    // A test that wants a scripted connection has to set connector before start(), because the
    // choice is made here.
    s.connector = connector ? connector : websocket_stream_connector(client_settings());
    s.http = AsrHttpSettings{http.get(), &access, &users};
    // The session calls this from its own side while the test body may read traces, so both hold
    // the mutex.
    s.write_trace = [this](const model::AudioPipelineTrace& trace) {
      std::lock_guard lock(mutex);
      traces.push_back(trace);
    };
    // The test's variables reach the session here, but the preprocessor on the next line gets an
    // empty environment, so its output stays comparable with preprocessed().
    s.env = testing::env_of(std::move(env));
    s.preprocessor = PreprocessorOptions{testing::env_of({}), base::Clock::now};
    return s;
  }

  // Takes the receiver out of mic, so it can be called once per fixture.
  StreamingRecognition recognition(StreamOptions options) {
    StreamingRecognition r(mic.take_receiver());
    r.hotwords = {"Voxella"};
    r.options = std::move(options);
    r.base_url = base();
    r.trace_id = std::string(kTrace);
    r.partial_slot = slot;
    // An arbitrary count other than zero, so that dropped_frames=3 in the statistics line shows
    // that the value was carried through and is not a default.
    r.dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(3);
    r.metrics = metrics;
    r.capture_rate = kRate;
    return r;
  }

  static StreamOptions zh() {
    StreamOptions o;
    o.language = "zh";
    return o;
  }

  // Audio may be pushed before or after this call, since the channel buffers it. The session runs
  // on the fixture's runtime, and the returned task is how a test waits for it or aborts it.
  SessionTask start(StreamOptions options = zh(), testing::EnvVars env = {},
                    std::unique_ptr<StreamPreconnect> preconnect = nullptr) {
    StreamingRecognition r = recognition(std::move(options));
    r.preconnect = std::move(preconnect);
    return test_support::spawn_boxed(runtime, transcribe_streaming(std::move(r), settings(std::move(env))));
  }

  // Opens a connection ahead of the session, with the same base URL, trace and hotwords as
  // recognition(). Its env is separate from the one given to start(), so a variable meant for both
  // has to be passed to both.
  std::unique_ptr<StreamPreconnect> preconnect(StreamOptions options, testing::EnvVars env = {}) {
    return std::make_unique<StreamPreconnect>(
        start_stream_preconnect(runtime, base(), kTrace, {"Voxella"}, std::move(options),
                                PreconnectSettings{testing::env_of(std::move(env)), client_settings()}));
  }

  std::vector<FakeRequest> asr_requests() const {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == kAsrRoute) out.push_back(r);
    }
    return out;
  }
  // Counts connection attempts as the server saw them; an attempt that the script refuses with 503
  // counts too.
  std::size_t upgrades() const {
    std::size_t n = 0;
    for (auto& r : server.requests()) n += r.path == kWsRoute ? 1 : 0;
    return n;
  }

  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines.lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // The one statistics line; a failure names how many there were.
  std::string stats_line() const {
    const auto found = lines_starting("[asr-stream] stats trace=");
    // The replacement text contains no "key=" pair, so stat() answers "(absent)" for it and the
    // comparison in the test fails with the count on show.
    if (found.size() != 1) return fmt::format("({} stats lines)", found.size());
    return found.front();
  }

  // Compared with a string, an empty slot is simply unequal, so callers can poll this without
  // first checking that a value is there.
  std::optional<std::string> slot_text() { return test_support::await_on(runtime, slot->read()); }

  // Once the first connection attempt has an outcome, advances the frozen clock in small steps
  // until the session has decided (its HTTP upload then runs on a still clock, inside its limit).
  base::Result<AsrTranscript> drive(SessionTask& task, base::FrozenClock& clock) {
    // Three signs that the outcome is settled: the task ended, the fallback upload began, or the
    // statistics were written. Moving the clock after the second could run the upload into its own
    // time limit.
    const auto decided = [&] {
      return task.is_finished() || lines.contains_fragment("[asr-stream] ⚠ 流式失败, fallback HTTP POST") ||
             lines.contains_fragment("[asr-stream] stats trace=");
    };
    (void)wait_until([&] {
      // A failed first attempt counts as an outcome as well, because the wait before the reconnect
      // needs the clock to move. If neither line appears in time, the loop below still runs.
      return decided() || lines.contains_fragment("[asr-stream] connect ok") ||
             lines.contains_fragment("[asr-stream] connect failed");
    });
    // Bounds the loop in real time. A limit of 15 s takes 15000 / 20 = 750 steps of at least 3 ms,
    // so a little over two real seconds at best, well inside 20 s.
    const auto until = std::chrono::steady_clock::now() + kRealWait;
    while (!decided() && std::chrono::steady_clock::now() < until) {
      clock.advance(20ms);
      std::this_thread::sleep_for(3ms);
    }
    return test_support::finish_boxed(task);
  }

  // The first member, so lines are captured while the other members are built and until they have
  // been destroyed.
  base::CapturedLines lines;
  FakeBackend server;
  BackendAccess access;
  ProxyUserTokenStore users;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<StreamConnector> connector;  // nothing: the WebSocket client
  Mic mic;
  std::shared_ptr<StablePartialSlot> slot = std::make_shared<StablePartialSlot>();
  // Takes its start time while the fixture is being built, which is one reason why tests declare a
  // FrozenClock before the fixture.
  std::shared_ptr<AudioPipelineMetrics> metrics = std::make_shared<AudioPipelineMetrics>(base::Clock::now());
  std::mutex mutex;
  std::vector<model::AudioPipelineTrace> traces;
  // Declared last and so destroyed first: session work must not outlive the server, slot, mutex
  // and traces it refers to.
  base::Runtime runtime{2, 1};
};

// Audio travels in binary frames and the JSON messages in text frames, so this leaves the streamed
// audio in the order the server recorded it.
std::vector<test_support::FakeWsFrame> binary_frames(const FakeBackend& server) {
  std::vector<test_support::FakeWsFrame> out;
  for (auto& f : server.ws_frames()) {
    if (!f.text) out.push_back(f);
  }
  return out;
}

TEST(StreamingSession, UnrecoverableCodesMatchExactly) {
  for (std::string_view code :
       {"ERR_SEC_001", "ERR_ASR_002", "ERR_ASR_005", "ERR_ASR_006", "ERR_ASR_007", "ERR_ASR_010", "ERR_ASR_011"}) {
    EXPECT_TRUE(is_unrecoverable_asr_code(code)) << code;
  }
  // Near misses: surrounding spaces, lower case, unlisted codes and the empty string do not match,
  // because the comparison neither trims nor folds case.
  for (std::string_view code : {" ERR_ASR_010", "ERR_ASR_010 ", "err_asr_010", "ERR_ASR_003", "ERR_ASR_009", ""}) {
    EXPECT_FALSE(is_unrecoverable_asr_code(code)) << code;
  }
}

// The path without any failure: a preconnected stream carries Ogg Opus audio, the final text
// becomes the result, and no upload is made.
TEST(StreamingSession, OpusHappyPathThroughThePreconnect) {
  REQUIRE_SPEECH();
  SessionFixture f;
  f.server.ws_route(std::string(kWsRoute),
                    {{WsStep::text(std::string(kReady)), WsStep::wait_finish(),
                      WsStep::text(R"({"type":"final","text":" 你好，世界 ","provider":"prov-a","duration_ms":2100,)"
                                   R"("finish_to_final_ms":85,"x_tt_logid":"log-9"})")}});
  f.mic.push(speech());
  f.mic.close();
  SessionTask task = f.start(SessionFixture::zh(), {}, f.preconnect(SessionFixture::zh()));
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_TRUE(result.ok()) << result.error();
  // The spaces around the text are expected back, so the session hands on the server's text
  // untrimmed.
  EXPECT_EQ(*result, (AsrTranscript{" 你好，世界 ", "prov-a", 2100, 85, "log-9"}));

  const auto frames = f.server.ws_frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames.front().text);
  EXPECT_NE(frames.front().data.find(R"("format":"ogg_opus")"), std::string::npos) << frames.front().data;
  for (const auto& frame : binary_frames(f.server)) EXPECT_TRUE(frame.data.starts_with("OggS"));
  EXPECT_FALSE(binary_frames(f.server).empty());
  // The finish carries the last pages, whose Base64 starts with that of "OggS".
  EXPECT_TRUE(frames.back().text);
  // Four Base64 characters encode exactly three bytes, here "Ogg". Later characters also depend on
  // the bytes that follow in the page, hence the cut to 4.
  EXPECT_TRUE(frames.back().data.starts_with(R"({"last_chunk":")" + base::base64_encode("OggS").substr(0, 4)))
      << frames.back().data.substr(0, 40);
  EXPECT_TRUE(frames.back().data.ends_with(R"(","type":"finish"})"));
  EXPECT_TRUE(f.asr_requests().empty());

  const std::string stats = f.stats_line();
  EXPECT_EQ(stat(stats, "final_path"), "streaming") << stats;
  EXPECT_EQ(stat(stats, "primary_path"), "opus_streaming");
  EXPECT_EQ(stat(stats, "fallback_path"), "none");
  EXPECT_EQ(stat(stats, "fallback_reason"), "none");
  EXPECT_EQ(stat(stats, "fallback_to_batch"), "false");
  // Counts characters, not bytes: two spaces, four Chinese characters and one full-width comma
  // make 7, where UTF-8 would need 17 bytes.
  EXPECT_EQ(stat(stats, "final_text_len"), "7");
  EXPECT_EQ(stat(stats, "dropped_frames"), "3");
  EXPECT_EQ(stat(stats, "preprocessor_source_sr"), "16000");
  EXPECT_NE(stat(stats, "chunk_count"), "0");
  const auto pipeline = f.lines_starting("[audio-pipeline] trace=trace-s1 ");
  ASSERT_EQ(pipeline.size(), 1u);
  const std::string send_ms = stat(pipeline.front(), "capture_to_ws_send_ms");
  // Checked with ASSERT because std::stoull throws on text that does not start with a number.
  ASSERT_NE(send_ms, "none") << pipeline.front();
  EXPECT_GE(std::stoull(send_ms), 1u);
  std::lock_guard lock(f.mutex);
  ASSERT_EQ(f.traces.size(), 1u);
  EXPECT_GE(f.traces.front().capture_to_ws_send_ms, 1u);
  EXPECT_TRUE(f.lines.contains("[asr-stream] audio codec=ogg_opus page_ms=100"));
  EXPECT_TRUE(f.lines.contains("[asr-stream] ready, request_id=req-1"));
  EXPECT_TRUE(f.lines.contains(
      "[asr-stream] final received: text_len=7, provider=prov-a, duration=2100ms, f2f=85ms"));
  EXPECT_TRUE(f.lines.contains("[asr-stream] 启动流式转录: ws=" + stream_ws_url(f.base()) + ", trace_id=trace-s1"));
}

TEST(StreamingSession, PcmCodecWithoutPreconnectSendsWholeChunks) {
  REQUIRE_SPEECH();
  SessionFixture f;
  f.server.ws_route(std::string(kWsRoute),
                    {{WsStep::text(std::string(kReady)), WsStep::wait_finish(), WsStep::text(final_json("好"))}});
  f.mic.push(speech());
  f.mic.close();
  SessionTask task = f.start(SessionFixture::zh(), {{"ASR_STREAM_CODEC", "pcm"}});
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(f.lines.contains("[asr-stream] audio codec=pcm_s16le page_ms=0"));
  const auto frames = f.server.ws_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.front().data.find(R"("format":"pcm_s16le")"), std::string::npos);
  const auto audio = binary_frames(f.server);
  ASSERT_FALSE(audio.empty());
  std::string streamed;
  for (const auto& frame : audio) {
    // One chunk is 100 ms: 1600 samples at 16 kHz, two bytes apiece, make 3200 bytes. A shorter
    // remainder must not be sent as a binary frame.
    EXPECT_EQ(frame.data.size(), 3200u);
    streamed += frame.data;
  }
  const std::vector<std::uint8_t> all = preprocessed(speech(), 100);
  const std::string expected(all.begin(), all.end());
  // Strictly greater, so that there is a tail for the finish message to carry; with an exact
  // multiple of 100 ms that check would have nothing to compare.
  ASSERT_GT(expected.size(), streamed.size());
  EXPECT_EQ(expected.substr(0, streamed.size()), streamed);
  // The tail travels in the finish message.
  EXPECT_EQ(frames.back().data,
            R"({"last_chunk":")" + base::base64_encode(expected.substr(streamed.size())) + R"(","type":"finish"})");
  EXPECT_EQ(stat(f.stats_line(), "primary_path"), "pcm_streaming");
  // The tail in the finish message does not count as a chunk, so both chunk_count and
  // total_audio_ms follow from the binary frames alone.
  EXPECT_EQ(stat(f.stats_line(), "chunk_count"), std::to_string(audio.size()));
  EXPECT_EQ(stat(f.stats_line(), "total_audio_ms"), std::to_string(audio.size() * 100));
}

TEST(StreamingSession, OneReconnectOneHundredFiftyMillisecondsAfterARefusal) {
  REQUIRE_SPEECH();
  base::FrozenClock clock;
  SessionFixture f;
  // The first connection attempt takes the first script and the second attempt the next one.
  f.server.ws_route(std::string(kWsRoute), {{WsStep::refuse(503)},
                                            {WsStep::text(std::string(kReady)), WsStep::wait_finish(),
                                             WsStep::text(final_json("重连后"))}});
  f.mic.push(speech());
  f.mic.close();
  SessionTask task = f.start();
  ASSERT_TRUE(wait_until([&] { return !f.lines_starting("[asr-stream] connect failed (error_len=").empty(); }));
  EXPECT_TRUE(f.lines_starting("[asr-stream] connect failed (error_len=")
                  .front()
                  .ends_with("); reconnect once before batch trace=trace-s1"));
  // The log line may appear before the session has armed its 150 ms wait. Advancing too early
  // would leave the wait to count from the later time.
  std::this_thread::sleep_for(kSettle);
  // One millisecond short of the delay: there must still be a single attempt. The further 1 ms
  // below completes the 150 ms and releases the second.
  clock.advance(149ms);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(f.upgrades(), 1u);
  clock.advance(1ms);
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->text, "重连后");
  EXPECT_EQ(f.upgrades(), 2u);
  EXPECT_TRUE(f.lines.contains("[asr-stream] reconnect ok trace=trace-s1"));
  EXPECT_EQ(stat(f.stats_line(), "final_path"), "streaming");
}

TEST(StreamingSession, BothConnectsRefusedUploadsTheWholeRecordingOnce) {
  REQUIRE_SPEECH();
  base::FrozenClock clock;
  SessionFixture f;
  // This one script serves both connection attempts.
  f.server.ws_route(std::string(kWsRoute), {{WsStep::refuse(503)}});
  f.mic.push(speech());
  SessionTask task = f.start(SessionFixture::zh(), {{"ASR_STREAM_CODEC", "pcm"}});
  ASSERT_TRUE(wait_until([&] { return f.upgrades() == 1; }));
  std::this_thread::sleep_for(kSettle);
  clock.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return f.lines.contains_fragment("[asr-stream] WS connect failed: error_len="); }));
  // The session waits for the end of the recording before it uploads.
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(f.asr_requests().empty());
  EXPECT_FALSE(task.is_finished());
  // Pushed after the stream has already failed; finding it in the upload proves that the session
  // goes on collecting audio.
  f.mic.push(silence(300));
  f.mic.close();
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, kHttpTranscript);
  EXPECT_TRUE(f.server.ws_frames().empty());
  const auto uploads = f.asr_requests();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<float> all = speech();
  const std::vector<float> tail = silence(300);
  all.insert(all.end(), tail.begin(), tail.end());
  // Speech and silence go through one preprocessor run, as in the session. Processing them
  // separately would finish the first part early and could give other bytes.
  const std::vector<std::uint8_t> pcm = preprocessed(all, 100);
  const std::string expected = base::base64_encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()));
  // The closing quote pins the end of the field, so the upload must hold exactly these bytes and
  // not merely start with them.
  EXPECT_NE(uploads.front().body.find(R"("audio":")" + expected + "\""), std::string::npos);
  EXPECT_NE(uploads.front().body.find(R"("format":"pcm_16000_mono")"), std::string::npos);
  const std::string stats = f.stats_line();
  EXPECT_EQ(stat(stats, "fallback_reason"), "connect_fail") << stats;
  EXPECT_EQ(stat(stats, "fallback_to_batch"), "true");
  EXPECT_EQ(stat(stats, "final_path"), "pcm_http");
  EXPECT_EQ(stat(stats, "chunk_count"), "0");
}

TEST(StreamingSession, FirstEventsDecideBeforeAnyAudioIsStreamed) {
  REQUIRE_SPEECH();
  struct Case {
    std::string first;
    std::string reason;
    std::string line;  // a line that must have been written
    std::size_t uploads;
  };
  // The last two cases show that the fallback is decided on the exact code. " ERR_ASR_010" with
  // its leading space is not unrecoverable, although the log prints it trimmed, and a code that is
  // not known is logged as "unregistered" and not in the server's words. message_len=5 is the
  // length of "quota".
  const std::vector<Case> cases = {
      {partial_json("早", true), "ready_unexpected_event", "[asr-stream] unexpected first event: partial, fallback", 1},
      {final_json("早"), "ready_unexpected_event", "[asr-stream] unexpected first event: final, fallback", 1},
      {error_json(" ERR_ASR_010", "quota"), "ready_error", "[asr-stream] start error [ERR_ASR_010]: message_len=5, fallback", 1},
      {error_json("E_BAD", "quota"), "ready_error", "[asr-stream] start error [unregistered]: message_len=5, fallback", 1},
  };
  for (const auto& c : cases) {
    SessionFixture f;
    f.server.ws_route(std::string(kWsRoute), {{WsStep::text(c.first), WsStep::wait_finish()}});
    f.mic.push(speech());
    f.mic.close();
    SessionTask task = f.start();
    base::Result<AsrTranscript> result = test_support::finish_boxed(task);
    ASSERT_TRUE(result.ok()) << c.first << ": " << result.error();
    EXPECT_EQ(*result, kHttpTranscript) << c.first;
    EXPECT_EQ(stat(f.stats_line(), "fallback_reason"), c.reason) << c.first;
    EXPECT_TRUE(f.lines.contains(c.line)) << c.line;
    EXPECT_EQ(f.asr_requests().size(), c.uploads) << c.first;
    // Audio must wait for the ready event, so a server that answers with something else first has
    // received no binary frame.
    EXPECT_TRUE(binary_frames(f.server).empty()) << c.first;
  }
}

TEST(StreamingSession, UnrecoverableFirstErrorReturnsWhileTheUserStillSpeaks) {
  REQUIRE_SPEECH();
  SessionFixture f;
  f.server.ws_route(std::string(kWsRoute), {{WsStep::text(error_json("ERR_ASR_010", "配额已用完"))}});
  f.mic.push(speech());  // the recording goes on: the microphone stays open
  SessionTask task = f.start();
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_FALSE(result.ok());
  // The message length is in bytes: five Chinese characters of three UTF-8 bytes make 15. The
  // message itself stays out of the error text.
  EXPECT_EQ(result.error(), "[asr-stream] unrecoverable error [ERR_ASR_010] message_len=15");
  EXPECT_TRUE(f.asr_requests().empty());
  const std::string stats = f.stats_line();
  EXPECT_EQ(stat(stats, "fallback_reason"), "ready_hard_error") << stats;
  EXPECT_EQ(stat(stats, "final_path"), "failed");
  EXPECT_EQ(stat(stats, "fallback_to_batch"), "false");
  EXPECT_EQ(stat(stats, "upstream_error_code"), "ERR_ASR_010");
  // The preprocessor stops at its next chunk and lets go of the microphone.
  EXPECT_TRUE(wait_until([&] {
    (void)f.mic.offer(silence(20));
    return f.mic.reader_gone();
  }));
}

TEST(StreamingSession, ProviderScopedReadyTimeoutReconnectsOnceThenRefusesHttp) {
  REQUIRE_SPEECH();
  base::FrozenClock clock;
  SessionFixture f;
  f.server.ws_route(std::string(kWsRoute), {{WsStep::wait_finish()}});  // accepts, never ready
  f.mic.push(speech());
  f.mic.close();
  // Translation options tie the session to one provider. That changes two things checked below: a
  // ready timeout earns one reconnect, and failure ends in an error instead of an HTTP upload.
  SessionTask task = f.start(translation_stream_options("ja"));
  // The first frame is the client's start message; after it the session waits for ready, and the
  // settle gives it time to arm that limit.
  ASSERT_TRUE(f.server.wait_for_ws_frames(1));
  std::this_thread::sleep_for(kSettle);
  // Together with the 1 ms further down this reaches the ready limit of 6000 ms exactly, so the
  // test pins the limit from both sides.
  clock.advance(5999ms);
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(f.lines.contains_fragment("provider-scoped ready failed"));
  clock.advance(1ms);
  ASSERT_TRUE(wait_until([&] {
    return f.lines.contains("[asr-stream] provider-scoped ready failed; reconnect same provider once trace=trace-s1");
  }));
  std::this_thread::sleep_for(kSettle);
  clock.advance(150ms);
  ASSERT_TRUE(f.server.wait_for_ws_frames(2));
  EXPECT_EQ(f.upgrades(), 2u);
  std::this_thread::sleep_for(kSettle);
  // The first connection was dropped: its client sent cancel.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& frame : f.server.ws_frames()) {
      if (frame.connection == 1 && frame.data == R"({"type":"cancel"})") return true;
    }
    return false;
  }));
  clock.advance(5999ms);  // a fresh 6000 ms for the second connection
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kProviderScopedFallbackText);
  EXPECT_TRUE(f.lines.contains("[asr-stream] ready timeout (6000ms), fallback"));
  EXPECT_TRUE(f.asr_requests().empty());
  EXPECT_EQ(f.upgrades(), 2u);
  EXPECT_EQ(stat(f.stats_line(), "fallback_reason"), "ready_timeout");
  // No codec variable is set, and zh() streams Opus under the same environment, so PCM follows
  // from the translation options here.
  EXPECT_EQ(stat(f.stats_line(), "primary_path"), "pcm_streaming");
}

// The server's answer is the same in both rounds, a final of two spaces. What differs is the
// audio: the session's local voice check decides between an error and an upload.
TEST(StreamingSession, EmptyFinalIsAnErrorOverSilenceAndAnUploadOverSpeech) {
  REQUIRE_SPEECH();
  for (const bool voiced : {false, true}) {
    SessionFixture f;
    f.server.ws_route(std::string(kWsRoute),
                      {{WsStep::text(std::string(kReady)), WsStep::wait_finish(), WsStep::text(final_json("  "))}});
    const std::vector<float> audio = voiced ? speech() : silence(1500);
    f.mic.push(audio);
    f.mic.close();
    SessionTask task = f.start();
    base::Result<AsrTranscript> result = test_support::finish_boxed(task);
    const std::string stats = f.stats_line();
    if (voiced) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, kHttpTranscript);
      EXPECT_EQ(stat(stats, "fallback_reason"), "streaming_empty_text") << stats;
      // The name follows the codec the stream used, even though the transcript came over HTTP.
      EXPECT_EQ(stat(stats, "final_path"), "opus_http");
      EXPECT_TRUE(f.lines.contains("[asr-stream] final empty text → fallback streaming_empty_text"));
      EXPECT_EQ(f.asr_requests().size(), 1u);
    } else {
      ASSERT_FALSE(result.ok());
      // Computed from the real buffer, since preprocessing adds a lead pad: 1500 ms alone would be
      // 48000 bytes, which integer division turns into 46.
      const std::size_t kb = preprocessed(audio, 100).size() / 1024;
      EXPECT_EQ(result.error(),
                fmt::format("[asr-stream] silent empty final [ERR_ASR_002] buffer_kb={} skip batch retry", kb));
      EXPECT_EQ(stat(stats, "fallback_reason"), "streaming_empty_text_silent") << stats;
      EXPECT_EQ(stat(stats, "final_path"), "failed");
      EXPECT_EQ(stat(stats, "fallback_to_batch"), "false");
      EXPECT_TRUE(f.lines.contains(
          "[asr-stream] final empty text + local voice precheck silent → skip batch retry [ERR_ASR_002]"));
      EXPECT_TRUE(f.asr_requests().empty());
    }
    // The two spaces are counted as they arrived, although the text is treated as empty.
    EXPECT_EQ(stat(stats, "final_text_len"), "2");
  }
}

TEST(StreamingSession, PartialsEveryTwoSecondsCannotHoldTheFinalWaitBeyondItsCap) {
  REQUIRE_SPEECH();
  base::FrozenClock clock;
  SessionFixture f;
  constexpr int kPartials = 7;  // at 2, 4, ... 14 s after the finish
  WsScript script = {WsStep::text(std::string(kReady)), WsStep::wait_finish()};
  for (int i = 1; i <= kPartials; ++i) {
    script.push_back(WsStep::wait_clock(2000ms));
    script.push_back(WsStep::text(partial_json(fmt::format("p{}", i), true)));
  }
  // Due at 16 s after the finish, so the script is still waiting here when the cap of 15 s ends
  // the session.
  script.push_back(WsStep::wait_clock(2000ms));
  f.server.ws_route(std::string(kWsRoute), {script});
  f.mic.push(speech());
  f.mic.close();
  SessionTask task = f.start();
  // The cap runs from the finish message, so the clock must not move before the server has that
  // message.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& frame : f.server.ws_frames()) {
      if (frame.data.find(R"("type":"finish")") != std::string::npos) return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(kSettle);
  for (int i = 1; i <= kPartials; ++i) {
    clock.advance(2000ms);
    // Waits until this partial has reached the slot before the clock moves on; the short sleep
    // after it gives the server time to begin its next clock wait.
    ASSERT_TRUE(wait_until([&] { return f.slot_text() == fmt::format("p{}", i); })) << i;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(task.is_finished());  // 14 s after the finish, 0 s after the last partial
  // 14 s have passed already, so 999 ms stops just short of the 15 s cap and the 1 ms below
  // reaches it.
  clock.advance(999ms);
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, kHttpTranscript);
  EXPECT_TRUE(f.lines.contains("[asr-stream] final timeout (15000ms), fallback"));
  EXPECT_EQ(stat(f.stats_line(), "fallback_reason"), "final_timeout");
  EXPECT_EQ(stat(f.stats_line(), "partial_count"), std::to_string(kPartials));
  EXPECT_EQ(f.asr_requests().size(), 1u);
}

TEST(StreamingSession, AFinalWhileAudioFlowsWaitsAndTheClosedStreamIsASendFailure) {
  REQUIRE_SPEECH();
  SessionFixture f;
  // The three frames are the start message and two audio chunks, so the final arrives while the
  // recording is still open.
  f.server.ws_route(std::string(kWsRoute),
                    {{WsStep::text(std::string(kReady)), WsStep::wait_frames(3), WsStep::text(final_json("太早"))}});
  f.mic.push(silence(600));  // the lead pad and these make more than two chunks
  SessionTask task = f.start(SessionFixture::zh(), {{"ASR_STREAM_CODEC", "pcm"}});
  ASSERT_TRUE(f.server.wait_for_ws_closed(1));  // the final ended the client's task
  // Held back until the stream is closed, so that there is audio left whose sending must fail. The
  // early final is not used as the result; the upload's answer is.
  f.mic.push(speech());
  f.mic.close();
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, kHttpTranscript);
  EXPECT_TRUE(f.lines.contains("[asr-stream] ⚠ 推流断开, 继续累积 fallback buffer"));
  EXPECT_EQ(stat(f.stats_line(), "fallback_reason"), "send_fail");
  // The whole recording went up, the part streamed before the failure included.
  std::vector<float> all = silence(600);
  all.insert(all.end(), speech().begin(), speech().end());
  const std::vector<std::uint8_t> pcm = preprocessed(all, 100);
  const auto uploads = f.asr_requests();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads.front().body.find(base::base64_encode(
                std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()))),
            std::string::npos);
}

TEST(StreamingSession, ASecondReadyIsIgnoredAndOnlyStableVisiblePartialsFillTheSlot) {
  REQUIRE_SPEECH();
  SessionFixture f;
  f.server.ws_route(std::string(kWsRoute),
                    {{WsStep::text(std::string(kReady)), WsStep::text(std::string(kReady)),
                      WsStep::text(partial_json("早上好", true)), WsStep::text(partial_json("   ", true)),
                      WsStep::text(partial_json("不稳定", false)), WsStep::wait_finish(),
                      WsStep::text(final_json("早上好。"))}});
  f.mic.push(speech());
  f.mic.close();
  SessionTask task = f.start();
  base::Result<AsrTranscript> result = test_support::finish_boxed(task);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->text, "早上好。");
  EXPECT_EQ(f.slot_text(), "早上好");
  EXPECT_EQ(stat(f.stats_line(), "partial_count"), "3");
  EXPECT_NE(stat(f.stats_line(), "first_partial_ms"), "none");
}

TEST(StreamingSession, AServerThatStopsReadingIsASendFailureAtTheWriteLimit) {
  REQUIRE_SPEECH();
  base::FrozenClock clock;
  SessionFixture f;
  f.server.ws_route(std::string(kWsRoute), {{WsStep::text(std::string(kReady)), WsStep::stop_reading()}});
  // Far more than the loopback socket buffers hold once the server stops reading.
  std::vector<float> long_recording;
  while (long_recording.size() < 300 * kRate) long_recording.insert(long_recording.end(), speech().begin(), speech().end());
  f.mic.push(long_recording);
  f.mic.close();
  SessionTask task = f.start(SessionFixture::zh(), {{"ASR_STREAM_CODEC", "pcm"}});
  // Until the write limit passes, the session is stuck in a send it cannot finish.
  ASSERT_TRUE(f.server.wait_for_ws_scripts_done(1));
  std::this_thread::sleep_for(5 * kSettle);
  EXPECT_FALSE(task.is_finished());
  // A sanitizer build on a loaded machine may still be preparing the send after the settle; a
  // limit armed after an advance waits for the next one, so the clock steps until the send gives up.
  // Once the stream has given up, the HTTP upload runs on a still clock, inside its limit.
  const auto gave_up = [&] {
    return task.is_finished() || f.lines.contains_fragment("[asr-stream] ⚠ 流式失败, fallback HTTP POST");
  };
  // At most 20 steps of 5 s on the frozen clock, each followed by up to 3 s of real time for the
  // session to react. The loop stops as soon as the stream has given up.
  for (int step = 0; step < 20 && !gave_up(); ++step) {
    clock.advance(5000ms);
    for (int waited = 0; waited < 30 && !gave_up(); ++waited) std::this_thread::sleep_for(100ms);
  }
  // A longer bound than usual, because the whole recording goes up as Base64, a third larger than
  // the PCM.
  base::Result<AsrTranscript> result = test_support::finish_boxed(task, 90s);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, kHttpTranscript);
  EXPECT_EQ(stat(f.stats_line(), "fallback_reason"), "send_fail");
  const std::vector<std::uint8_t> pcm = preprocessed(long_recording, 100);
  const auto uploads = f.asr_requests();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads.front().body.find(R"("audio":")" +
                                      base::base64_encode(std::string_view(
                                          reinterpret_cast<const char*>(pcm.data()), pcm.size())) +
                                      "\""),
            std::string::npos);
}

TEST(StreamingSession, AbortingTheSessionCancelsItsStream) {
  REQUIRE_SPEECH();
  base::FrozenClock clock;  // only the abort can end the wait for the final
  SessionFixture f;
  f.server.ws_route(std::string(kWsRoute), {{WsStep::text(std::string(kReady)), WsStep::wait_finish()}});
  f.mic.push(speech());
  f.mic.close();
  SessionTask task = f.start();
  // The script ends with wait_finish, so once it is done the session has sent its finish and has
  // nothing left but the wait for the final.
  ASSERT_TRUE(f.server.wait_for_ws_scripts_done(1));
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  auto joined = task.join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), base::kTaskCancelledText);
  // The start and finish messages were recorded earlier, so back() has a frame to look at even
  // before the cancel arrives.
  EXPECT_TRUE(wait_until([&] { return f.server.ws_frames().back().data == R"({"type":"cancel"})"; }));
  // An aborted session is cut off before it reports, so it leaves no statistics line.
  EXPECT_TRUE(f.lines_starting("[asr-stream] stats trace=").empty());
}

// A connection whose events the test writes: the endings the WebSocket client never produces.
class ScriptedLink final : public StreamLink {
 public:
  explicit ScriptedLink(std::deque<StreamEvent> events) : events_(std::move(events)) {}
  // Accepts and discards audio, and the finish below succeeds likewise, so a scripted session can
  // fail only through its events.
  asio::awaitable<base::Result<void>> send_audio_chunk(std::string) override { co_return base::Ok(); }
  asio::awaitable<base::Result<void>> send_finish(std::optional<std::string>) override { co_return base::Ok(); }
  asio::awaitable<std::optional<StreamEvent>> recv_event() override {
    // Running out of events answers with nothing, which stands for a closed event channel and is
    // distinct from an event that reports a disconnect.
    if (events_.empty()) co_return std::nullopt;
    StreamEvent e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }
  // Reports no event even while some are queued, so the script is consumed through recv_event
  // alone and in order.
  StreamTake try_recv_event() override { return StreamTake{StreamTakeStatus::Empty, std::nullopt}; }

 private:
  std::deque<StreamEvent> events_;
};

class ScriptedConnector final : public StreamConnector {
 public:
  explicit ScriptedConnector(std::deque<StreamEvent> events) : events_(std::move(events)) {}
  asio::awaitable<base::Result<std::unique_ptr<StreamLink>>> connect(StreamConnectParams) override {
    // Passes a copy of the events, so a second connect would get the full script again.
    co_return std::unique_ptr<StreamLink>(std::make_unique<ScriptedLink>(events_));
  }
  std::unique_ptr<StreamLink> adopt(StreamClient) override { throw std::logic_error("no preconnect here"); }

 private:
  std::deque<StreamEvent> events_;
};

TEST(StreamingSession, EveryReasonReportsOnceAndUploadsOnlyWhereItFallsBack) {
  REQUIRE_SPEECH();
  struct Case {
    std::string reason;
    std::vector<WsScript> scripts;  // empty: the scripted connection below
    std::deque<StreamEvent> scripted;
    // Either 0 or 1. It also decides the expected fallback_to_batch and final_path, since a reason
    // that uploads nothing must end as "failed".
    std::size_t uploads;
    bool feed_after_close = false;  // the rest of the audio only once the stream has ended
  };
  const WsStep ready = WsStep::text(std::string(kReady));
  // A row with neither scripts nor scripted events gets a link whose first read finds the channel
  // closed; "no_final" gets a ready and then the same. In "send_fail" the two frames are the start
  // message and one audio chunk, after which the connection drops. The two empty-text rows at the
  // end share one script and differ only in the audio pushed below.
  const std::vector<Case> cases = {
      {"connect_fail", {{WsStep::refuse(503)}}, {}, 1},
      {"ready_timeout", {{WsStep::wait_finish()}}, {}, 1},
      {"ready_error", {{WsStep::text(error_json("ERR_ASR_003", "x"))}}, {}, 1},
      {"ready_hard_error", {{WsStep::text(error_json("ERR_SEC_001", "x"))}}, {}, 0},
      {"ready_unexpected_event", {}, {}, 1},  // the event channel closes first
      {"send_fail", {{ready, WsStep::wait_frames(2), WsStep::drop_tcp()}}, {}, 1, true},
      {"final_timeout", {{ready, WsStep::wait_finish()}}, {}, 1},
      {"no_final", {}, {StreamReady{"r"}}, 1},
      {"final_error", {{ready, WsStep::wait_finish(), WsStep::text(error_json("ERR_ASR_003", "x"))}}, {}, 1},
      {"final_hard_error", {{ready, WsStep::wait_finish(), WsStep::text(error_json("ERR_ASR_007", "x"))}}, {}, 0},
      {"disconnected", {{ready, WsStep::wait_finish(), WsStep::close(1011, "bye")}}, {}, 1},
      {"streaming_empty_text", {{ready, WsStep::wait_finish(), WsStep::text(final_json(""))}}, {}, 1},
      {"streaming_empty_text_silent", {{ready, WsStep::wait_finish(), WsStep::text(final_json(""))}}, {}, 0},
  };
  for (const auto& c : cases) {
    // Declared inside the loop and before the fixture, so a case starts with its own clock, which
    // also outlives the fixture's runtime.
    base::FrozenClock clock;
    SessionFixture f;
    if (c.scripts.empty()) {
      f.connector = std::make_shared<ScriptedConnector>(c.scripted);
    } else {
      f.server.ws_route(std::string(kWsRoute), c.scripts);
    }
    const bool silent = c.reason == "streaming_empty_text_silent";
    // For "send_fail" these 400 ms are what gets streamed before the drop. The silent case gets no
    // speech at all, so that the local voice check finds none.
    f.mic.push(silent ? silence(1000) : silence(400));
    if (!c.feed_after_close) {
      if (!silent) f.mic.push(speech());
      f.mic.close();
    }
    SessionTask task = f.start(SessionFixture::zh(), {{"ASR_STREAM_CODEC", "pcm"}});
    if (c.feed_after_close) {
      // The rest of the audio follows only after the server has seen the close, so the next send
      // meets a stream that has already ended.
      ASSERT_TRUE(f.server.wait_for_ws_closed(1)) << c.reason;
      std::this_thread::sleep_for(kSettle);
      f.mic.push(speech());
      f.mic.close();
    }
    (void)f.drive(task, clock);
    // The transcript or error from drive() is ignored on purpose: the statistics line tells both
    // the reason and the path, and stats_line() also requires that there is exactly one.
    const std::string stats = f.stats_line();
    EXPECT_EQ(stat(stats, "fallback_reason"), c.reason) << stats;
    EXPECT_EQ(stat(stats, "fallback_to_batch"), c.uploads > 0 ? "true" : "false") << c.reason;
    EXPECT_EQ(stat(stats, "final_path"), c.uploads > 0 ? "pcm_http" : "failed") << c.reason;
    EXPECT_EQ(f.asr_requests().size(), c.uploads) << c.reason;
  }
}

}  // namespace
}  // namespace voxella::core
