// Whole dictations through the program's real services: the start-up's runtime step over a
// simulated desktop, the file-fed microphone, the streaming client and the rewrite client talking
// to the fake backend over TCP, the paste into the simulated application and the history row.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "framework/app.h"
#include "support/audio_test_fixtures.h"
#include "support/dictation_rig.h"
#include "support/fake_backend.h"
#include "support/voice_proxy_audio.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::run_command;
using core::testing::TempDir;
using testing::answering;
using testing::kReady;
using testing::kStreamRoute;
using testing::make_speech;
using testing::Speech;
using testing::wait_until;
using test_support::FakeBackend;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::WsScript;
using test_support::WsStep;

constexpr std::string_view kRewriteRoute = "/api/rewrite";
constexpr std::string_view kClipboardBefore = "剪贴板里原来的内容";
// The stream's silence pads around the recorded audio.
constexpr double kLeadPadS = 0.4;
constexpr double kTailPadS = 0.2;
constexpr double kFrameS = 0.02;
// Well above silence and codec noise, well below the spoken sentence's peak.
constexpr double kSpokenPeak = 0.05;
constexpr std::size_t kPipelineKeys = 21;
// Time the stop waits past the file's end: the first level event comes up to 80 ms after the
// capture (and the file) started.
constexpr double kPlayMarginS = 0.2;

TempDir& fixture_dir() {
  static TempDir dir;
  return dir;
}

const Speech& speech() {
  static const Speech made = make_speech(fixture_dir(), "sentence", "the weather is fine today");
  return made;
}

// A word, for the runs of many dictations.
const Speech& short_speech() {
  static const Speech made = make_speech(fixture_dir(), "word", "yes");
  return made;
}

// Seconds of audio in an Ogg Opus file as opusdec decodes it; negative when it cannot.
double decoded_seconds(const TempDir& dir, const std::string& ogg) {
  const std::string wav = dir.file("decoded.wav");
  if (run_command("opusdec --quiet '" + ogg + "' '" + wav + "'").status != 0) return -1;
  const auto duration = run_command("soxi -D '" + wav + "'");
  return duration.status == 0 ? std::stod(duration.text) : -1;
}

// The largest sample of a sound file (0..1); negative when sox cannot read it.
double peak_amplitude(const std::string& file) {
  const auto stat = run_command("sox '" + file + "' -n stat");
  constexpr std::string_view kKey = "Maximum amplitude:";
  const std::size_t at = stat.text.find(kKey);
  return stat.status == 0 && at != std::string::npos ? std::stod(stat.text.substr(at + kKey.size())) : -1;
}

std::string sqlite(const fs::path& db, const std::string& sql) {
  auto out = run_command("sqlite3 -separator '|' '" + db.string() + "' \"" + sql + "\"");
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) out.text.pop_back();
  return out.text;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<fs::path> find_file(const fs::path& root, std::string_view name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (const unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::string text_of(const base::json::Value* v) { return v && v->is_string() ? v->as_string() : std::string("null"); }

// One event as the assertions read it: name, and for a task state its state and press type.
std::string brief(const framework::EventMessage& e) {
  if (e.name != "task_state_changed") return e.name;
  return e.name + ":" + text_of(e.payload.find("state")) + "/" + text_of(e.payload.find("press_type"));
}

// The program's runtime step with real services over a simulated desktop and the fake backend.
class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (speech().wav.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    rig_.emplace();
  }

  // How long a dictation speaks: the whole file, or only until the recording shows (for runs
  // that check what the dictations leave behind, not what was heard). The whole file plays on the
  // clock frozen once the audio flows and moved a block at a time until the second tap; the clock
  // runs again after it.
  enum class Speaking { WholeFile, UntilRecording };

  // Waits until the recording has started and, for the whole file, until it has played. The file
  // plays from the capture's start, which a loaded machine may bring well after the recording
  // state: the first level event says the audio flows.
  void play_through(std::size_t seen, const Speech& spoken, Speaking speaking) {
    EXPECT_TRUE(wait_until([&] {
      const auto all = rig_->events->events();
      bool recording = false;
      for (std::size_t i = seen; i < all.size(); ++i) {
        if (brief(all[i]).starts_with("task_state_changed:recording")) recording = true;
        if (recording && (speaking == Speaking::UntilRecording || all[i].name == "capsule_audio_level")) return true;
      }
      return false;
    }));
    if (speaking == Speaking::WholeFile) play_on_frozen_clock(spoken.seconds + kPlayMarginS);
  }

  // Each step waits until the file-fed microphone has handed its block over, so the capture never
  // falls behind the clock; real time is spent only on the blocks' own work.
  void play_on_frozen_clock(double seconds) {
    constexpr auto kBlock = std::chrono::milliseconds{10};
    frozen_.emplace();
    const auto steps = static_cast<int>(std::ceil(seconds * 1000.0 / static_cast<double>(kBlock.count())));
    for (int i = 0; i < steps; ++i) {
      const std::uint64_t before = rig_->microphone->blocks_delivered();
      frozen_->advance(kBlock);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
      while (rig_->microphone->blocks_delivered() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds{200});
      }
      ASSERT_GT(rig_->microphone->blocks_delivered(), before) << "no block after " << i << " steps";
    }
  }

  struct Spoken {
    std::string trace_id;
    std::vector<framework::EventMessage> events;  // from the first tap on
    double played_s_max = 0;                       // from before the first tap to after the second
  };

  // One dictation of a fixture in toggle mode: tap, the whole WAV plays, tap; then
  // waits until the task is idle and its history announcement and trace have gone out.
  Spoken dictate(const Speech& sentence = speech(), Speaking speaking = Speaking::WholeFile) {
    Spoken out;
    const std::size_t seen = rig_->events->events().size();
    EXPECT_TRUE(rig_->load_wav(sentence.wav).ok());
    // On the project clock, which counts the frozen clock's steps as the program does.
    const auto first = base::Clock::now();
    rig_->tap_speak_key();
    play_through(seen, sentence, speaking);
    rig_->tap_speak_key();
    frozen_.reset();
    out.played_s_max = std::chrono::duration<double>(base::Clock::now() - first).count();
    const bool ended = wait_until([&] {
      const auto all = rig_->events->events();
      bool idle = false;
      for (std::size_t i = seen; i < all.size(); ++i) {
        if (brief(all[i]).starts_with("task_state_changed:idle")) idle = true;
        if (idle && all[i].name == "debug_trace_updated") return true;
      }
      return false;
    });
    EXPECT_TRUE(ended) << "the dictation did not reach idle with its trace";
    const auto all = rig_->events->events();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].name == "capsule_audio_level") continue;
      out.events.push_back(all[i]);
      if (out.trace_id.empty() && all[i].name == "task_state_changed") out.trace_id = text_of(all[i].payload.find("trace_id"));
    }
    return out;
  }

  std::vector<FakeRequest> rewrite_posts() const {
    std::vector<FakeRequest> out;
    for (auto& r : rig_->backend.requests()) {
      if (r.method == "POST" && r.path == kRewriteRoute) out.push_back(r);
    }
    return out;
  }

  fs::path app_db() const { return *find_file(rig_->root, "app.db"); }

  std::optional<testing::DictationRig> rig_;
  std::optional<base::FrozenClock> frozen_;
};

struct Road {
  std::string name;
  std::string exe;
  std::string title;
  std::string transcript;
  std::optional<std::string> rewrite_answer;  // none: no /rewrite call expected
  std::string field;                          // what the field shows afterwards
  std::optional<std::string> line;            // a log line the road writes
};

TEST_F(Dictation, BothShortRoadsPasteIntoTheFieldAndRecordTheTask) {
  const Road roads[] = {
      {"chat, rollout off: local short path", "C:\\Program Files\\Telegram Desktop\\Telegram.exe", "Telegram",
       "今天天气不错", std::nullopt, "今天天气不错", std::nullopt},
      {"document: legacy short rewrite", "C:\\Windows\\System32\\notepad.exe", "notes.txt - Notepad",
       "我们明天上午十点在三楼会议室开会", std::string("我们明天上午十点在三楼会议室开个会。"),
       "我们明天上午十点在三楼会议室开个会", std::nullopt},
      // A NUL would end the clipboard's text and lose the rest of the paste.
      {"control characters in the final", "C:\\Program Files\\Telegram Desktop\\Telegram.exe", "Telegram",
       R"(a\u0000b\u0007c)", std::nullopt, "abc",
       std::string("[runtime] control characters removed before delivery: count=2 from=worker.asr_final")},
  };
  for (std::size_t i = 0; i < std::size(roads); ++i) {
    const Road& road = roads[i];
    SCOPED_TRACE(road.name);
    rig_->backend.ws_route(std::string(kStreamRoute), {answering(road.transcript)});
    if (road.rewrite_answer) {
      rig_->backend.route("POST", std::string(kRewriteRoute), [answer = *road.rewrite_answer](const FakeRequest&) {
        return FakeResponse::json(fmt::format(R"({{"text":"{}","provider":"prov-rw","prompt_version":"v1"}})", answer));
      });
    }
    const auto window = rig_->desktop.open_app(road.exe, road.title);
    rig_->desktop.put_clipboard_text(std::string(kClipboardBefore));
    const std::size_t posts_before = rewrite_posts().size();

    base::CapturedLines lines;
    const Spoken spoken = dictate();
    if (road.line) {
      EXPECT_TRUE(lines.contains(*road.line)) << *road.line;
    }

    EXPECT_EQ(rig_->desktop.field_text(window), road.field);
    EXPECT_EQ(rig_->desktop.clipboard_text(), std::string(kClipboardBefore));

    std::vector<std::string> names;
    for (const auto& e : spoken.events) {
      names.push_back(brief(e));
      if (e.name == "task_state_changed") {
        EXPECT_EQ(text_of(e.payload.find("trace_id")), spoken.trace_id);
      }
    }
    const std::vector<std::string> expected{
        "task_state_changed:recording/short", "task_state_changed:transcribing/short",
        "task_state_changed:injecting/null",  "task_state_changed:idle/null",
        "history_record_added",               "debug_trace_updated"};
    EXPECT_EQ(names, expected);

    // The audio the proxy received is valid Ogg Opus of what was played plus the two pads.
    TempDir dir;
    const std::string ogg = dir.file("received.ogg");
    const auto frames = rig_->backend.ws_frames();
    ASSERT_FALSE(frames.empty());
    core::testing::write_bytes(
        ogg, [&] {
          const std::string bytes = test_support::received_stream_audio(frames, frames.back().connection);
          return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        }());
    EXPECT_EQ(run_command("oggz-validate '" + ogg + "'").status, 0);
    const double decoded = decoded_seconds(dir, ogg);
    EXPECT_GE(decoded, speech().seconds + kLeadPadS + kTailPadS - kFrameS);
    EXPECT_LE(decoded, spoken.played_s_max + kLeadPadS + kTailPadS + kFrameS);
    EXPECT_GT(peak_amplitude(dir.file("decoded.wav")), kSpokenPeak) << "the sentence did not reach the proxy";

    // The history row and the telemetry files.
    EXPECT_EQ(sqlite(app_db(), "SELECT status, press_type, output_chars, final_text FROM history_records WHERE trace_id='" +
                                   spoken.trace_id + "'"),
              fmt::format("success|short|{}|{}", characters(road.field), road.field));
    const auto perf = find_file(rig_->root, "perf_traces.jsonl");
    ASSERT_TRUE(perf);
    std::size_t with_trace = 0;
    for (const auto& line : lines_of(*perf)) with_trace += line.find(spoken.trace_id) != std::string::npos;
    EXPECT_EQ(with_trace, 1u);
    const auto pipeline = find_file(rig_->root, "audio_pipeline.jsonl");
    ASSERT_TRUE(pipeline);
    std::vector<std::string> pipeline_lines;
    for (const auto& line : lines_of(*pipeline))
      if (line.find(spoken.trace_id) != std::string::npos) pipeline_lines.push_back(line);
    ASSERT_EQ(pipeline_lines.size(), 1u);
    auto parsed = base::json::parse(pipeline_lines.front());
    ASSERT_TRUE(parsed.ok()) << pipeline_lines.front();
    EXPECT_EQ(parsed->as_object().size(), kPipelineKeys) << pipeline_lines.front();

    // Only the document road asks /rewrite, once, with the older short request.
    const auto posts = rewrite_posts();
    ASSERT_EQ(posts.size() - posts_before, road.rewrite_answer ? 1u : 0u);
    if (road.rewrite_answer) {
      auto body = base::json::parse(posts.back().body);
      ASSERT_TRUE(body.ok()) << posts.back().body;
      ASSERT_TRUE(body->find("rollout_short_press_model_first"));
      EXPECT_EQ(body->find("rollout_short_press_model_first")->as_bool(), false) << posts.back().body;
      EXPECT_EQ(text_of(body->find("trace_id")), spoken.trace_id);
    }
  }
}

}  // namespace
}  // namespace voxella::app

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

std::vector<std::string> briefs(const std::vector<framework::EventMessage>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(brief(e));
  return out;
}

bool has_event(const std::vector<framework::EventMessage>& events, std::string_view name) {
  for (const auto& e : events) {
    if (e.name == name) return true;
  }
  return false;
}

TEST_F(Dictation, EachFaultEndsItsTaskAndTheNextDictationGoesThrough) {
  const std::string chat_exe = "C:\\Program Files\\Telegram Desktop\\Telegram.exe";
  const std::string notepad_exe = "C:\\Windows\\System32\\notepad.exe";
  const std::string long_transcript = "我们明天上午十点在三楼会议室开会";
  struct Fault {
    std::string name;
    WsScript stream;
    std::optional<test_support::Stall> rewrite_stall;  // none: the rewrite answers
    bool close_window_during_rewrite = false;
    std::string field;              // the target field afterwards
    std::optional<std::string> card_text;  // the result card's text (provider "inject_fallback")
    bool error_notice = false;
    std::string line;  // a log line fragment the fault leaves
    std::optional<std::size_t> rewrite_posts;  // how many /rewrite bodies reach the server
  };
  const Fault faults[] = {
      {"the server closes before the final",
       {WsStep::text(std::string(kReady)), WsStep::wait_finish(), WsStep::close(1011, "upstream gone")},
       std::nullopt, false, "", std::nullopt, true, "[runtime] task failed: ERR_ASR_", 0},
      {"the rewrite stalls: the fallback after its budget", answering(long_transcript),
       test_support::Stall::BeforeHead, false, long_transcript, std::nullopt, false,
       "short rewrite failed or timed out: ERR_LLM_001: /rewrite 请求超时 (2000ms)", 1},
      // The prewarm at the recording's start left a kept-alive connection, which the server closes
      // after reading the rewrite: that is the attempt's failure, not a reason to send it again.
      {"the rewrite's warm connection closes unanswered: one body, the fallback", answering(long_transcript),
       test_support::Stall::CloseUnanswered, false, long_transcript, std::nullopt, false,
       "short rewrite failed or timed out: ERR_LLM_003: /rewrite 请求失败: the connection closed before any answer", 1},
      {"the target window closes before the paste", answering(long_transcript), std::nullopt, true, "",
       std::string("改写后的文字"), false, "[runtime] injection focus lost; show result card fallback", 1},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    rig_->backend.ws_route(std::string(kStreamRoute), {fault.stream});
    const auto window = rig_->desktop.open_app(notepad_exe, "notes.txt - Notepad");
    rig_->backend.route("POST", std::string(kRewriteRoute), [this, &fault, window](const FakeRequest&) {
      if (fault.close_window_during_rewrite) rig_->desktop.close_window(window);
      FakeResponse answer = FakeResponse::json(R"({"text":"改写后的文字。","provider":"prov-rw","prompt_version":"v1"})");
      if (fault.rewrite_stall) answer.stall = *fault.rewrite_stall;
      return answer;
    });
    const std::size_t seen = rig_->events->events().size();
    const std::size_t posts_before = rewrite_posts().size();
    base::CapturedLines lines;
    const Spoken spoken = dictate();
    EXPECT_TRUE(lines.contains_fragment(fault.line));
    if (fault.rewrite_posts) {
      EXPECT_EQ(rewrite_posts().size() - posts_before, *fault.rewrite_posts);
    }
    const auto all = rig_->events->events();
    const std::vector<framework::EventMessage> events(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    EXPECT_EQ(has_event(events, "error_notice"), fault.error_notice) << ::testing::PrintToString(briefs(events));
    if (!fault.close_window_during_rewrite) {
      EXPECT_EQ(rig_->desktop.field_text(window), fault.field);
    }
    if (fault.card_text) {
      const framework::EventMessage* card = nullptr;
      for (const auto& e : events) {
        if (e.name == "result_card_show") card = &e;
      }
      ASSERT_TRUE(card) << ::testing::PrintToString(briefs(events));
      EXPECT_EQ(card->target, std::optional<std::string>("result-card"));
      EXPECT_EQ(text_of(card->payload.find("provider")), "inject_fallback");
      EXPECT_EQ(text_of(card->payload.find("text")), *fault.card_text);
    }

    // A good dictation right after it.
    rig_->backend.ws_route(std::string(kStreamRoute), {answering("今天天气不错")});
    const auto chat = rig_->desktop.open_app(chat_exe, "Telegram");
    const Spoken next = dictate();
    EXPECT_EQ(rig_->desktop.field_text(chat), "今天天气不错");
    EXPECT_FALSE(has_event(next.events, "error_notice"));
  }
}

}  // namespace
}  // namespace voxella::app

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

TEST_F(Dictation, ManyDictationsLeaveNoThreadDescriptorOrTaskBehind) {
  constexpr int kDictations = 100;
  // What is counted here does not depend on the audio, so none is played. The paste keeps its
  // waits: without them a loaded machine can restore the clipboard before the target reads it.
  rig_->backend.ws_route(std::string(kStreamRoute), {answering("好的")});
  const auto chat = rig_->desktop.open_app("C:\\Program Files\\Telegram Desktop\\Telegram.exe", "Telegram");
  // The pools and the prewarmed microphone come up with the first dictation.
  (void)dictate(short_speech(), Speaking::UntilRecording);
  const std::size_t threads = entries_in("/proc/self/task");
  const std::size_t descriptors = entries_in("/proc/self/fd");

  std::size_t errors = 0;
  for (int i = 0; i < kDictations && !HasFailure(); ++i) {
    const Spoken spoken = dictate(short_speech(), Speaking::UntilRecording);
    errors += has_event(spoken.events, "error_notice");
  }
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(characters(rig_->desktop.field_text(chat)), characters("好的") * (kDictations + 1));
  EXPECT_EQ(sqlite(app_db(), "SELECT COUNT(*) FROM history_records WHERE status='success'"),
            std::to_string(kDictations + 1));
  // Connections and their threads wind down a little after the last task.
  EXPECT_TRUE(wait_until([&] { return entries_in("/proc/self/task") <= threads; }, 10s))
      << entries_in("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(wait_until([&] { return entries_in("/proc/self/fd") <= descriptors; }, 10s))
      << entries_in("/proc/self/fd") << " descriptors, " << descriptors << " before";
  EXPECT_EQ(rig_->started->app_status->read_ignoring_poison()->current_state, "idle");
}

}  // namespace
}  // namespace voxella::app

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

TEST_F(Dictation, ABatchRecordingLongerThanTheCapturePoolKeepsAllItsAudio) {
  // Past the capture's pool of 1024 blocks (10.24 s of 10 ms blocks): a batch recording must take
  // its blocks off the pool while it records.
  TempDir dir;
  const std::string long_wav = dir.file("long.wav");
  ASSERT_EQ(run_command("sox '" + speech().wav + "' '" + long_wav + "' repeat 7").status, 0);
  Speech spoken{long_wav, std::stod(run_command("soxi -D '" + long_wav + "'").text)};
  ASSERT_GT(spoken.seconds, 11.0);
  ::setenv("ASR_STREAMING", "off", 1);
  rig_->backend.route("POST", "/api/asr", [](const FakeRequest&) {
    return FakeResponse::json(R"({"text":"今天天气不错","provider":"proxy_flash_http"})");
  });
  const auto chat = rig_->desktop.open_app("C:\\Program Files\\Telegram Desktop\\Telegram.exe", "Telegram");
  base::CapturedLines lines;
  (void)dictate(spoken);
  ::unsetenv("ASR_STREAMING");
  EXPECT_EQ(rig_->desktop.field_text(chat), "今天天气不错");
  std::optional<FakeRequest> upload;
  for (const auto& r : rig_->backend.requests()) {
    if (r.path == "/api/asr") upload = r;
  }
  ASSERT_TRUE(upload);
  std::optional<std::string> stats;
  for (const auto& line : lines.lines()) {
    if (line.starts_with("[asr] audio_stats trace=")) stats = line;
  }
  ASSERT_TRUE(stats);
  const auto value = [&](std::string_view key) {
    const std::size_t at = stats->find(std::string(key) + "=");
    return at == std::string::npos ? std::string() : stats->substr(at + key.size() + 1, stats->find(' ', at) - at - key.size() - 1);
  };
  EXPECT_EQ(value("dropped_frames"), "0") << *stats;
  EXPECT_GE(std::stod(value("total_pcm_ms")), spoken.seconds * 1000 - kFrameS * 1000) << *stats;
}

}  // namespace
}  // namespace voxella::app
