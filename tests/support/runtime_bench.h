#pragma once
// RuntimeBench: the command loop as the program runs it — a real base::Runtime running run_loop
// over a RuntimeState — on fakes, with the project clock frozen, every stderr line and event
// recorded, and the operations of unbuilt components replaced by recording fakes.
//
// How it differs from the program: time moves only by advance(); blocking jobs are queued, not
// run; the recording start creates the task and arms the timers the way the real start does, but
// opens no microphone; the stop moves the task to Transcribing and drops the recording. Tests may
// replace any handler entry before start().
//
// wait_until_idle() returns once the loop has been waiting with an empty channel for a short run
// of real time; read the state only then (the loop owns it).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/runtime/loop/runtime_loop.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/task_timers.h"
#include "app/runtime/recording/recording.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "support/runtime_fakes.h"

namespace voxella::app::runtime::testing {

inline const FocusSnapshot kBenchTarget{"notes.exe", "C:\\Apps\\notes.exe", "Draft"};

class RuntimeBench {
 public:
  // Polls of 1 ms that must all find the loop idle.
  static constexpr int kIdlePolls = 15;
  static constexpr auto kIdleDeadline = std::chrono::seconds{20};

  RuntimeBench() {
    auto [tx, rx] = make_runtime_channel();
    sender.emplace(tx);
    RuntimeDeps deps{
        std::move(rx),
        std::move(tx),
        telemetry,
        app,
        status,
        prefs,
        std::make_shared<PostInsertActionWindow>(prefs, [](const auto&, const auto&) { return true; }),
        std::make_shared<ResultCenter>(),
        ducking,
        flag,
        [](std::string_view t) { return std::string(t); },
        jobs.spawner(),
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
        task_spawner(*runtime),
        audio,
        unavailable_desktop_context(),
    };
    owned_ = new_runtime_state(std::move(deps));
    state_ = owned_.get();
    install_recording_handlers();
  }

  // Ends the loop first: its suspended frame owns the state, whose receiver owns the frame.
  ~RuntimeBench() {
    if (loop_) {
      loop_->abort();
      (void)loop_->join();
    }
    runtime->shutdown();
  }

  RuntimeBench(const RuntimeBench&) = delete;
  RuntimeBench& operator=(const RuntimeBench&) = delete;

  // Spawns run_loop with the state; the bench keeps a pointer for inspection while idle.
  void start() {
    loop_.emplace(runtime->spawn(run_loop(std::move(owned_))));
    wait_until_idle();
  }

  // The waiting send, from the test thread.
  void send(RuntimeCommand command) {
    if (!sender->send_blocking(std::move(command))) throw std::runtime_error("runtime channel closed");
  }
  // send, then wait_until_idle.
  void handle(RuntimeCommand command) {
    send(std::move(command));
    wait_until_idle();
  }
  // Moves the frozen clock, then lets the timers that came due report and the loop finish.
  void advance(base::Clock::duration d) {
    clock.advance(d);
    wait_until_idle();
  }

  void wait_until_idle() {
    const auto deadline = std::chrono::steady_clock::now() + kIdleDeadline;
    for (int idle_polls = 0; idle_polls < kIdlePolls;) {
      const bool idle = !state_->handling_command.load() && state_->command_receiver.buffered() == 0 &&
                        state_->command_receiver.waiting_senders() == 0;
      idle_polls = idle ? idle_polls + 1 : 0;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("command loop never became idle");
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
  }

  RuntimeState& state() { return *state_; }
  const ActiveTask* task() const { return state_->coordinator.task(); }
  std::string trace() const { return task() ? task()->trace_id : std::string(); }

  // The handler calls the recording fakes saw, in order ("start_recording short main_key", ...).
  std::vector<std::string> calls() const {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(calls_mutex_);
    calls_.clear();
  }
  void record_call(std::string call) {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back(std::move(call));
  }

  // The payloads of "task_state_changed", in order.
  std::vector<std::string> state_events() const {
    std::vector<std::string> out;
    for (const auto& e : app->of("task_state_changed")) out.push_back(e.payload);
    return out;
  }

  base::FrozenClock clock;
  base::CapturedLines lines;
  std::shared_ptr<FakeEmitter> app = std::make_shared<FakeEmitter>();
  std::shared_ptr<FakeTelemetry> telemetry = std::make_shared<FakeTelemetry>();
  std::shared_ptr<FakePreferences> prefs = std::make_shared<FakePreferences>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  SharedAppStatus status = default_app_status();
  DuckingSlot ducking = std::make_shared<base::Mutex<std::unique_ptr<AudioDuckingHandle>>>();
  CaptureStateFlag flag;
  QueuedJobs jobs;
  std::optional<RuntimeSender> sender;  // the end the hooks, workers and commands hold
  // Shut down first by the destructor, so no runtime thread outlives the fakes.
  std::unique_ptr<base::Runtime> runtime = std::make_unique<base::Runtime>(2, 2);

 private:
  static std::string trigger_name(RecordingTrigger t) {
    switch (t) {
      case RecordingTrigger::MainKey:
        return "main_key";
      case RecordingTrigger::ThirdKey:
        return "third_key";
      case RecordingTrigger::RoleCapture:
        break;
    }
    return "role_capture";
  }

  // As the recording start: the task, the recording and the timers its trigger arms.
  boost::asio::awaitable<void> fake_start(RuntimeState& s, PressType press, RecordingTrigger trigger) {
    record_call("start_recording " + std::string(press_type_name(press)) + " " + trigger_name(trigger));
    const ActiveTask* task = s.coordinator.create_task(press, kBenchTarget);
    if (!task) co_return;
    const std::string trace = task->trace_id;
    s.recording.emplace();
    s.recording->trigger = trigger;
    s.recording->trace_id = trace;
    if (trigger == RecordingTrigger::MainKey) arm_start_hold_timer(s, trace);
    if (trigger == RecordingTrigger::ThirdKey) {
      arm_third_key_hold_timer(s, trace);
      s.translation_candidate_trace = trace;
    }
    arm_recording_timeout_timer(s, trace);
    if (s.preferences->preferences_snapshot().mute_during_recording_enabled) arm_ducking_delay_timer(s, trace);
  }

  // As the recording stop: the timeout aborted, ducked audio back, the task on to Transcribing.
  boost::asio::awaitable<void> fake_stop(RuntimeState& s) {
    record_call("stop_recording");
    if (s.recording_timeout_timer) s.recording_timeout_timer->abort();
    s.recording_timeout_timer.reset();
    s.recording.reset();
    stop_audio_ducking(s);
    s.coordinator.transition_to(TaskState::Transcribing);
    co_return;
  }

  boost::asio::awaitable<void> fake_reset(RuntimeState& s) {
    record_call("reset_to_idle");
    reset_to_idle(s);
    co_return;
  }

  boost::asio::awaitable<void> named_call(std::string call) {
    record_call(std::move(call));
    co_return;
  }

  boost::asio::awaitable<void> fake_dispatch(RuntimeState& s, CoordinatorAction outcome) {
    record_call("dispatch_worker_outcome " + std::to_string(outcome.index()));
    co_await defaults_.dispatch_worker_outcome(s, std::move(outcome));
  }

  void install_recording_handlers() {
    RuntimeHandlers& h = state_->handlers;
    h.start_recording = [this](RuntimeState& s, PressType p, RecordingTrigger t) { return fake_start(s, p, t); };
    h.stop_recording = [this](RuntimeState& s) { return fake_stop(s); };
    h.reset_to_idle = [this](RuntimeState& s) { return fake_reset(s); };
    h.undo_last_insert = [this](RuntimeState&) { return named_call("undo_last_insert"); };
    h.send_action = [this](RuntimeState&) { return named_call("send_action"); };
    h.show_busy_hint = [this](RuntimeState&) { return named_call("show_busy_hint"); };
    h.dispatch_worker_outcome = [this](RuntimeState& s, CoordinatorAction a) { return fake_dispatch(s, std::move(a)); };
  }

  RuntimeHandlers defaults_ = default_runtime_handlers();
  std::unique_ptr<RuntimeState> owned_;
  RuntimeState* state_ = nullptr;
  std::optional<base::TaskHandle<void>> loop_;
  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
};

}  // namespace voxella::app::runtime::testing
