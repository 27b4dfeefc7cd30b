#include "core/refine/insertion_tracker.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "core/config/context_router.h"
#include "core/assistant/focus_rules.h"
#include "core/assistant/sensitive_window.h"

namespace voxella::core {
namespace {

constexpr std::string_view kSensitiveSkipLine =
    "[auto_dict_track] reason=sensitive_window_skip stage=record trace={} app={}";
constexpr std::string_view kEmptySkipLine = "[auto_dict_track] reason=empty_inserted_skip stage=record trace={} app={}";
constexpr std::string_view kTooLongSkipLine =
    "[auto_dict_track] reason=inserted_too_long_skip stage=record trace={} app={} inserted_cp={}";
constexpr std::string_view kRecordedLine =
    "[auto_dict_track] reason=recorded stage=record trace={} app={} inserted_cp={} field_records={}";

}  // namespace

WindowKey window_key(const model::FocusSnapshot& focus) {
  return WindowKey{lower_case(base::utf8::trim(focus.app_executable)), normalize_window_title(focus.window_title)};
}

base::Clock::duration InsertionTracker::age(base::Clock::time_point then, base::Clock::time_point now) const {
  return now > then ? now - then : base::Clock::duration::zero();
}

void InsertionTracker::record_inserted_text_for_learning(std::string trace_id, model::FocusSnapshot focus,
                                                         std::string inserted_text,
                                                         std::optional<std::string> cursor_before,
                                                         std::optional<std::string> cursor_after) {
  if (is_sensitive_window(focus)) {
    base::log_linef(kSensitiveSkipLine, trace_id, focus.app_name);
    return;
  }
  const std::size_t chars = base::utf8::count_scalars(inserted_text);
  if (chars == 0 || base::utf8::trim(inserted_text).empty()) {
    base::log_linef(kEmptySkipLine, trace_id, focus.app_name);
    return;
  }
  if (chars > kMaxTrackedInsertionChars) {
    base::log_linef(kTooLongSkipLine, trace_id, focus.app_name, chars);
    return;
  }
  std::deque<TrackedInsertion>& queue = insertions_[window_key(focus)];
  std::string app_name = focus.app_name;
  queue.push_front(TrackedInsertion{trace_id, std::move(focus), std::move(inserted_text), std::move(cursor_before),
                                    std::move(cursor_after), clock_(), false});
  while (queue.size() > kMaxInsertionsPerWindow) queue.pop_back();
  base::log_linef(kRecordedLine, trace_id, app_name, chars, queue.size());
}

void InsertionTracker::mark_insertions_edited(const model::FocusSnapshot& focus) {
  const auto found = insertions_.find(window_key(focus));
  if (found == insertions_.end()) return;
  const base::Clock::time_point now = clock_();
  for (TrackedInsertion& entry : found->second) {
    if (age(entry.recorded_at, now) <= kInsertionEditWindow) entry.edited = true;
  }
}

void InsertionTracker::store_context_snapshot(const model::FocusSnapshot& focus, std::string text) {
  snapshots_.insert_or_assign(window_key(focus), ContextSnapshot{std::move(text), clock_()});
}

std::optional<ContextSnapshot> InsertionTracker::fresh_context_snapshot(const model::FocusSnapshot& focus) const {
  const auto found = snapshots_.find(window_key(focus));
  if (found == snapshots_.end()) return std::nullopt;
  if (age(found->second.captured_at, clock_()) > kContextSnapshotFreshness) return std::nullopt;
  return found->second;
}

std::vector<TrackedInsertion> InsertionTracker::take_window_insertions(const model::FocusSnapshot& focus) {
  const auto found = insertions_.find(window_key(focus));
  if (found == insertions_.end()) return {};
  const base::Clock::time_point now = clock_();
  std::vector<TrackedInsertion> taken;
  std::deque<TrackedInsertion> kept;
  for (TrackedInsertion& entry : found->second) {
    if (entry.edited && age(entry.recorded_at, now) <= kInsertionEditWindow) {
      taken.push_back(std::move(entry));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  if (kept.empty()) {
    insertions_.erase(found);
  } else {
    found->second = std::move(kept);
  }
  return taken;
}

std::size_t InsertionTracker::insertion_count(const model::FocusSnapshot& focus) const {
  const auto found = insertions_.find(window_key(focus));
  return found == insertions_.end() ? 0 : found->second.size();
}

}  // namespace voxella::core
