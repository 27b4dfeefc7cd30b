/*
 * Drives start_stream_preconnect against a fake WebSocket backend and checks what reaches the
 * wire, what the returned StreamPreconnect holds and what its task yields. Each of those tests
 * builds a PreconnectFixture, scripts the route before calling start, then reads the server's
 * frames, joins the task, or both. The joined value has three layers, peeled from the outside in:
 * the join itself, an optional, and the connection result. The option test needs no server,
 * because it checks a plain mapping from language to flags.
 */
#include "core/recognition/asr_stream_preconnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/proxy_user_token.h"
#include "core/env_fixture.h"
#include "support/fake_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using test_support::FakeBackend;
using test_support::WsScript;
using test_support::WsStep;

constexpr std::string_view kRoute = "/api/asr/stream";

// The match is byte for byte, so upper case, a script suffix, a leading space and empty text count
// as other languages. "en" gives both flags false and 100 ms chunks, while "EN" gives both true
// and 40 ms.
TEST(StreamOptions, TranslationFlagsAreOffOnlyForExactlyZhOrEn) {
  struct Case {
    std::string source;
    bool flags;
  };
  const std::vector<Case> cases = {{"zh", false}, {"en", false}, {"EN", true}, {"zh-Hans", true},
                                   {"", true},    {" en", true}, {"ja", true}, {"enx", true}};
  for (const auto& c : cases) {
    const StreamOptions options = translation_stream_options(c.source);
    EXPECT_EQ(options.language, c.source);
    EXPECT_EQ(options.purpose, "translation");
    EXPECT_EQ(options.pcm_only, c.flags) << c.source;
    EXPECT_EQ(options.provider_scoped, c.flags) << c.source;
    EXPECT_EQ(stream_chunk_ms(options), c.flags ? 40u : 100u) << c.source;
  }
}

struct PreconnectFixture {
  PreconnectFixture() : access(testing::env_of({{"VOICE_PROXY_TOKEN", "voice-token-p"}})) {}

  PreconnectSettings settings(testing::EnvVars vars = {}) {
    // The settings carry raw pointers to access and users, so the fixture has to outlive whatever
    // start launches.
    return PreconnectSettings{testing::env_of(std::move(vars)), StreamClientSettings{&access, &users, {}}};
  }

  StreamPreconnect start(StreamOptions options, testing::EnvVars vars = {}) {
    return start_stream_preconnect(runtime, server.base_url() + "/api/", "trace-p", {"Voxella"}, std::move(options),
                                   settings(std::move(vars)));
  }

  // The first text frame the server received (the start message), waiting for it.
  std::string start_message() {
    // A missing frame becomes a readable placeholder, so the caller's comparison fails with text
    // instead of calling front() on an empty list.
    if (!server.wait_for_ws_frames(1)) return "(no frame)";
    return server.ws_frames().front().data;
  }

  FakeBackend server;
  BackendAccess access;
  ProxyUserTokenStore users;
  // Declared last and so destroyed first, before the server, the access object and the token store
  // that its tasks may still be using.
  base::Runtime runtime{2, 1};
};

const WsScript kReadyScript = {WsStep::text(R"({"type":"ready","request_id":"r"})"), WsStep::wait_finish()};

TEST(StreamPreconnect, PcmOnlyTranslationSendsItsStartMessage) {
  PreconnectFixture f;
  f.server.ws_route(std::string(kRoute), {kReadyScript});
  // Capturing starts before the preconnect does, because the task logs from the runtime and its
  // line could otherwise be missed.
  base::CapturedLines lines;
  StreamPreconnect pre = f.start(translation_stream_options("ja"));
  EXPECT_FALSE(pre.opus);
  EXPECT_FALSE(pre.encoder.has_value());
  // The message is compared whole, so the key order and the absence of extra keys are part of the
  // check. The 40 ms chunk follows from "ja" being neither "zh" nor "en".
  EXPECT_EQ(f.start_message(),
            R"({"chunk_ms":40,"format":"pcm_s16le","hotwords":["Voxella"],"language":"ja","purpose":"translation",)"
            R"("sample_rate":16000,"trace_id":"trace-p","type":"start"})");
  auto outcome = pre.task.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_TRUE((*outcome)->ok());
  EXPECT_TRUE(lines.contains_fragment("[asr-stream] preconnect ready ms="));
  EXPECT_TRUE(lines.contains_fragment(" trace=trace-p"));
}

TEST(StreamPreconnect, CodecAndPageSwitchesChooseTheEncoder) {
  struct Case {
    testing::EnvVars env;
    bool opus;
    std::uint64_t page_ms;
  };
  // The codec name is trimmed and its case ignored, so " PCM " turns Opus off. A leading plus sign
  // parses, so "+40" gives 40, while "50" and "abc" fall back to 100.
  const std::vector<Case> cases = {
      {{}, true, 100},
      {{{"ASR_STREAM_CODEC", " PCM "}}, false, 100},
      {{{"ASR_STREAM_CODEC", "opus"}, {"ASR_STREAM_OPUS_PAGE_MS", "60"}}, true, 60},
      {{{"ASR_STREAM_OPUS_PAGE_MS", "+40"}}, true, 40},
      {{{"ASR_STREAM_OPUS_PAGE_MS", "50"}}, true, 100},
      {{{"ASR_STREAM_OPUS_PAGE_MS", "abc"}}, true, 100},
  };
  for (const auto& c : cases) {
    PreconnectFixture f;
    f.server.ws_route(std::string(kRoute), {kReadyScript});
    StreamOptions options;
    options.language = "zh";
    StreamPreconnect pre = f.start(options, c.env);
    EXPECT_EQ(pre.opus, c.opus);
    EXPECT_EQ(pre.encoder.has_value(), c.opus);
    EXPECT_EQ(pre.page_ms, c.page_ms);
    // A 60 ms page therefore holds 60 / 20 = 3 packets and the default page 5. The PCM case has no
    // encoder to look at.
    if (pre.encoder) {
      // 20 ms packets per page; the encoder reaches the session untouched.
      EXPECT_EQ(pre.encoder->frames_per_page(), c.page_ms / 20);
      EXPECT_EQ(pre.encoder->total_samples(), 0u);
    }
    const std::string start = f.start_message();
    EXPECT_NE(start.find(c.opus ? R"("format":"ogg_opus")" : R"("format":"pcm_s16le")"), std::string::npos) << start;
    // The announced chunk stays at 100 ms even for the 60 and 40 ms pages: the page setting
    // changes the encoder, not the start message.
    EXPECT_NE(start.find(R"("chunk_ms":100)"), std::string::npos) << start;
    (void)pre.task.join();
  }
}

TEST(StreamPreconnect, FailedConnectionIsTheTaskResultAndLogsItsLength) {
  PreconnectFixture f;
  f.server.ws_route(std::string(kRoute), {{WsStep::refuse(401)}});
  base::CapturedLines lines;
  StreamPreconnect pre = f.start(StreamOptions{});
  auto outcome = pre.task.join();
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->has_value());
  ASSERT_FALSE((*outcome)->ok());
  // The line gives the length of the error text, not the text. The elapsed time varies from run to
  // run, so only the start and the end of the line are matched.
  const std::string expected_tail = fmt::format(" error_len={} trace=trace-p", (*outcome)->error().size());
  bool found = false;
  for (const std::string& line : lines.lines()) {
    found = found || (line.starts_with("[asr-stream] preconnect failed ms=") && line.ends_with(expected_tail));
  }
  EXPECT_TRUE(found) << expected_tail;
}

TEST(StreamPreconnect, AbortBeforeTheHandshakeSendsNoStart) {
  PreconnectFixture f;
  f.server.ws_route(std::string(kRoute), {{WsStep::stall_handshake()}});
  // Frozen, so only the abort can end the wait for the handshake.
  base::FrozenClock clock;
  StreamPreconnect pre = f.start(StreamOptions{});
  // Waiting for the request makes sure the abort meets a connection in progress and not a task
  // that has yet to begin.
  ASSERT_TRUE(f.server.wait_for_requests(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pre.task.is_finished());
  pre.task.abort();
  auto outcome = pre.task.join();
  // Either the task's own cancellation or the connection error it turned into; never a client.
  if (outcome.ok()) {
    ASSERT_TRUE(outcome->has_value());
    EXPECT_FALSE((*outcome)->ok());
  } else {
    EXPECT_EQ(outcome.error(), base::kTaskCancelledText);
  }
  // The connection is given up, and no frame ever reaches the server.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.server.ws_frames().empty());
  // One request in total also shows that the abort led to no second attempt.
  EXPECT_EQ(f.server.requests().size(), 1u);
}

}  // namespace
}  // namespace voxella::core
