/*
 * Changes the live hotkeys and keeps the preferences in step, and turns the hotkeys and the mouse
 * and keyboard hooks off and on together. The shortcut lock is held across the waits inside a
 * command, until its coroutine ends. A suspension is recorded in trigger_suspenders as a window
 * and page; resume_all empties that set after a successful registration, and the page-away
 * callback consults it to see whether a lost page leaves anything to resume. trigger_cells reads
 * the flags without taking that lock.
 */
#include "app/commands/shortcut_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/json/value.h"
#include "base/log.h"

namespace voxella::app::commands {
namespace {

using desktop::HotkeySlot;

constexpr std::string_view kNoManagerText = "hotkey manager unavailable";
constexpr std::string_view kShortcutNoStoreText = "preferences store unavailable";
constexpr std::string_view kPersistFailedLine = "[hotkey] 持久化失败，回滚: {}";
constexpr std::string_view kJoinFailedLine = "[hotkey] {}, 回滚: {}";
constexpr std::string_view kRestoredText = "热键已恢复为 {}，但持久化失败: {}";
constexpr std::string_view kRollbackFailedText = "严重错误：持久化失败({}) 且回滚也失败({})，请重启应用";
constexpr std::string_view kKeyboardSuspendedLine = "[commands] 键盘触发钩子已挂起（录制快捷键）";
constexpr std::string_view kKeyboardResumedLine = "[commands] 键盘触发钩子已恢复";
constexpr std::string_view kAutoResumeFailedLine = "[commands] 自动恢复快捷键失败: {}";

std::string_view preference_key(HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Main:
      return "hotkey_main";
    case HotkeySlot::Send:
      return "hotkey_send";
    case HotkeySlot::Undo:
      return "hotkey_undo";
  }
  return "hotkey_main";
}

std::optional<HotkeySlot> slot_of(std::string_view role) {
  if (role == "main") return HotkeySlot::Main;
  if (role == "send") return HotkeySlot::Send;
  if (role == "undo") return HotkeySlot::Undo;
  // The match is exact and case-sensitive: "main" gives Main, "Main" gives nothing, which
  // commit_hotkey_binding answers as an unknown role.
  return std::nullopt;
}

// The mouse and keyboard hooks' suspended flags. A poisoned mouse lock still takes the flag: it is
// an atomic the hook reads, and leaving it set would keep the mouse dead until restart.
void set_hook_flags(const AppServices& services, bool suspended) {
  if (services.mouse_trigger) {
    auto control = services.mouse_trigger->lock_ignoring_poison();
    if (auto& trigger = *control) trigger->set_suspended(suspended);
  }
  if (services.keyboard_trigger_suspended) {
    services.keyboard_trigger_suspended->store(suspended);
    base::log_line(suspended ? kKeyboardSuspendedLine : kKeyboardResumedLine);
  }
}

// Under the shortcut lock. The hooks come back even when the shortcuts cannot be registered again;
// the holders are forgotten only once everything is active, so a later resume (or the holder's
// page going away) tries the registration again.
base::Result<void> resume_all(AppServices& services) {
  // Starting from Ok means that without a hotkey manager a resume succeeds and the holders are
  // cleared.
  base::Result<void> registered = base::Ok();
  if (services.hotkey_manager) registered = services.hotkey_manager->reregister_hotkeys();
  set_hook_flags(services, false);
  // Clears every holder, not just the caller's: if two windows suspended, the first successful
  // resume ends both suspensions.
  if (registered) services.trigger_suspenders->clear();
  return registered;
}

// The applied shortcut as a JSON string.
Answer shortcut_answer(std::string_view text) { return base::json::write(base::json::Value(text)); }

boost::asio::awaitable<Answer> commit_hotkey(Call& call, HotkeySlot slot, std::string shortcut) {
  // This copy keeps the services alive across the waits; declared before the guard, it is
  // destroyed after it.
  std::shared_ptr<AppServices> services = call.services;
  auto guard = co_await services->shortcut_lock->lock();
  const auto& manager = services->hotkey_manager;
  if (!manager) co_return base::Err(std::string(kNoManagerText));

  const std::string previous = manager->get_hotkey_string(slot);
  // Live first, so a string the manager refuses never reaches the store. The text the manager
  // returns, not the caller's, is what gets saved and answered.
  auto applied = manager->update_hotkey(slot, shortcut);
  if (!applied) co_return std::move(applied).take_error();

  std::optional<std::string> failure;
  if (auto store = services->preferences) {
    // The job owns its store and text because it runs apart from this frame; the key is a view of
    // a string literal and stays valid.
    std::function<Answer()> job = [store, key = preference_key(slot), text = *applied] {
      return null_or_error(store->set_preference(key, text));
    };
    auto handle = call.runtime.spawn_blocking(std::move(job));
    auto joined = co_await handle.wait();
    // Failure has two layers: the outer result says whether the job finished, the inner one
    // whether set_preference succeeded. Either leads to the rollback.
    if (!joined) {
      failure = join_failure_text(call.row, joined.error());
      base::log_linef(fmt::runtime(kJoinFailedLine), *failure, previous);
    } else if (!*joined) {
      failure = joined->error();
      base::log_linef(fmt::runtime(kPersistFailedLine), previous);
    }
  } else {
    failure = std::string(kShortcutNoStoreText);
    base::log_linef(fmt::runtime(kPersistFailedLine), previous);
  }
  if (!failure) co_return shortcut_answer(*applied);

  // The guard is still held, so previous is still the value to return to. Even a successful
  // rollback answers with an error: if A was live and B could not be saved, the page learns that A
  // is back.
  auto rolled_back = manager->update_hotkey(slot, previous);
  if (!rolled_back) co_return base::Errf(kRollbackFailedText, *failure, rolled_back.error());
  co_return base::Errf(kRestoredText, previous, *failure);
}

boost::asio::awaitable<void> resume_after_page_loss(std::shared_ptr<AppServices> services, std::string label,
                                                    framework::PageAway why, framework::PageId page) {
  auto guard = co_await services->shortcut_lock->lock();
  const auto& holders = *services->trigger_suspenders;
  // Looked up only once the lock is held: an explicit resume may have emptied the set during the
  // wait, and then nothing is left to do.
  if (std::ranges::none_of(holders, [&](const framework::PageRef& h) { return framework::ends_with(h, label, why, page); }))
    co_return;
  base::log_linef(fmt::runtime(kPageLostResumeLine), label, why == framework::PageAway::WindowHidden ? "隐藏" : "断开");
  if (auto resumed = resume_all(*services); !resumed)
    base::log_linef(fmt::runtime(kAutoResumeFailedLine), resumed.error());
}

}  // namespace

boost::asio::awaitable<Answer> commit_hotkey_main(Call& call) {
  co_return co_await commit_hotkey(call, HotkeySlot::Main, call.text("shortcut"));
}

boost::asio::awaitable<Answer> commit_hotkey_binding(Call& call) {
  const std::string& role = call.text("role");
  const auto slot = slot_of(role);
  if (!slot) co_return base::Errf(kUnknownHotkeyRoleText, role);
  co_return co_await commit_hotkey(call, *slot, call.text("shortcut"));
}

boost::asio::awaitable<Answer> suspend_hotkeys(Call& call) {
  std::shared_ptr<AppServices> services = call.services;
  auto guard = co_await services->shortcut_lock->lock();
  if (services->hotkey_manager) {
    // A failure here returns before the hooks are flagged or a holder is recorded, so a page loss
    // finds no suspension to end.
    if (auto done = services->hotkey_manager->unregister_all_hotkeys(); !done) co_return std::move(done).take_error();
  }
  set_hook_flags(*services, true);
  services->trigger_suspenders->insert(framework::PageRef{call.window_label, call.page});
  co_return std::string(kNullAnswer);
}

boost::asio::awaitable<Answer> resume_hotkeys(Call& call) {
  std::shared_ptr<AppServices> services = call.services;
  auto guard = co_await services->shortcut_lock->lock();
  co_return null_or_error(resume_all(*services));
}

base::json::Value trigger_cells(const AppServices& services) {
  using base::json::Value;
  // Stays null both without a mouse hook and when the slot behind its lock is empty.
  Value mouse;
  if (services.mouse_trigger) {
    auto control = services.mouse_trigger->lock_ignoring_poison();
    if (auto& trigger = *control) mouse = Value(trigger->suspended());
  }
  return Value(base::json::Object{
      {"hotkeys", services.hotkey_manager ? Value(services.hotkey_manager->suspended()) : Value()},
      {"mouse", std::move(mouse)},
      {"keyboard", services.keyboard_trigger_suspended ? Value(services.keyboard_trigger_suspended->load()) : Value()},
  });
}

void resume_triggers_on_page_loss(framework::App& app, base::Runtime& runtime, std::shared_ptr<AppServices> services) {
  // The callback cannot wait for the lock, so it spawns a coroutine that gets its own copies of
  // the arguments. The runtime is held by reference and must outlive the registration.
  app.on_page_away([&runtime, services = std::move(services)](const std::string& label, framework::PageAway why,
                                                              framework::PageId page) {
    runtime.spawn(resume_after_page_loss(services, label, why, page));
  });
}

}  // namespace voxella::app::commands
