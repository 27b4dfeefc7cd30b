#pragma once
// Pieces the program's low-level hook threads share: installing and removing the hook, naming
// the thread and telling key events from the other messages a keyboard hook sees.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/result.h"
#include "platform/os/input_port.h"

namespace voxella::desktop {

// Installs a low-level keyboard hook running `proc` and writes `installed_line`; when it cannot
// be installed, writes `failed_line` ("{}": the system's text) and gives 0. Real-time lines.
platform::os::Hhook install_keyboard_hook(platform::os::InputPort& input, platform::os::KeyboardHookProc proc, std::string_view failed_line,
                                std::string_view installed_line);
// Removes `hook` when set (a failure is ignored) and clears it.
void remove_hook(platform::os::InputPort& input, platform::os::Hhook& hook);

// Names the calling thread where the OS keeps thread names (Linux keeps 15 characters).
void name_current_thread(std::string_view name);

// WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP.
inline bool is_key_event(platform::os::WParam message) {
  return message == platform::os::kWmKeyDown || message == platform::os::kWmKeyUp || message == platform::os::kWmSysKeyDown ||
         message == platform::os::kWmSysKeyUp;
}

inline bool is_key_down(platform::os::WParam message) { return message == platform::os::kWmKeyDown || message == platform::os::kWmSysKeyDown; }

// What a hook thread tells its starter and its handle: its id (WM_QUIT goes there) and that it
// runs its message loop, or has already ended.
// The loop signal is a mutex and a condition: the cross build's atomic wait can miss a wake-up.
struct HookThreadSignals {
  std::atomic<platform::os::ThreadId> thread_id{0};

  void enter() {
    {
      std::lock_guard lock(entered_mutex_);
      entered_ = true;
    }
    entered_changed_.notify_all();
  }
  void wait_entered() {
    std::unique_lock lock(entered_mutex_);
    entered_changed_.wait(lock, [&] { return entered_; });
  }

 private:
  std::mutex entered_mutex_;
  std::condition_variable entered_changed_;
  bool entered_ = false;
};

// The body of a hook thread: records its id, makes its state (`make_state()`, run on the thread),
// installs the hook, pumps messages (each to `on_message(state, msg)`) until WM_QUIT, removes the
// hook and writes `exit_line`. A state whose hook cannot be installed ends the thread at once; an
// exception is written as "{tag} thread error: {}" and ends it too. Nothing escapes.
template <class MakeState, class OnMessage>
void run_hook_thread(platform::os::InputPort& input, HookThreadSignals& signals, std::string_view tag,
                     std::string_view exit_line, MakeState make_state, OnMessage on_message) noexcept {
  try {
    signals.thread_id.store(input.get_current_thread_id());
    auto state = make_state();
    if (!state.install()) {
      signals.enter();
      return;
    }
    signals.enter();
    platform::os::Msg msg;
    while (input.get_message(msg) > 0) on_message(state, msg);
    state.uninstall();
  } catch (const std::exception& e) {
    base::log_linef_realtime("{} thread error: {}", tag, e.what());
    signals.enter();
    return;
  }
  base::log_line_realtime(exit_line);
}

// Starts `body` on a thread named `name` and returns once the thread entered its message loop
// (WM_QUIT can only be posted once the thread has its queue) or has ended; when the thread cannot
// be started, `spawn_failed` filled with the system's reason.
template <class Body>
base::Result<std::thread> spawn_hook_thread(std::string_view name, HookThreadSignals& signals,
                                            std::string_view spawn_failed, Body body) {
  std::thread thread;
  try {
    thread = std::thread([name, body = std::move(body)]() mutable {
      name_current_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return base::Errf(spawn_failed, e.what());
  }
  signals.wait_entered();
  return thread;
}

}  // namespace voxella::desktop
