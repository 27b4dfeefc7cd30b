#pragma once
// The runtime's ports over the landed services: the preferences store, the storage telemetry and
// history jobs, and the framework's emits. The shell builds these once at start-up and hands them
// to the runtime state; the runtime sees only the ports.

#include <memory>

#include "adapters/storage/history_jobs.h"
#include "adapters/storage/history_store.h"
#include "adapters/storage/preferences_store.h"
#include "adapters/storage/telemetry_service.h"
#include "app/runtime/loop/runtime_ports.h"
#include "framework/app.h"
#include "platform/os/os_ports.h"
#include "desktop/context/context_capture.h"
#include "desktop/context/uia_context.h"

namespace voxella::app::runtime {

// The store's own snapshot: the model's Preferences record, never a copy of its fields.
class StorePreferences final : public PreferencesSource {
 public:
  explicit StorePreferences(std::shared_ptr<storage::PreferencesStore> store) : store_(std::move(store)) {}
  Preferences preferences_snapshot() const override { return store_->preferences_snapshot(); }

 private:
  std::shared_ptr<storage::PreferencesStore> store_;
};

// The history of the database (the normal path, or after app.db came back from a degraded start).
class StorageHistory final : public HistoryService {
 public:
  explicit StorageHistory(storage::SharedHistoryService history) : history_(std::move(history)) {}
  void lazy_clean_expired_history(std::int64_t retention_s) override;
  void update_history_text(const TaskRecord& record, std::string_view trace_id,
                           const std::optional<std::string>& final_text, const std::optional<std::string>& raw_asr,
                           const std::optional<std::string>& llm_provider, EventEmitter& app) override;
  void update_history_output(const TaskRecord& record, std::string_view trace_id, std::uint64_t output_chars,
                             const std::optional<std::string>& llm_provider, EventEmitter& app) override;
  const storage::SharedHistoryService& store() const { return history_; }

 private:
  storage::SharedHistoryService history_;
};

// Telemetry files and tables. save_from_archive writes the history row only when the runtime has
// a history: the StorageHistory it is given, whose store the row goes to.
class StorageTelemetry final : public TelemetryService {
 public:
  explicit StorageTelemetry(storage::SharedTelemetryService telemetry) : telemetry_(std::move(telemetry)) {}
  void record_error_log(const ErrorLogRecord& entry) override;
  void save_from_archive(const TaskRecord& record, HistoryService* history, EventEmitter& app) override;

 private:
  storage::SharedTelemetryService telemetry_;
};

// The framework application's broadcast and single-window emits; the payload must be JSON.
class AppEmitter final : public EventEmitter {
 public:
  explicit AppEmitter(framework::App& app) : app_(app) {}
  base::Result<void> emit(std::string_view event, std::string_view payload_json) override;
  base::Result<void> emit_to(std::string_view window_label, std::string_view event,
                             std::string_view payload_json) override;
  bool has_window(std::string_view window_label) const override { return app_.get_window(window_label) != nullptr; }

 private:
  framework::App& app_;
};

// The HelpMeDo task manager's broadcasts over the runtime emitter it shares for the process.
class SharedEmitterSink final : public storage::EventSink {
 public:
  explicit SharedEmitterSink(std::shared_ptr<EventEmitter> app) : app_(std::move(app)) {}
  base::Result<void> broadcast(std::string_view event, std::string_view payload_json) override {
    return app_->emit(event, payload_json);
  }

 private:
  std::shared_ptr<EventEmitter> app_;
};

// The desktop context over the platform's capture and the build's OS ports; Ctrl+C is refused
// for windows `router` sends to scene Command; the UI Automation reads run on `runtime`'s blocking
// pool. The ports, the router and the runtime must outlive it.
class PlatformDesktopContext final : public DesktopContext {
 public:
  PlatformDesktopContext(platform::os::OsPorts ports, std::shared_ptr<const core::ContextRouter> router,
                         base::Runtime& runtime);
  core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id) override {
    return capture_.snapshot_clipboard_baseline(std::move(trace_id));
  }
  std::uint32_t clipboard_sequence() override { return capture_.clipboard_sequence(); }
  std::optional<core::ClipboardContext> capture_clipboard_context() override {
    return capture_.capture_clipboard_context();
  }
  std::optional<std::string> capture_selection_via_copy(const FocusSnapshot& target) override {
    return capture_.capture_selection_via_copy(target);
  }
  FocusSnapshot capture_focus_snapshot() override;
  boost::asio::awaitable<desktop::UiaCursorContext> read_cursor_context() override {
    return uia_.read_cursor_context();
  }
  boost::asio::awaitable<std::optional<std::string>> read_focused_text() override {
    return uia_.read_focused_text();
  }

 private:
  std::shared_ptr<const core::ContextRouter> router_;
  platform::os::WindowPort& windows_;
  desktop::UiaReaders uia_;
  desktop::ContextCapture capture_;
};

// The storage jobs' event sink over a runtime emitter.
class EmitterSink final : public storage::EventSink {
 public:
  explicit EmitterSink(EventEmitter& app) : app_(app) {}
  base::Result<void> broadcast(std::string_view event, std::string_view payload_json) override {
    return app_.emit(event, payload_json);
  }

 private:
  EventEmitter& app_;
};

}  // namespace voxella::app::runtime
