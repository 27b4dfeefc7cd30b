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
#include "model/task_records.h"

namespace voxella::app::runtime {

inline constexpr std::string_view kAppVersion = "0.2.8";

// The status record and its JSON form are the shared model's; the runtime keeps it current.
using model::AppStatus;

using SharedAppStatus = std::shared_ptr<base::RwLock<AppStatus>>;

// The start-up record (state "idle", this build's version), built once by the shell and shared.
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
