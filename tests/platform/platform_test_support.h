#pragma once
// Helpers shared by the platform suites: a temporary directory, unique names, a thread that
// installs hooks and pumps its message loop, and UTF-16 shorthands.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/os/input_port.h"
#include "support/temp_folder.h"

namespace voxella::platform::testing {

class TempDir : public test_support::TempFolder {
 public:
  explicit TempDir(const std::string& stem) : TempFolder(stem + "-") {}
};

// "<stem>-<random number>": a name no earlier run left behind, so a real store or credential
// manager the suites run against is never disturbed.
std::string unique_name(std::string_view stem);

// Polls `done` every few milliseconds of real time; false when it is still not true after
// `limit` (a stream thread or a device delivers on its own time).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{5});

inline std::u16string u16(std::string_view text) { return base::utf8::to_utf16(text); }
inline std::string u8(std::u16string_view text) { return base::utf8::from_utf16(text); }

// The input port passing every call to another one; suites override the calls they watch or
// bend (recorded SendInput sizes, a physical key state that reads as released, refused hooks).
class ForwardingInput : public os::InputPort {
 public:
  explicit ForwardingInput(os::InputPort& real) : real_(real) {}
  os::OsResult<os::Hhook> set_keyboard_hook(os::KeyboardHookProc proc) override {
    return real_.set_keyboard_hook(std::move(proc));
  }
  os::OsResult<os::Hhook> set_mouse_hook(os::MouseHookProc proc) override {
    return real_.set_mouse_hook(std::move(proc));
  }
  os::OsStatus unhook_windows_hook_ex(os::Hhook hook) override { return real_.unhook_windows_hook_ex(hook); }
  os::LResult call_next_hook_ex(os::Hhook h, int c, os::WParam w, os::LParam l) override {
    return real_.call_next_hook_ex(h, c, w, l);
  }
  int get_message(os::Msg& msg) override { return real_.get_message(msg); }
  os::OsStatus post_thread_message(os::ThreadId t, std::uint32_t m, os::WParam w, os::LParam l) override {
    return real_.post_thread_message(t, m, w, l);
  }
  os::OsResult<os::TimerId> set_timer(os::TimerId id, std::uint32_t ms) override { return real_.set_timer(id, ms); }
  os::OsStatus kill_timer(os::TimerId id) override { return real_.kill_timer(id); }
  os::ThreadId get_current_thread_id() override { return real_.get_current_thread_id(); }
  std::uint16_t get_async_key_state(int vk) override { return real_.get_async_key_state(vk); }
  std::uint32_t send_input(std::span<const os::Input> inputs) override { return real_.send_input(inputs); }

 private:
  os::InputPort& real_;
};

struct SeenKey {
  os::WParam message = 0;
  os::KbdLlHookStruct event;
};

struct SeenMouse {
  os::WParam message = 0;
  os::MsllHookStruct event;
};

// A thread that installs a keyboard and/or mouse hook and runs its message loop until WM_QUIT,
// as the program's trigger threads do. Decides per event whether to swallow it.
class HookThread {
 public:
  using KeyFilter = std::function<bool(const os::KbdLlHookStruct&)>;  // true swallows
  using TimerHandler = std::function<void(os::TimerId)>;

  struct Options {
    bool keyboard = true;
    bool mouse = false;
    KeyFilter swallow_key{};           // empty: pass everything on
    TimerHandler on_timer{};           // runs on the hook thread for each WM_TIMER
    std::function<void()> on_start{};  // runs on the hook thread after the hooks are installed
  };

  HookThread(os::InputPort& input, Options options);
  ~HookThread();  // posts WM_QUIT and joins
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;

  os::ThreadId thread_id() const { return thread_id_.load(); }
  std::vector<SeenKey> keys() const;
  std::vector<SeenMouse> mouse() const;
  std::vector<os::TimerId> timers() const;
  bool installed() const { return installed_.load(); }

 private:
  void run();

  static constexpr std::uint32_t kLoopStarted = os::kWmUser + 0x56;

  os::InputPort& input_;
  Options options_;
  mutable std::mutex mutex_;
  std::vector<SeenKey> keys_;
  std::vector<SeenMouse> mouse_;
  std::vector<os::TimerId> timers_;
  std::atomic<os::ThreadId> thread_id_{0};
  std::atomic<bool> installed_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

}  // namespace voxella::platform::testing
