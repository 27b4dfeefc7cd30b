#pragma once
// What automatic dictionary learning remembers of the program's own insertions: the last few
// insertions per window, whether the user edited in that window since, and the field's text as
// read shortly after the last edit. A send in the window hands the edited insertions over.
//
// Owned by the runtime state and used only from its command loop, one command at a time, so it
// holds no lock. Every age is read from the clock handed in (the project clock in the program);
// an age is 0 when the clock went back, and the limits are inclusive. Log lines carry the trace
// id, the application name and counts, never the text.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "model/finished_task.h"

namespace voxella::core {

inline constexpr std::size_t kMaxTrackedInsertionChars = 1000;
inline constexpr std::size_t kMaxInsertionsPerWindow = 5;
inline constexpr base::Clock::duration kInsertionEditWindow = std::chrono::seconds{300};
inline constexpr base::Clock::duration kContextSnapshotFreshness = std::chrono::seconds{3};

// A window's identity here: the executable path trimmed and lower-cased (full Unicode), and the
// normalised title. The application name plays no part.
struct WindowKey {
  std::string executable;
  std::string title;

  friend auto operator<=>(const WindowKey&, const WindowKey&) = default;
};
WindowKey window_key(const model::FocusSnapshot& focus);

struct TrackedInsertion {
  std::string trace_id;
  model::FocusSnapshot focus;
  std::string inserted_text;
  std::optional<std::string> cursor_before;
  std::optional<std::string> cursor_after;
  base::Clock::time_point recorded_at{};
  bool edited = false;
};

struct ContextSnapshot {
  std::string text;
  base::Clock::time_point captured_at{};
};

class InsertionTracker {
 public:
  using ClockFn = std::function<base::Clock::time_point()>;

  explicit InsertionTracker(ClockFn clock = &base::Clock::now) : clock_(std::move(clock)) {}

  // Remembers an insertion unless the window is sensitive or the text is blank or too long; the
  // window keeps its five newest.
  void record_inserted_text_for_learning(std::string trace_id, model::FocusSnapshot focus, std::string inserted_text,
                                         std::optional<std::string> cursor_before,
                                         std::optional<std::string> cursor_after);
  // Marks the window's insertions of the last 300 s as edited.
  void mark_insertions_edited(const model::FocusSnapshot& focus);
  // Keeps the field's text of the window, replacing the one before.
  void store_context_snapshot(const model::FocusSnapshot& focus, std::string text);
  // A copy of the window's snapshot while it is at most 3 s old; it stays stored.
  std::optional<ContextSnapshot> fresh_context_snapshot(const model::FocusSnapshot& focus) const;
  // The window's edited insertions of the last 300 s, newest first; they leave the tracker, and a
  // window left without insertions is forgotten.
  std::vector<TrackedInsertion> take_window_insertions(const model::FocusSnapshot& focus);

  // For tests: the number of windows with insertions and a window's queue length.
  std::size_t window_count() const { return insertions_.size(); }
  std::size_t insertion_count(const model::FocusSnapshot& focus) const;

 private:
  base::Clock::duration age(base::Clock::time_point then, base::Clock::time_point now) const;

  ClockFn clock_;
  std::map<WindowKey, std::deque<TrackedInsertion>> insertions_;  // newest at the front
  std::map<WindowKey, ContextSnapshot> snapshots_;
};

}  // namespace voxella::core
