/*
 * Maintains the process's status record as tasks move through their stages. Each setter hands a
 * small lambda to update, which takes the write lock, lets the lambda edit the record in place and
 * releases the lock on return. The setters touch different sets of fields, so choosing one decides
 * what survives: a plain return to idle keeps a pending insert and the last error visible.
 */
#include "app/runtime/loop/app_status.h"

#include <fmt/format.h>

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kIdle = "idle";

// The first dereference unwraps the lock attempt, the second reaches the record through the guard.
// The change runs with the write lock held, so it must stay short and must not call another setter
// on the same status.
template <class F>
void update(const SharedAppStatus& status, F&& change) {
  auto guard = status->write();
  if (!guard) return;
  change(**guard);
}

}  // namespace

SharedAppStatus default_app_status() {
  AppStatus status;
  status.version = std::string(kAppVersion);
  return std::make_shared<base::RwLock<AppStatus>>(std::move(status));
}

// The trace id is copied into the record because the view may not outlive the call; no setter here
// clears it, so it still names the latest recording once the state is idle.
void set_status_recording(const SharedAppStatus& status, std::string_view trace_id) {
  update(status, [&](AppStatus& s) {
    s.current_state = "recording";
    s.last_task_trace_id = std::string(trace_id);
  });
}

void set_status_transcribing(const SharedAppStatus& status) {
  update(status, [](AppStatus& s) { s.current_state = "transcribing"; });
}

void set_status_organizing(const SharedAppStatus& status) {
  update(status, [](AppStatus& s) { s.current_state = "organizing"; });
}

void set_status_injecting(const SharedAppStatus& status) {
  update(status, [](AppStatus& s) { s.current_state = "injecting"; });
}

void set_status_idle(const SharedAppStatus& status) {
  update(status, [](AppStatus& s) { s.current_state = kIdle; });
}

// Unlike set_status_idle, this also drops the pending insert; the flag and the character count
// change under one lock, so a reader cannot see one without the other.
void reset_status_idle(const SharedAppStatus& status) {
  update(status, [](AppStatus& s) {
    s.current_state = kIdle;
    s.has_pending_insert = false;
    s.pending_insert_text_chars.reset();
  });
}

void set_status_pending_insert(const SharedAppStatus& status, std::uint64_t chars) {
  update(status, [&](AppStatus& s) {
    s.has_pending_insert = true;
    s.pending_insert_text_chars = chars;
  });
}

void clear_status_pending_insert(const SharedAppStatus& status) {
  update(status, [](AppStatus& s) {
    s.has_pending_insert = false;
    s.pending_insert_text_chars.reset();
  });
}

void set_status_idle_with_error(const SharedAppStatus& status, std::string_view code, std::string_view message) {
  update(status, [&](AppStatus& s) {
    s.current_state = kIdle;
    s.last_error = fmt::format("{}: {}", code, message);
  });
}

// For code ERR_LLM_003 and message "down", last_error becomes "ERR_LLM_003: down" and
// last_task_result "failed:ERR_LLM_003", the latter without a space.
void set_status_failed(const SharedAppStatus& status, std::string_view code, std::string_view message) {
  update(status, [&](AppStatus& s) {
    s.current_state = kIdle;
    s.last_error = fmt::format("{}: {}", code, message);
    s.last_task_result = fmt::format("failed:{}", code);
  });
}

}  // namespace voxella::app::runtime
