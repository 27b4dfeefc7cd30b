#pragma once
// WaitingInsertManager: the one text waiting for explicit insertion (its target window was not in
// front) and, beside it, the guard of a selection a HelpMeDo answer may replace.
//
// Touched only by the command loop. Expiry is not a timer: an old entry stays until replaced or
// taken, and only the checks treat it as gone. A pending insert is usable for 300 s (exactly 300 s
// still counts), a replace guard for 90 s. Saving a plain pending insert drops any guard, so a
// guard never outlives the text it was saved with.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/runtime/loop/runtime_ports.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/runtime/loop/task_types.h"
#include "base/runtime/clock.h"
#include "core/refine/selection_guard.h"

namespace voxella::app::runtime {

inline constexpr auto kPendingInsertLifetime = std::chrono::seconds{300};
inline constexpr auto kReplaceGuardLifetime = std::chrono::seconds{90};

using core::SelectionGuard;

struct PendingInsert {
  std::string trace_id;
  std::string text;
  FocusSnapshot target;
  base::Clock::time_point created_at;
  PressType press_type = PressType::Short;
};

struct ReplaceGuard {
  std::string task_id;  // the HelpMeDo task whose answer may replace the selection
  std::string trace_id;
  FocusSnapshot target;
  SelectionGuard selection;
  base::Clock::time_point created_at;
};

ReplaceGuard new_replace_guard(std::string task_id, std::string trace_id, FocusSnapshot target,
                               std::string_view selected_text);

enum class ReplaceRefusal { NoPending, NoGuard, TaskMismatch, TraceMismatch, Expired };

// Both entries of a replace, still in the store.
struct ReplaceTarget {
  const PendingInsert* pending;
  const ReplaceGuard* guard;
};

class WaitingInsertManager {
 public:
  explicit WaitingInsertManager(TitleNormalizer normalize_title);

  // Replaces the pending insert and drops any replace guard.
  void save_pending_insert(PendingInsert pending);
  // Replaces both.
  void save_pending_insert_guarded(PendingInsert pending, ReplaceGuard guard);
  // Whether the pending text is still valid and meant for the current foreground window.
  bool pending_insert_matches_target(const FocusSnapshot& current) const;
  // The pending insert and guard of `task_id`, or why a replace must not happen.
  std::variant<ReplaceTarget, ReplaceRefusal> find_replace_target(std::string_view task_id) const;

  // Taken, read and cleared by their callers directly (resume, dismiss, replace).
  std::optional<PendingInsert> pending;
  std::optional<ReplaceGuard> replace_guard;

 private:
  TitleNormalizer normalize_title_;
};

}  // namespace voxella::app::runtime
