/*
 * Gives the runtime in-memory versions of its emitter, preferences, history, telemetry and audio
 * ducking, plus a queue for blocking jobs. Calls from the runtime append to public vectors or
 * raise a counter that a test reads afterwards; in the other direction, a test steers the runtime
 * by setting prefs or refusal.
 */
#pragma once
// Fakes of the runtime's neighbours for the runtime tests. They record what the runtime asked of
// them; blocking jobs are queued and run only when a test says so, which shows that the runtime
// never waits for them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/runtime_ports.h"
#include "app/runtime/task_coordinator.h"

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
  // Matches on the event name alone, so broadcasts and emits to a window come back together, in
  // sending order.
  std::vector<Emitted> of(std::string_view event) const {
    std::vector<Emitted> out;
    for (const auto& e : sent) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

  std::vector<Emitted> sent;
  // While set, both emit calls return this text as an error and add nothing to sent.
  std::optional<std::string> refusal;

 private:
  base::Result<void> record(std::string_view window, std::string_view event, std::string_view payload) {
    if (refusal) return base::Err(*refusal);
    sent.push_back({std::string(window), std::string(event), std::string(payload)});
    return base::Ok();
  }
};

class FakePreferences : public PreferencesSource {
 public:
  RuntimePreferences preferences_snapshot() const override { return prefs; }
  RuntimePreferences prefs;
};

class FakeHistory : public HistoryService {
 public:
  void lazy_clean_expired_history(std::int64_t retention_s) override { cleanups.push_back(retention_s); }
  std::vector<std::int64_t> cleanups;
};

class FakeTelemetry : public TelemetryService {
 public:
  void record_error_log(const ErrorLogRecord& entry) override { errors.push_back(entry); }
  // Both vectors grow together: entry i of archived_with_history tells whether record i came with
  // a history service.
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
  // Counts into the caller's variable, which must outlive the handle and can still be read once
  // the handle is gone.
  explicit FakeDucking(int& restores) : restores_(restores) {}
  void restore() override { ++restores_; }

 private:
  int& restores_;
};

// Collects blocking jobs; run() executes and forgets them.
struct QueuedJobs {
  std::vector<std::function<void()>> jobs;
  BlockingSpawner spawner() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run() {
    // Taken out before running, so a job that spawns another appends to the member and not to the
    // vector being iterated; the new job waits for the next run().
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& j : pending) j();
  }
};

}  // namespace voxella::app::runtime::testing
