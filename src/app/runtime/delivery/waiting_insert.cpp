/*
 * Keeps one text that waits for its window and decides whether it may still be inserted, or may
 * replace a selection. Saving fills the public slots and the checks only read them, so an expired
 * entry is refused yet stays stored. Ages are measured on base::Clock from the created_at of the
 * entries themselves.
 */
#include "app/runtime/delivery/waiting_insert.h"

#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace {

bool older_than(base::Clock::time_point created_at, base::Clock::duration lifetime) {
  return base::Clock::now() - created_at > lifetime;
}

}  // namespace

ReplaceGuard new_replace_guard(std::string task_id, std::string trace_id, FocusSnapshot target,
                               std::string_view selected_text) {
  return ReplaceGuard{std::move(task_id), std::move(trace_id), std::move(target),
                      core::new_selection_guard(selected_text), base::Clock::now()};
}

WaitingInsertManager::WaitingInsertManager(TitleNormalizer normalize_title)
    : normalize_title_(std::move(normalize_title)) {}

void WaitingInsertManager::save_pending_insert(PendingInsert p) {
  // Logged before the move below, which takes the strings out of p.
  base::log_linef("[waiting_insert] pending saved: trace={}, text_len={}", p.trace_id,
                  base::utf8::count_scalars(p.text));
  pending = std::move(p);
  replace_guard.reset();
}

void WaitingInsertManager::save_pending_insert_guarded(PendingInsert p, ReplaceGuard guard) {
  base::log_linef("[waiting_insert] pending saved with replace guard: trace={}, text_len={}", p.trace_id,
                  base::utf8::count_scalars(p.text));
  pending = std::move(p);
  replace_guard = std::move(guard);
}

bool WaitingInsertManager::pending_insert_matches_target(const FocusSnapshot& current) const {
  if (!pending) return false;
  if (older_than(pending->created_at, kPendingInsertLifetime)) return false;
  if (!base::ascii_iequals(pending->target.app_executable, current.app_executable)) return false;
  // A target saved without a title matches on the executable alone; a saved title does not match a
  // window that now has none.
  if (pending->target.window_title.empty()) return true;
  if (current.window_title.empty()) return false;
  return normalize_title_(pending->target.window_title) == normalize_title_(current.window_title);
}

std::variant<ReplaceTarget, ReplaceRefusal> WaitingInsertManager::find_replace_target(std::string_view task_id) const {
  // The order of the checks decides the reason reported: a guard of another task that is also too
  // old yields TaskMismatch, not Expired.
  if (!pending) return ReplaceRefusal::NoPending;
  if (!replace_guard) return ReplaceRefusal::NoGuard;
  if (replace_guard->task_id != task_id) return ReplaceRefusal::TaskMismatch;
  if (replace_guard->trace_id != pending->trace_id) return ReplaceRefusal::TraceMismatch;
  if (older_than(pending->created_at, kPendingInsertLifetime) ||
      older_than(replace_guard->created_at, kReplaceGuardLifetime)) {
    return ReplaceRefusal::Expired;
  }
  // Both pointers lead into the optionals of this manager, so clearing or replacing an entry makes
  // its pointer unusable.
  return ReplaceTarget{&*pending, &*replace_guard};
}

}  // namespace voxella::app::runtime
