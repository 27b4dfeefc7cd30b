/*
 * Exercises starting and stopping a recording and the waiter that turns a finished streaming
 * session into one runtime event. Scripted capture, desktop and recognition services stand in the
 * runtime's state while the real start and stop handlers run on the loop's thread. A command goes
 * in through the bench, the capture answer and the environment decide between streaming and batch,
 * and the outcome is read from events, log lines, telemetry and counters. Environment, gate flags
 * and scripted answers are set before the loop starts. The last test puts the real capture service
 * over a simulated host to follow every sample into the batch input.
 */
#include "app/runtime/recording/recording.h"
#include "core/recognition/asr_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/loop/runtime_text.h"
#include "core/recognition/asr_stream_preconnect.h"
#include "platform/sim/fake_audio_host.h"
#include "desktop/audio/audio_capture.h"
#include "support/runtime_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using desktop::CaptureStarted;
using desktop::CaptureStartResult;
using testing::RuntimeBench;

// Logged when a capture that did start finds no task to own it: after a second start that the
// coordinator refuses, and after an answer that arrives once the start has been given up.
constexpr std::string_view kRefusedLine = "[runtime] early-started capture stopped (task refused)";

// Who did what, in order, across the fakes.
struct CallLog {
  // The loop's thread appends while the test's thread reads, so both go through the lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
  }
  // Returns a copy, so the caller compares it without holding the lock and later calls cannot
  // change it.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The capture service: answers each start as told, and keeps what a test needs to inspect.
class ScriptedAudio : public testing::FakeAudio {
 public:
  // Started and Error both send an answer. DropSender lets the sender die unused, so the receiver
  // learns that no answer will come. Hang keeps the sender alive, so the receiver hears nothing at
  // all until the test sends.
  enum class Answer { Started, Error, DropSender, Hang };
  explicit ScriptedAudio(CallLog& log, const TaskCoordinator& coordinator) : log_(log), coordinator_(coordinator) {}

  desktop::CaptureStartReceiver start_audio_capture(std::uint64_t, std::optional<std::string>) override {
    // The suffix records whether the coordinator already had a task at the moment of the call. A
    // plain "capture" therefore proves that the capture was requested before the task was created,
    // which the order of the entries alone would not show.
    log_.add(coordinator_.task() ? "capture with task" : "capture");
    auto [tx, rx] = base::make_oneshot<CaptureStartResult>();
    switch (answer) {
      case Answer::Started:
        (void)std::move(tx).send(make_started());
        break;
      case Answer::Error:
        (void)std::move(tx).send(base::Err(std::string("device busy")));
        break;
      case Answer::DropSender:
        // Nothing is sent, so `tx` is destroyed on return. The start handler reports this as
        // ERR_AUD_002, apart from the ERR_AUD_001 of a device that answers with an error.
        break;
      case Answer::Hang:
        held.emplace(std::move(tx));
        holding.store(true, std::memory_order_release);  // `held` is the test's from here on
        break;
    }
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }

  // Builds a successful answer and keeps the test's end of it: the block sender, the stop flag,
  // the metrics and the lost mark. It serves the Started answer on the loop's thread, and the
  // late-answer test calls it directly once the start has been given up.
  CaptureStartResult make_started() {
    auto [blocks_tx, blocks_rx] = base::make_channel<desktop::MonoBlock>(8);
    // Holding the sender here keeps the block channel open after the start returns. Clearing
    // `block_senders` is how a test ends the audio, and with it the streaming session that is
    // reading it.
    block_senders.push_back(std::move(blocks_tx));
    CaptureStarted started{.stop_flag = std::make_shared<std::atomic<bool>>(false),
                           .block_receiver = std::move(blocks_rx),
                           .dropped_blocks = std::make_shared<std::atomic<std::uint64_t>>(0),
                           .metrics = std::make_shared<core::AudioPipelineMetrics>(base::Clock::now()),
                           .sample_rate_hz = 48000,
                           .capture_lost = std::make_shared<desktop::CaptureLostMark>()};
    // Flags are appended in the order of the starts, so index 0 is the first capture and index 1
    // that of a second, refused start.
    stop_flags.push_back(started.stop_flag);
    last = started.metrics;
    lost = started.capture_lost;
    return started;
  }

  // Read on the loop's thread at each start, so set it before sending the command that starts a
  // recording.
  Answer answer = Answer::Started;
  std::optional<base::OneShotSender<CaptureStartResult>> held;
  std::atomic<bool> holding{false};  // set by the loop's thread once `held` is filled
  std::vector<desktop::BlockSender> block_senders;
  std::vector<std::shared_ptr<std::atomic<bool>>> stop_flags;
  std::shared_ptr<core::AudioPipelineMetrics> last;
  std::shared_ptr<desktop::CaptureLostMark> lost;

 private:
  CallLog& log_;
  const TaskCoordinator& coordinator_;
};

class FocusDesktop : public DesktopContext {
 public:
  explicit FocusDesktop(CallLog& log, const TaskCoordinator& coordinator) : log_(log), coordinator_(coordinator) {}
  core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id) override { return {std::move(trace_id), 7, 1}; }
  std::uint32_t clipboard_sequence() override { return 7; }
  std::optional<core::ClipboardContext> capture_clipboard_context() override { return std::nullopt; }
  std::optional<std::string> capture_selection_via_copy(const FocusSnapshot&) override { return std::nullopt; }
  // Logs with the same suffix as the capture start, so one list shows the order of capture, focus
  // and task.
  FocusSnapshot capture_focus_snapshot() override {
    log_.add(coordinator_.task() ? "focus with task" : "focus");
    return target;
  }
  boost::asio::awaitable<UiaCursorContext> read_cursor_context() override {
    ++cursor_reads;
    co_return UiaCursorContext{};
  }
  // The title has nine characters, which is the "title len=9" expected in the focus log line.
  FocusSnapshot target{"notepad.exe", "C:\\notepad.exe", "notes.txt"};
  std::atomic<int> cursor_reads{0};

 private:
  CallLog& log_;
  const TaskCoordinator& coordinator_;
};

// Recognition that records its calls; the streaming session ends as the test says.
class ScriptedRecognition : public RecognitionServices {
 public:
  void trigger_rewrite_prewarm(std::string, std::string) override { ++prewarms; }
  std::unique_ptr<core::StreamPreconnect> start_stream_preconnect(std::string, std::string, std::vector<std::string>,
                                                                  core::StreamOptions options) override {
    // Counting the call is how a test sees that streaming was chosen; the null result means there
    // is no preconnected stream to take over.
    ++preconnects;
    preconnect_options = options;
    return nullptr;
  }
  core::PipelineTraceWriter pipeline_trace_writer() override { return {}; }
  // Drains the audio until its channel closes, then returns either the scripted error or the final
  // text. Because it ends only with the audio, a test decides when the transcript appears by
  // clearing the block senders.
  boost::asio::awaitable<base::Result<AsrTranscript>> transcribe_streaming(core::StreamingRecognition inputs) override {
    ++sessions;
    ++running;
    // Lowers `running` on every way out, including an abort that destroys the suspended coroutine,
    // since its locals are destroyed with it. A plain decrement before each return would miss that
    // case and leave the bench's destructor waiting for its full limit.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running};
    // Ends when the capture closes its block channel (or the task is aborted).
    while (co_await inputs.audio.recv()) {
    }
    if (stream_error) {
      // The partial is stored before the error is returned, so whoever sees the error can already
      // find the partial in the slot.
      if (inputs.partial_slot && partial) {
        co_await inputs.partial_slot->replace(*partial);
      }
      co_return base::Err(*stream_error);
    }
    co_return AsrTranscript{final_text, "fake", std::nullopt, std::nullopt, std::nullopt};
  }
  // Only stores the request and returns at once. No transcription runs and no result event
  // follows, so the task stays in Transcribing and the test can read the request's audio itself.
  void run_batch_transcription(core::BatchTranscriptionRequest inputs) override {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(inputs));
  }
  boost::asio::awaitable<std::optional<std::string>> load_byok_key() override {
    ++key_reads;
    // Empty unless a test fills `stored_key`, so by default the key counts as missing.
    co_return stored_key;
  }

  std::atomic<int> prewarms{0}, preconnects{0}, sessions{0}, key_reads{0}, running{0};
  std::optional<core::StreamOptions> preconnect_options;
  std::optional<std::string> stream_error, partial, stored_key;
  std::string final_text = "你好";
  // The handed-over batches; read `batches` only after batch_count() (which takes the lock) has
  // seen them, since the loop's thread appends to it.
  std::size_t batch_count() {
    std::lock_guard lock(mutex);
    return batches.size();
  }
  std::mutex mutex;
  std::vector<core::BatchTranscriptionRequest> batches;
};

// The bench with the real recording start and stop over scripted capture and recognition.
struct RecordingBench {
  // Swaps the scripted services and the real handlers into the state before the loop runs.
  // Starting is a separate step so that a test can still change the environment, the gate, the
  // preferences or the services in between.
  RecordingBench() {
    RuntimeState& s = bench.state();
    s.audio = audio;
    s.desktop_context = desktop;
    s.recognition = recognition;
    s.voice_gate = VoiceGate{&gate_ready, &gate_authed};
    s.api_base_url = [] { return std::string("https://proxy.test"); };
    // An absent name gives nullopt while an empty value comes back as an empty string, so a test
    // can tell an unset switch from an empty one. The map is read at lookup time on the loop's
    // thread, so fill it before start().
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.handlers.start_recording = start_recording;
    s.handlers.stop_recording = stop_recording;
    s.handlers.reset_to_idle = [](RuntimeState& st) -> boost::asio::awaitable<void> {
      reset_to_idle(st);
      co_return;
    };
  }
  ~RecordingBench() {
    // A block channel left open would keep a streaming session waiting past the bench; the
    // relay in between needs a moment to pass the end on.
    audio->block_senders.clear();
    // The limit is real time, not the bench's clock, so a session that never ends delays the
    // teardown by five seconds instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (recognition->running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void start() { bench.start(); }
  std::vector<testing::Emitted> events(std::string_view name) { return bench.app->of(name); }

  std::map<std::string, std::string> env;
  // These flags and `env` are declared before `bench` and so are destroyed after it: the state
  // keeps pointers to the flags and a lambda that reads the map. The fakes below must come after
  // `bench` and `log`, whose references they take when constructed.
  std::atomic<bool> gate_ready{false}, gate_authed{false};
  RuntimeBench bench;
  CallLog log;
  std::shared_ptr<ScriptedAudio> audio = std::make_shared<ScriptedAudio>(log, bench.state().coordinator);
  std::shared_ptr<FocusDesktop> desktop = std::make_shared<FocusDesktop>(log, bench.state().coordinator);
  std::shared_ptr<ScriptedRecognition> recognition = std::make_shared<ScriptedRecognition>();
};

TEST(RecordingStart, TheVoiceGateRefusesOnlyWhenReadyAndNotAuthed) {
  struct Case {
    std::string name;
    bool ready, authed, refused;
  };
  // The gate blocks only a ready but unauthenticated state. With both flags false, as before
  // anything has marked the gate, the recording still starts.
  for (const Case& c : {Case{"never marked", false, false, false}, Case{"ready and authed", true, true, false},
                        Case{"ready, not authed", true, false, true}}) {
    SCOPED_TRACE(c.name);
    RecordingBench rb;
    rb.gate_ready = c.ready;
    rb.gate_authed = c.authed;
    rb.start();
    rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    EXPECT_EQ(rb.events("error_notice").size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(rb.events("error_notice")[0].payload, R"({"code":"ERR_LOGIN_001","message":"未登录"})");
      EXPECT_TRUE(rb.log.all().empty()) << "no capture starts";
      EXPECT_EQ(rb.bench.task(), nullptr);
      // The notice is the only event, so a refused start never shows a recording state that would
      // then have to be taken back.
      EXPECT_TRUE(rb.bench.app->all().size() == 1);
    } else {
      EXPECT_NE(rb.bench.task(), nullptr);
    }
  }
}

TEST(RecordingStart, CaptureBeforeFocusBeforeTaskAndARefusedTaskStopsItsCapture) {
  RecordingBench rb;
  rb.start();
  rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  // Neither entry carries "with task", so the capture was started and the focus read before the
  // task existed, in that order.
  EXPECT_EQ(rb.log.all(), (std::vector<std::string>{"capture", "focus"}));
  EXPECT_TRUE(rb.bench.lines.contains_fragment("[focus] 捕获焦点: app=notepad.exe, title len=9 hash="));
  ASSERT_NE(rb.bench.task(), nullptr);
  EXPECT_TRUE(rb.bench.state().recording);

  // A second start while the task runs: its capture is stopped again, nothing is emitted.
  const auto events_before = rb.bench.app->all().size();
  const std::string trace = rb.bench.trace();
  // Calls the start handler directly instead of sending a command, so the refusal comes from the
  // coordinator itself and not from how the loop treats a second trigger.
  ASSERT_TRUE(rb.bench.runtime
                  ->spawn(start_recording(rb.bench.state(), PressType::Short, RecordingTrigger::RoleCapture))
                  .join());
  rb.bench.wait_until_idle();
  // The line may still be on its way when the handler has returned, so it is polled for, up to
  // 1000 times with a millisecond between.
  for (int i = 0; i < 1000 && !rb.bench.lines.contains(kRefusedLine); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(rb.bench.lines.contains("[runtime] start recording ignored: coordinator refused new task"));
  EXPECT_TRUE(rb.bench.lines.contains(kRefusedLine));
  ASSERT_EQ(rb.audio->stop_flags.size(), 2u);
  EXPECT_TRUE(rb.audio->stop_flags[1]->load());
  EXPECT_FALSE(rb.audio->stop_flags[0]->load()) << "the running recording is untouched";
  EXPECT_EQ(rb.bench.app->all().size(), events_before);
  EXPECT_EQ(rb.bench.trace(), trace);
}

TEST(RecordingStart, FirstPressTypeLabelByTrigger) {
  struct Case {
    RuntimeCommand command;
    std::string label;
  };
  // Each row builds its command when called, so the table holds functions and never has to copy a
  // command.
  const std::vector<std::pair<std::string, std::function<RuntimeCommand()>>> cases = {
      {"help_me_do", [] { return RuntimeCommand(user::RoleCaptureStart{CaptureRole::Ask}); }},
      {"translation", [] { return RuntimeCommand(user::RoleCaptureStart{CaptureRole::Translate}); }},
      {"pending", [] { return RuntimeCommand(user::ThirdKeyDown{}); }},
  };
  for (const auto& [label, command] : cases) {
    SCOPED_TRACE(label);
    RecordingBench rb;
    rb.start();
    rb.bench.handle(command());
    const auto states = rb.bench.state_events();
    ASSERT_FALSE(states.empty());
    EXPECT_NE(states[0].find(R"("state":"recording")"), std::string::npos);
    // The closing quote is part of the search, so a label cannot match as the mere beginning of a
    // longer one.
    EXPECT_NE(states[0].find(R"("press_type":")" + label + "\""), std::string::npos) << states[0];
  }
}

TEST(RecordingStart, MockSwitchAndStreamingDecision) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::function<RuntimeCommand()> command;
    std::string source;
    bool prewarm, streaming;
  };
  auto speak = [] { return RuntimeCommand(user::RoleCaptureStart{CaptureRole::Speak}); };
  auto translate = [] { return RuntimeCommand(user::RoleCaptureStart{CaptureRole::Translate}); };
  // Only the exact value "1" turns on the mock, which skips both prewarm and streaming. Turning
  // streaming off is not final for translation: a source language of "fr" still streams, while
  // "en" falls back to batch with the prewarm kept.
  const std::vector<Case> cases = {
      {"MOCK_ASR 1", {{"MOCK_ASR", "1"}}, speak, "zh", false, false},
      {"MOCK_ASR true is not mock", {{"MOCK_ASR", "true"}}, speak, "zh", true, true},
      {"streaming off, translation from fr", {{"ASR_STREAMING", "off"}}, translate, "fr", true, true},
      {"streaming off, translation from en", {{"ASR_STREAMING", "off"}}, translate, "en", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBench rb;
    rb.env = c.env;
    rb.bench.prefs->prefs.translation_source_language = c.source;
    rb.start();
    rb.bench.handle(c.command());
    ASSERT_TRUE(rb.bench.state().recording);
    EXPECT_EQ(rb.recognition->prewarms.load(), c.prewarm ? 1 : 0);
    EXPECT_EQ(rb.recognition->preconnects.load(), c.streaming ? 1 : 0);
    EXPECT_EQ(rb.bench.state().recording->streaming_task.has_value(), c.streaming);
    // The audio has one reader: either the streaming task consumes it, or the receiver stays in
    // the recording for the batch path. Exactly one of the two is present in each row.
    EXPECT_EQ(rb.bench.state().recording->block_receiver.has_value(), !c.streaming);
  }
}

TEST(RecordingStart, FailedStartsEndTheTaskByTrigger) {
  using Answer = ScriptedAudio::Answer;
  struct Case {
    std::string name;
    Answer answer;
    std::function<RuntimeCommand()> command;
    bool guidance;
    std::string code;  // of the error log entry; "" when none
    std::string message;
  };
  auto ask = [] { return RuntimeCommand(user::RoleCaptureStart{CaptureRole::Ask}); };
  // The trigger decides how loud a failure is. A role capture asks for permission guidance and
  // writes an error entry; a third key press with the same device error only returns to idle.
  const std::vector<Case> cases = {
      {"role capture, device error", Answer::Error, ask, true, "ERR_AUD_001", "device busy"},
      {"third key, device error", Answer::Error, [] { return RuntimeCommand(user::ThirdKeyDown{}); }, false, "", ""},
      {"role capture, dropped sender", Answer::DropSender, ask, true, "ERR_AUD_002", "音频线程通信失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBench rb;
    rb.audio->answer = c.answer;
    rb.start();
    rb.bench.handle(c.command());
    EXPECT_EQ(rb.bench.task(), nullptr);
    EXPECT_EQ(rb.bench.flag.load(), CaptureState::NoTask);
    EXPECT_FALSE(rb.bench.state().recording);
    EXPECT_EQ(rb.events("permission_guidance_requested").size(), c.guidance ? 1u : 0u);
    EXPECT_TRUE(rb.events("error_notice").empty());
    // Telemetry is written by queued jobs, so they must run first; before that, the empty lists
    // checked below would prove nothing.
    rb.bench.jobs.run();
    EXPECT_TRUE(rb.bench.telemetry->archived.empty()) << "no history row";
    if (c.code.empty()) {
      EXPECT_TRUE(rb.bench.telemetry->errors.empty());
    } else {
      ASSERT_EQ(rb.bench.telemetry->errors.size(), 1u);
      EXPECT_EQ(rb.bench.telemetry->errors[0].error_code, c.code);
      EXPECT_EQ(rb.bench.telemetry->errors[0].message, c.message);
    }
    EXPECT_NE(rb.bench.state_events().back().find(R"("state":"idle")"), std::string::npos);
  }
}

TEST(RecordingStart, AnUnansweredStartIsGivenUpAfterFiveSecondsAndTheLateCaptureStopped) {
  RecordingBench rb;
  rb.audio->answer = ScriptedAudio::Answer::Hang;
  rb.start();
  // Sent without waiting for completion, because this command cannot finish until the clock has
  // been moved further down.
  rb.bench.send(user::RoleCaptureStart{CaptureRole::Speak});
  for (int i = 0; i < 2000 && !rb.audio->holding.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(rb.audio->holding.load(std::memory_order_acquire));
  ASSERT_TRUE(rb.audio->held);
  // Gives the loop real time to arm its timeout before the clock moves. A timeout armed after the
  // move would count its five seconds from the later time.
  std::this_thread::sleep_for(20ms);
  rb.bench.clock.advance(4900ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rb.bench.state().handling_command.load()) << "still waiting before 5 s";
  // From 4.9 s on the clock moves in 10 ms steps, so the 5 s limit is reached after ten of them.
  // The bound of 2000 steps leaves room for a timeout that was armed late.
  for (int i = 0; i < 2000 && rb.bench.state().handling_command.load(); ++i) {
    rb.bench.clock.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  rb.bench.wait_until_idle();
  EXPECT_EQ(rb.bench.task(), nullptr);
  EXPECT_EQ(rb.events("permission_guidance_requested").size(), 1u);
  rb.bench.jobs.run();
  ASSERT_EQ(rb.bench.telemetry->errors.size(), 1u);
  EXPECT_EQ(rb.bench.telemetry->errors[0].error_code, "ERR_AUD_002");
  EXPECT_EQ(rb.bench.telemetry->errors[0].message, "音频线程通信失败");

  // The hanging start recorded no stop flag, so the one made here is the newest, and back() below
  // refers to the late capture.
  auto late = rb.audio->make_started();
  (void)std::move(*rb.audio->held).send(std::move(late));
  for (int i = 0; i < 2000 && !rb.audio->stop_flags.back()->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(rb.audio->stop_flags.back()->load()) << "the late capture is stopped";
  EXPECT_TRUE(rb.bench.lines.contains(kRefusedLine));
}

TEST(RecordingStop, PostRollByTheSwitchWhileTheTaskStaysRecording) {
  // Whole numbers from 0 to 1000 are taken, with surrounding spaces and a plus sign allowed. Other
  // values fall back to 250 and are not clamped: "1001" gives 250, not 1000, and "-5" gives 250,
  // not 0.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 250}, {"", 250},     {"0", 0},      {"1000", 1000}, {"1001", 250},
      {"-5", 250},         {"abc", 250}, {" 400 ", 400}, {"+400", 400},
  };
  for (const auto& [value, ms] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    RecordingBench rb;
    rb.env["MOCK_ASR"] = "1";
    if (value) rb.env["ASR_STOP_POST_ROLL_MS"] = *value;
    rb.start();
    rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    // The stop waits on the bench's clock during the post-roll, so the command is only sent here
    // and its log line is awaited before time moves.
    rb.bench.send(user::RoleCaptureStop{});
    const std::string line = "[runtime] post-roll " + std::to_string(ms) + "ms before stop";
    for (int i = 0; i < 2000 && !rb.bench.lines.contains(line); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(rb.bench.lines.contains(line));
    if (ms > 0) {
      std::this_thread::sleep_for(20ms);
      // Stops one millisecond short: with 250 ms the clock moves 249 and the task must still be
      // recording, then the last millisecond below lets the stop go on.
      rb.bench.clock.advance(std::chrono::milliseconds(ms - 1));
      std::this_thread::sleep_for(20ms);
      ASSERT_NE(rb.bench.task(), nullptr);
      EXPECT_EQ(rb.bench.task()->state(), TaskState::Recording);
      EXPECT_FALSE(rb.audio->stop_flags[0]->load()) << "capture runs on during the post-roll";
      rb.bench.advance(1ms);
    }
    rb.bench.wait_until_idle();
    EXPECT_TRUE(rb.audio->stop_flags[0]->load());
    ASSERT_NE(rb.bench.task(), nullptr);
    EXPECT_EQ(rb.bench.task()->state(), TaskState::Transcribing);
    EXPECT_EQ(rb.recognition->batch_count(), 1u);
  }
}

// Runs `session` as the streaming task and the waiter over it; returns the one event sent.
RuntimeCommand waiter_event(RuntimeBench& bench, boost::asio::awaitable<void> session,
                            std::shared_ptr<StreamingSessionOutput> output) {
  // A channel of its own receives the event, so it can be read here directly and the bench's loop
  // need not run.
  auto [tx, rx] = make_runtime_channel();
  auto handle = bench.runtime->spawn(std::move(session));
  if (!bench.runtime->spawn(await_streaming_transcript("fr", "language:en", std::move(handle), output, tx)).join()) {
    throw std::runtime_error("the waiter failed");
  }
  auto got = rx.recv_blocking();
  if (!got) throw std::runtime_error("no event");
  return std::move(*got);
}

boost::asio::awaitable<void> panicking_session() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine. Without it the exception would be thrown
  // at the call, in the test itself, instead of inside the spawned task.
  co_return;
}
// Fills the shared output as a session would and ends normally. The pointer is taken by value, so
// the coroutine frame keeps the output alive until it has run.
boost::asio::awaitable<void> finished_session(std::shared_ptr<StreamingSessionOutput> out,
                                              base::Result<AsrTranscript> outcome,
                                              std::optional<std::string> partial) {
  out->trace_id = "trace-1";
  out->outcome = std::move(outcome);
  out->stable_partial = std::move(partial);
  co_return;
}

TEST(StreamingTranscript, TheFourOutcomes) {
  RuntimeBench bench;
  {
    auto out = std::make_shared<StreamingSessionOutput>();
    auto event = waiter_event(bench, panicking_session(), out);
    const auto* failed = event.get_if<worker::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, "ERR_ASR_009");
    // The task's own failure text, "task panicked: boom", is kept behind the waiter's prefix. No
    // trace id is checked here because this session ended before it filled in the output.
    EXPECT_EQ(failed->message, "streaming task panic: task panicked: boom");
  }
  {
    auto out = std::make_shared<StreamingSessionOutput>();
    auto event = waiter_event(
        bench, finished_session(out, AsrTranscript{"你好", "p", std::nullopt, std::nullopt, std::nullopt}, {}), out);
    const auto* final = event.get_if<worker::AsrFinal>();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->trace_id, "trace-1");
    EXPECT_EQ(final->transcript.text, "你好");
    EXPECT_EQ(final->translation_source_language, "fr");
    // The length counts characters: the two characters of the text take six bytes in UTF-8, yet 2
    // is logged.
    EXPECT_TRUE(bench.lines.contains("[asr-stream] transcription completed: text_len=2"));
  }
  {
    auto out = std::make_shared<StreamingSessionOutput>();
    auto event = waiter_event(bench, finished_session(out, base::Err(std::string("timeout")), {}), out);
    const auto* failed = event.get_if<worker::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->trace_id, "trace-1");
    EXPECT_EQ(failed->code, classify_error_text("timeout"));
    EXPECT_EQ(failed->message, "timeout");
  }
  {
    auto out = std::make_shared<StreamingSessionOutput>();
    auto event =
        waiter_event(bench, finished_session(out, base::Err(std::string("timeout")), "你好 world"), out);
    // The same error as in the block before becomes a different event once a stable partial
    // exists: the partial travels as `text`, and the code still comes from the underlying error.
    const auto* failed = event.get_if<worker::TranslationFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->trace_id, "trace-1");
    EXPECT_EQ(failed->text, "你好 world");
    EXPECT_EQ(failed->code, classify_error_text("timeout"));
    EXPECT_EQ(failed->message, "multilingual ASR interrupted; stable partial kept for manual handling");
    EXPECT_TRUE(bench.lines.contains("[runtime] multilingual streaming ASR failed after stable partial: error_len=7"));
  }
}

TEST(StreamingTranscript, ResetWhileStreamingStopsTheSessionAndNoFinalArrives) {
  RecordingBench rb;
  rb.start();
  rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  ASSERT_TRUE(rb.bench.state().recording && rb.bench.state().recording->streaming_task);
  // Waits until the session is really running, so that the cancel meets a live stream and not one
  // that has yet to begin.
  for (int i = 0; i < 2000 && rb.recognition->sessions.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  rb.bench.handle(user::RoleCaptureCancel{});
  EXPECT_EQ(rb.bench.task(), nullptr);
  EXPECT_TRUE(rb.audio->stop_flags[0]->load());
  // Closing the audio would let a surviving session finish with its final text. That no completion
  // line follows shows that the reset ended it.
  rb.audio->block_senders.clear();
  rb.bench.advance(100ms);
  EXPECT_FALSE(rb.bench.lines.contains_fragment("transcription completed"));
  EXPECT_EQ(rb.bench.flag.load(), CaptureState::NoTask);
}

TEST(RecordingStop, StreamingHandsTheFinalTranscriptOver) {
  RecordingBench rb;
  rb.env["ASR_STOP_POST_ROLL_MS"] = "0";
  rb.start();
  rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  rb.bench.handle(user::RoleCaptureStop{});
  rb.audio->block_senders.clear();  // the audio thread ends the block channel at the stop flag
  for (int i = 0; i < 2000 && !rb.bench.lines.contains_fragment("transcription completed"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(rb.bench.lines.contains("[asr-stream] transcription completed: text_len=2"));
}

TEST(RecordingStop, OwnKeyOnlyForTheExactProviderNameInAnyCase) {
  for (const auto& [value, wanted] : std::vector<std::pair<std::string, bool>>{
           {"deepgram_byok", true}, {"DeepGram_BYOK", true}, {"deepgram_byok ", false}, {"deepgram", false}}) {
    SCOPED_TRACE(value);
    // Answers every name with the same value, so only the comparison of the value is tested. Case
    // is ignored but nothing is trimmed: the name with a trailing space does not match.
    EnvLookup env = [v = value](std::string_view) -> std::optional<std::string> { return v; };
    EXPECT_EQ(own_key_requested(env), wanted);
  }
  for (const auto& [mock, warned] : std::vector<std::pair<std::string, bool>>{{"1", false}, {"true", true}}) {
    SCOPED_TRACE(mock);
    RecordingBench rb;
    rb.env = {{"ASR_STREAMING", "off"}, {"ASR_DEV_PROVIDER", "Deepgram_Byok"}, {"MOCK_ASR", mock},
              {"ASR_STOP_POST_ROLL_MS", "0"}};
    rb.start();
    rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    rb.bench.send(user::RoleCaptureStop{});
    // The stop waits for the key read, which runs only when this thread runs the queued jobs, so
    // jobs are pumped until the batch arrives. The second loop goes on after the command has been
    // picked up, which is where this one ends.
    for (int i = 0; i < 2000 && rb.bench.state().handling_command.load() == false && rb.recognition->batch_count() == 0;
         ++i) {
      rb.bench.jobs.run();  // the key read runs on the blocking pool
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 2000 && rb.recognition->batch_count() == 0; ++i) {
      rb.bench.jobs.run();
      std::this_thread::sleep_for(1ms);
    }
    rb.bench.wait_until_idle();
    rb.bench.jobs.run();
    // The key is read once in both rounds. With the mock on, its absence brings neither the
    // warning nor the ERR_SEC_002 entry, and in both cases the batch goes out without an own key.
    EXPECT_EQ(rb.recognition->key_reads.load(), 1);
    ASSERT_EQ(rb.recognition->batch_count(), 1u);
    EXPECT_FALSE(rb.recognition->batches[0].own_key);
    EXPECT_EQ(rb.bench.lines.contains(
                  "[runtime] ASR_DEV_PROVIDER=deepgram_byok set but DPAPI key missing; use proxy"),
              warned);
    bool row = false;
    for (const auto& e : rb.bench.telemetry->errors) row = row || e.error_code == "ERR_SEC_002";
    EXPECT_EQ(row, warned);
  }
}

TEST(RecordingStop, AStopWithoutARecordingEndsItsTaskSoTheNextTriggerRecords) {
  RecordingBench rb;
  rb.env["MOCK_ASR"] = "1";
  rb.start();
  rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  rb.bench.state().recording.reset();  // a recording task whose recording went missing
  rb.bench.handle(user::RoleCaptureStop{});
  EXPECT_TRUE(rb.bench.lines.contains("[runtime] stop recording found no active audio session"));
  EXPECT_EQ(rb.bench.task(), nullptr);
  EXPECT_EQ(rb.bench.flag.load(), CaptureState::NoTask);
  rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  ASSERT_NE(rb.bench.task(), nullptr);
  EXPECT_TRUE(rb.bench.state().recording);
}

TEST(RecordingStop, ALostCaptureGuidesTheUserAndEndsSilentlyOnlyWithoutAudio) {
  for (bool had_audio : {false, true}) {
    SCOPED_TRACE(had_audio ? "lost after 2 s of audio" : "lost before any audio");
    RecordingBench rb;
    rb.env = {{"MOCK_ASR", "1"}, {"ASR_STOP_POST_ROLL_MS", "0"}};
    rb.start();
    rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    // The only difference between the two rounds: a recorded first-callback time, here 12 ms,
    // marks that audio arrived. With it the stop hands over a batch; without it the task ends with
    // ERR_AUD_001.
    if (had_audio) rb.audio->last->capture_to_first_cb_ms = 12;
    rb.audio->lost->raise("device unplugged");
    rb.bench.handle(user::RoleCaptureStop{});
    EXPECT_TRUE(rb.bench.lines.contains("[runtime] capture lost during recording: device unplugged"));
    EXPECT_EQ(rb.events("permission_guidance_requested").size(), 1u);
    EXPECT_TRUE(rb.events("error_notice").empty());
    if (had_audio) {
      ASSERT_NE(rb.bench.task(), nullptr);
      EXPECT_EQ(rb.bench.task()->state(), TaskState::Transcribing);
      EXPECT_EQ(rb.recognition->batch_count(), 1u) << "what was captured is handed over";
    } else {
      EXPECT_EQ(rb.bench.task(), nullptr);
      EXPECT_EQ(rb.recognition->batch_count(), 0u);
      rb.bench.jobs.run();
      ASSERT_EQ(rb.bench.telemetry->errors.size(), 1u);
      EXPECT_EQ(rb.bench.telemetry->errors[0].error_code, "ERR_AUD_001");
      rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
      EXPECT_TRUE(rb.bench.state().recording) << "the next trigger records";
    }
  }
}

// The real capture service over a fake host, in place of the scripted one.
class HostCapture : public testing::FakeAudio {
 public:
  explicit HostCapture(std::shared_ptr<platform::sim::FakeAudioHost> host)
      : capture(std::move(host), nullptr, prewarm_off()) {}
  desktop::CaptureStartReceiver start_audio_capture(std::uint64_t block_capacity,
                                                              std::optional<std::string> device) override {
    return capture.start_audio_capture(block_capacity, std::move(device));
  }
  desktop::AudioCapture capture;

 private:
  static desktop::AudioCaptureOptions prewarm_off() {
    desktop::AudioCaptureOptions options;
    // Switches the prewarm off by answering the lookup directly, so the capture does not depend on
    // the environment of the machine running the test.
    options.read_prewarm_switch = [] { return std::optional<std::string>("0"); };
    return options;
  }
};

// Polls until the condition holds or 60 s of real time have passed, and returns false in the
// second case. The condition is called repeatedly on the calling thread and may have effects of
// its own, as the one that moves the clock below does.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

TEST(RecordingStop, FourHundredSecondsOfBatchAudioIn5msBlocksAllReachTheBatchInput) {
  // Far past the capture's pool: a batch recording that left its blocks unread until the stop
  // would drop all but the first 1024 of them.
  constexpr std::uint32_t kRate = 16000;
  // 16000 / 200 = 80 samples per block, so the 400 s make 6,400,000 samples in 80,000 blocks.
  constexpr std::size_t kBlockFrames = kRate / 200;  // 5 ms
  constexpr std::size_t kSeconds = 400;
  constexpr std::size_t kSamples = kRate * kSeconds;
  constexpr std::size_t kBlocksPerStep = 200;
  std::vector<float> spoken(kSamples);
  // Values run from 0.001 to about 0.5 and are never zero, so inserted silence shows. The pattern
  // repeats every 4093 samples, which is not a multiple of the 80-sample block, so a lost block
  // shifts everything after it.
  for (std::size_t i = 0; i < kSamples; ++i) spoken[i] = 0.001f + static_cast<float>(i % 4093) / 8192.0f;

  auto host = std::make_shared<platform::sim::FakeAudioHost>();
  host->set_block_period(5ms);
  platform::sim::FakeDeviceSetup desk;
  desk.name = "Desk";
  desk.sample_rate_hz = kRate;
  desk.feed = platform::sim::FakeFeed::samples(spoken);
  host->add_device(std::move(desk));

  RecordingBench rb;
  rb.env = {{"MOCK_ASR", "1"}, {"ASR_STOP_POST_ROLL_MS", "0"}};
  // Replaces the scripted capture before the loop starts; `rb.audio` plays no part in this test.
  rb.bench.state().audio = std::make_shared<HostCapture>(host);
  rb.start();
  rb.bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  ASSERT_TRUE(rb.bench.state().recording && rb.bench.state().recording->block_receiver);
  // Nothing reads the batch input before the stop, so it holds every block taken off the pool.
  const base::Receiver<std::vector<float>>& batch_input = *rb.bench.state().recording->block_receiver;
  // A shared copy of the counter, so it can be read without going through the recording, which the
  // stop takes over.
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped = rb.bench.state().recording->dropped_blocks;
  // The host delivers exactly the blocks of the time the clock moves, as fast as it can; a real
  // device spaces them 5 ms apart. So each step is a second, well inside the pool, and the next
  // waits until this one has been taken off the pool (or the pool ran dry).
  for (std::size_t delivered = 0; delivered < kSamples / kBlockFrames;) {
    rb.bench.clock.advance(std::chrono::milliseconds(5 * kBlocksPerStep));
    delivered += kBlocksPerStep;
    ASSERT_TRUE(wait_for([&] {
      // A dropped block also ends the wait, so a pool that ran dry is reported by the checks at
      // the end instead of by a 60 s timeout here.
      return host->blocks_delivered() >= delivered && (batch_input.buffered() >= delivered || dropped->load() > 0);
    })) << host->blocks_delivered();
  }
  rb.bench.handle(user::RoleCaptureStop{});
  ASSERT_EQ(rb.recognition->batch_count(), 1u);
  core::BatchTranscriptionRequest& batch = rb.recognition->batches[0];
  ASSERT_TRUE(batch.audio);
  EXPECT_EQ(batch.capture_rate, kRate);

  // The audio thread sees the stop flag on its next poll of the clock and ends the block channel.
  std::thread poll([&] {
    // Has to run beside the read loop below: that loop blocks until the block channel ends, and
    // the channel ends only once the moving clock lets the audio thread see the stop flag.
    wait_for([&] {
      rb.bench.clock.advance(desktop::kStopPoll);
      std::this_thread::sleep_for(1ms);
      return host->open_streams() == 0;
    });
  });
  std::vector<float> received;
  received.reserve(kSamples);
  while (auto block = batch.audio->recv_blocking()) received.insert(received.end(), block->begin(), block->end());
  poll.join();
  ASSERT_TRUE(batch.dropped_frames);
  EXPECT_EQ(batch.dropped_frames->load(), 0u);
  ASSERT_EQ(received.size(), kSamples);
  // Finds the first mismatch and compares once, so a failure names the sample where the order
  // broke instead of printing millions of values.
  std::size_t first_difference = 0;
  while (first_difference < kSamples && received[first_difference] == spoken[first_difference]) ++first_difference;
  EXPECT_EQ(first_difference, kSamples) << "every sample in order";
}

}  // namespace
}  // namespace voxella::app::runtime
