#pragma once
// The managed states besides AppServices that commands take as injected inputs. The window
// commands and the context-file commands fill in their fields; until the shell registers one, a
// command that declares it is answered with the framework's state text.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "base/runtime/clock.h"
#include "base/sync.h"
#include "framework/tray.h"

namespace voxella::app::commands {

// What the tray asks the main page to do once it is in front; the page fetches it.
enum class MainWindowAction { OpenSettings, CheckUpdate };

std::string_view main_window_action_name(MainWindowAction action);
base::json::Value to_json(MainWindowAction action);
// Accepts only the two names; any other value is refused naming both.
base::Result<MainWindowAction> main_window_action_from_json(const base::json::Value& value);

// The texts a poisoned lock of TrayPopupState answers.
inline constexpr std::string_view kFallbackMenuPoisoned = "tray fallback menu lock poisoned";
inline constexpr std::string_view kFocusLossPoisoned = "tray focus-loss lock poisoned";
inline constexpr std::string_view kShowRequestPoisoned = "tray show-request lock poisoned";
inline constexpr std::string_view kPendingActionPoisoned = "pending main-window action lock poisoned";

// The tray popup's handshake state, injected as `state`. One per process, created empty before
// the bootstrap. Each lock is held only to read or replace its value.
struct TrayPopupState {
  // The native menu, put back on the icon whenever the popup fails.
  base::Mutex<std::optional<std::shared_ptr<const framework::Menu>>> fallback_menu;
  // When the popup last lost the focus.
  base::Mutex<std::optional<base::Clock::time_point>> last_focus_loss;
  // Each show request takes the incremented value as its id, so ids start at 1.
  std::atomic<std::uint64_t> show_request_counter{0};
  base::Mutex<std::optional<std::uint64_t>> pending_show_request;
  // At most one action waits; a new one replaces it.
  base::Mutex<std::optional<MainWindowAction>> pending_main_window_action;
  // True while the popup page is ready and the native menu is off the icon.
  std::atomic<bool> renderer_ready{false};
};

// The files the user picked or dropped, the only ones the context-file commands read; injected as
// `approved`. Canonical paths, compared component by component with case significant; the oldest
// approval goes when a 257th comes. Nothing else ever removes one.
struct ApprovedAttachments {
  static constexpr std::size_t kCapacity = 256;
  std::mutex mutex;
  std::set<std::filesystem::path> paths;  // under `mutex`
  std::deque<std::filesystem::path> order;  // the same paths, oldest first
};

}  // namespace voxella::app::commands
