#pragma once
// PostInsertActionWindow: the last insertion, kept for 5 s so the undo action can erase it and
// the send action can press Enter in the same window.
//
// One instance per process, shared by the command loop (which opens, clears and finishes it and
// runs undo and send) and the mouse trigger's hook thread (send_action_available). One read-write
// lock guards the slot: open and clear hold it exclusively, everything else shares it.
//
// A snapshot is live while fewer than 5 whole seconds have passed since it was opened (4.999 s is
// live, 5.000 s is not). An expired snapshot is not removed; readers treat it like an empty slot.
// No operation reports an error; after a failure inside an earlier holder of the lock the readers
// answer nothing or false, open stores nothing, and clear still empties the slot.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/loop/runtime_ports.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "base/runtime/clock.h"
#include "core/assistant/focus_rules.h"
#include "base/sync.h"

namespace voxella::app::runtime {

inline constexpr std::chrono::seconds kPostInsertLiveSeconds{5};

struct PostInsertSnapshot {
  std::string trace_id;  // empty for a direct HelpMeDo answer injection
  std::string text;
  FocusSnapshot target;
  base::Clock::time_point opened_at;
  std::size_t char_count = 0;  // Unicode scalars of text, counted when opened
};

// Whether a snapshot opened at `opened_at` is still live now.
bool post_insert_live(base::Clock::time_point opened_at);

class PostInsertActionWindow {
 public:
  // The focus check is the delivery layer's fail-closed rule unless a test replaces it.
  explicit PostInsertActionWindow(std::shared_ptr<const PreferencesSource> preferences,
                                  FocusMatcher focus_matches = core::focus_target_matches);
  // The mouse hook captures a pointer to it.
  PostInsertActionWindow(const PostInsertActionWindow&) = delete;
  PostInsertActionWindow& operator=(const PostInsertActionWindow&) = delete;

  // Replaces the slot with a new snapshot opened now.
  void open_post_insert_window(std::string trace_id, std::string text, FocusSnapshot target);
  // A copy of the live snapshot, if any; the slot keeps it.
  std::optional<PostInsertSnapshot> take_post_insert_snapshot();
  std::optional<std::size_t> post_insert_char_count();
  // False for an empty or expired slot; else the focus check of `current` against the target.
  bool post_insert_focus_matches(const FocusSnapshot& current);
  void clear_post_insert_window();
  // Log the finished action (even for an expired snapshot), then clear.
  void finish_post_insert_undo();
  void finish_post_insert_send();
  // Whether the send action may act now: send mode not disabled and a live snapshot whose target
  // is `current`. Called from the mouse hook: no I/O, only the slot's shared lock.
  bool send_action_available(const FocusSnapshot& current);

 private:
  void finish_with(std::string_view what);

  std::shared_ptr<const PreferencesSource> preferences_;
  FocusMatcher focus_matches_;
  base::RwLock<std::optional<PostInsertSnapshot>> slot_;
};

}  // namespace voxella::app::runtime
