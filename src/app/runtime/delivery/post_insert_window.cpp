/*
 * Holds one snapshot of the last insertion behind a read-write lock and answers whether a
 * follow-up action may still use it. Opening replaces the snapshot, the readers copy or test it,
 * and finishing logs it and then clears the slot. Its age is worked out at each read, so no timer
 * is needed here.
 */
#include "app/runtime/delivery/post_insert_window.h"

#include <utility>

#include "base/log.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace {
constexpr std::string_view kUndoDone = "撤销完成";
constexpr std::string_view kSendDone = "发送完成";
}  // namespace

bool post_insert_live(base::Clock::time_point opened_at) {
  auto elapsed = base::Clock::now() - opened_at;
  // A clock reading earlier than the opening time counts as age zero, so the snapshot is live.
  if (elapsed < base::Clock::duration::zero()) elapsed = base::Clock::duration::zero();
  // The cast drops the fraction: 4.2 s becomes 4 and passes the test.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kPostInsertLiveSeconds;
}

PostInsertActionWindow::PostInsertActionWindow(std::shared_ptr<const PreferencesSource> preferences,
                                               FocusMatcher focus_matches)
    : preferences_(std::move(preferences)), focus_matches_(std::move(focus_matches)) {}

void PostInsertActionWindow::open_post_insert_window(std::string trace_id, std::string text, FocusSnapshot target) {
  // The count and the trace copy are made before both strings are moved away, as the log line
  // after the lock's release still needs them.
  const std::size_t chars = base::utf8::count_scalars(text);
  const std::string trace_for_log = trace_id;
  if (auto slot = slot_.write()) {
    **slot = PostInsertSnapshot{std::move(trace_id), std::move(text), std::move(target), base::Clock::now(), chars};
  }
  base::log_linef("[post_insert] 动作窗口已开启: {} 字符, 5 秒内可发送/撤销 (trace={})", chars, trace_for_log);
}

std::optional<PostInsertSnapshot> PostInsertActionWindow::take_post_insert_snapshot() {
  auto slot = slot_.read();
  // The two empty cases differ: no slot means the lock was refused after a failure in an earlier
  // holder, while an empty optional means nothing is stored.
  if (!slot || !**slot || !post_insert_live((**slot)->opened_at)) return std::nullopt;
  return **slot;
}

std::optional<std::size_t> PostInsertActionWindow::post_insert_char_count() {
  auto slot = slot_.read();
  if (!slot || !**slot || !post_insert_live((**slot)->opened_at)) return std::nullopt;
  return (**slot)->char_count;
}

bool PostInsertActionWindow::post_insert_focus_matches(const FocusSnapshot& current) {
  auto slot = slot_.read();
  if (!slot || !**slot || !post_insert_live((**slot)->opened_at)) return false;
  // The matcher runs under the shared lock, so it must not open or clear this window, which would
  // need the exclusive lock.
  return focus_matches_(current, (**slot)->target);
}

void PostInsertActionWindow::clear_post_insert_window() {
  // Emptying is safe even after a failure inside an earlier holder: nothing half-written survives.
  auto slot = slot_.write_ignoring_poison();
  slot->reset();
}

void PostInsertActionWindow::finish_with(std::string_view what) {
  {
    auto slot = slot_.read();
    if (slot && **slot) {
      base::log_linef("[post_insert] {}: {} 字符 (trace={})", what, (**slot)->char_count, (**slot)->trace_id);
    }
  }  // the shared lock is released before the clear takes the exclusive one
  clear_post_insert_window();
}

void PostInsertActionWindow::finish_post_insert_undo() { finish_with(kUndoDone); }
void PostInsertActionWindow::finish_post_insert_send() { finish_with(kSendDone); }

bool PostInsertActionWindow::send_action_available(const FocusSnapshot& current) {
  // The mode is tested first, so a disabled send action never touches the slot's lock.
  const Preferences prefs = preferences_->preferences_snapshot();
  if (prefs.send_action_mode == SendActionMode::Disabled) return false;
  return post_insert_focus_matches(current);
}

}  // namespace voxella::app::runtime
