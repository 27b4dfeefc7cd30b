#pragma once
// AppStatus: what the status command answers about the runtime. One record for the process,
// behind a read-write lock shared by the command loop (the only writer, through the setters) and
// the command layer (readers on other threads). Each setter changes only its own fields and holds
// the write lock only for that; when the lock is poisoned the update is skipped silently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace voxella::app::runtime {

inline constexpr std::string_view kAppVersion = "0.2.8";

struct AppStatus {
  std::string current_state = "idle";  // "idle", "recording", ... "waiting_insert"
  std::optional<std::string> last_task_trace_id;
  std::optional<std::string> last_task_result;
  std::optional<std::string> last_task_press_type;
  std::optional<std::uint64_t> last_task_duration_ms;
  bool has_pending_insert = false;
  std::optional<std::uint64_t> pending_insert_text_chars;
  std::optional<std::string> last_error;
  std::string version = std::string(kAppVersion);

  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

// The JSON form, keys in declaration order, absent values as null.
void write_json(std::string& out, const AppStatus& status);

using SharedAppStatus = std::shared_ptr<base::RwLock<AppStatus>>;

// The start-up record, built once by the shell and shared.
SharedAppStatus default_app_status();

void set_status_recording(const SharedAppStatus& status, std::string_view trace_id);
void set_status_transcribing(const SharedAppStatus& status);
void set_status_organizing(const SharedAppStatus& status);
void set_status_injecting(const SharedAppStatus& status);
void set_status_idle(const SharedAppStatus& status);
// Idle without a pending insert.
void reset_status_idle(const SharedAppStatus& status);
void set_status_pending_insert(const SharedAppStatus& status, std::uint64_t chars);
void clear_status_pending_insert(const SharedAppStatus& status);
// Idle with last_error "{code}: {message}".
void set_status_idle_with_error(const SharedAppStatus& status, std::string_view code, std::string_view message);
// As set_status_idle_with_error, and last_task_result "failed:{code}".
void set_status_failed(const SharedAppStatus& status, std::string_view code, std::string_view message);

}  // namespace voxella::app::runtime
