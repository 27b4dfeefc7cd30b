#pragma once
// Fakes of the runtime's neighbours for the runtime tests. They record what the runtime asked of
// them; blocking jobs are queued and run only when a test says so, which shows that the runtime
// never waits for them. The emitter and the audio fake lock what they record, so a test may read
// them while the command loop runs on the async runtime's threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/runtime/loop/runtime_ports.h"
#include "app/runtime/loop/task_coordinator.h"

namespace voxella::app::runtime::testing {

struct Emitted {
  std::string window;  // "" for a broadcast
  std::string event;
  std::string payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

class FakeEmitter : public EventEmitter {
 public:
  base::Result<void> emit(std::string_view event, std::string_view payload) override {
    return record("", event, payload);
  }
  base::Result<void> emit_to(std::string_view window, std::string_view event, std::string_view payload) override {
    return record(window, event, payload);
  }
  std::vector<Emitted> of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : sent) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

  std::vector<Emitted> all() const {
    std::lock_guard lock(mutex_);
    return sent;
  }

  bool has_window(std::string_view window) const override {
    std::lock_guard lock(mutex_);
    return !missing_windows.contains(window);
  }

  std::vector<Emitted> sent;
  std::optional<std::string> refusal;
  std::set<std::string, std::less<>> missing_windows;  // every other label exists

 private:
  base::Result<void> record(std::string_view window, std::string_view event, std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (refusal) return base::Err(*refusal);
    sent.push_back({std::string(window), std::string(event), std::string(payload)});
    return base::Ok();
  }
  mutable std::mutex mutex_;
};

class FakePreferences : public PreferencesSource {
 public:
  Preferences preferences_snapshot() const override { return prefs; }
  Preferences prefs;
};

class FakeHistory : public HistoryService {
 public:
  void lazy_clean_expired_history(std::int64_t retention_s) override { cleanups.push_back(retention_s); }
  // One call of either shown-result update: the text is absent for the count-only one.
  struct Update {
    TaskRecord record;
    std::string trace_id;
    std::optional<std::string> final_text;
    std::optional<std::string> raw_asr;
    std::uint64_t output_chars = 0;
    std::optional<std::string> llm_provider;
  };
  void update_history_text(const TaskRecord& record, std::string_view trace_id,
                           const std::optional<std::string>& final_text, const std::optional<std::string>& raw_asr,
                           const std::optional<std::string>& llm_provider, EventEmitter&) override {
    text_updates.push_back({record, std::string(trace_id), final_text, raw_asr, 0, llm_provider});
  }
  void update_history_output(const TaskRecord& record, std::string_view trace_id, std::uint64_t output_chars,
                             const std::optional<std::string>& llm_provider, EventEmitter&) override {
    output_updates.push_back({record, std::string(trace_id), std::nullopt, std::nullopt, output_chars, llm_provider});
  }
  std::vector<std::int64_t> cleanups;
  std::vector<Update> text_updates;
  std::vector<Update> output_updates;
};

class FakeTelemetry : public TelemetryService {
 public:
  void record_error_log(const ErrorLogRecord& entry) override { errors.push_back(entry); }
  void save_from_archive(const TaskRecord& record, HistoryService* history, EventEmitter&) override {
    archived.push_back(record);
    archived_with_history.push_back(history != nullptr);
  }
  std::vector<ErrorLogRecord> errors;
  std::vector<TaskRecord> archived;
  std::vector<bool> archived_with_history;
};

class FakeDucking : public AudioDuckingHandle {
 public:
  explicit FakeDucking(int& restores) : restores_(restores) {}
  void restore() override { ++restores_; }

 private:
  int& restores_;
};

// Audio services that capture nothing: they count prewarm and capture calls, answer a capture
// start with `start_result` (none: the one-shot closes without a value, as a broken audio thread's
// would) and hand out ducking handles that count their restores.
class FakeAudio : public AudioServices {
 public:
  void rearm_mic_prewarm(std::size_t block_capacity, std::optional<std::string> mic_device_id) override {
    std::lock_guard lock(mutex_);
    prewarms.emplace_back(block_capacity, std::move(mic_device_id));
  }
  CaptureStartReceiver start_audio_capture(std::uint64_t block_capacity,
                                           std::optional<std::string> mic_device_id) override {
    auto [sender, receiver] = base::make_oneshot<CaptureStartResult>();
    std::function<CaptureStartResult()> result;
    {
      std::lock_guard lock(mutex_);
      capture_starts_.emplace_back(block_capacity, std::move(mic_device_id));
      result = start_result;
    }
    if (result) static_cast<void>(std::move(sender).send(result()));
    return std::move(receiver);
  }
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> capture_start_calls() const {
    std::lock_guard lock(mutex_);
    return capture_starts_;
  }
  std::unique_ptr<AudioDuckingHandle> start_audio_ducking() override {
    ++ducking_starts;
    return std::make_unique<CountingDucking>(restores);
  }
  std::vector<std::pair<std::size_t, std::optional<std::string>>> prewarm_calls() const {
    std::lock_guard lock(mutex_);
    return prewarms;
  }

  std::atomic<int> ducking_starts{0};
  std::atomic<int> restores{0};
  // Set before the runtime starts; read under the fake's lock at each start.
  std::function<CaptureStartResult()> start_result;

 private:
  class CountingDucking : public AudioDuckingHandle {
   public:
    explicit CountingDucking(std::atomic<int>& restores) : restores_(restores) {}
    void restore() override { ++restores_; }

   private:
    std::atomic<int>& restores_;
  };
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::optional<std::string>>> prewarms;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> capture_starts_;
};

// Collects blocking jobs; run() executes and forgets them.
struct QueuedJobs {
  std::vector<std::function<void()>> jobs;
  BlockingSpawner spawner() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    };
  }
  void run() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex);
      pending = std::move(jobs);
      jobs.clear();
    }
    for (auto& j : pending) j();
  }
  std::mutex mutex;
};

}  // namespace voxella::app::runtime::testing
