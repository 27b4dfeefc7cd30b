#include "platform/platform_test_support.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace voxella::platform::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  constexpr auto kPoll = std::chrono::milliseconds{2};
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

std::string unique_name(std::string_view stem) {
  std::random_device rd;
  return std::string(stem) + "-" + std::to_string(rd());
}

HookThread::HookThread(os::InputPort& input, Options options) : input_(input), options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
  // The start handshake is a bounded spin on an atomic, not a wait for logic. Ready means the
  // thread has been through its message loop once: a real desktop gives a low-level hook only a
  // short while to answer each event and skips it after that, and a thread's first message call
  // can take that long (seen under Wine), so input sent before would lose its first key.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  while (!ready_.load()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("hook thread did not start");
    std::this_thread::yield();
  }
}

HookThread::~HookThread() {
  (void)input_.post_thread_message(thread_id_.load(), os::kWmQuit, 0, 0);
  thread_.join();
}

void HookThread::run() {
  thread_id_ = input_.get_current_thread_id();
  os::Hhook keyboard = 0;
  os::Hhook mouse = 0;
  if (options_.keyboard) {
    auto hook =
        input_.set_keyboard_hook([this](int code, os::WParam message, const os::KbdLlHookStruct& event) -> os::LResult {
          {
            std::lock_guard lock(mutex_);
            keys_.push_back(SeenKey{message, event});
          }
          if (options_.swallow_key && options_.swallow_key(event)) return 1;
          return input_.call_next_hook_ex(0, code, message, 0);
        });
    if (hook) keyboard = *hook;
  }
  if (options_.mouse) {
    auto hook =
        input_.set_mouse_hook([this](int code, os::WParam message, const os::MsllHookStruct& event) -> os::LResult {
          {
            std::lock_guard lock(mutex_);
            mouse_.push_back(SeenMouse{message, event});
          }
          return input_.call_next_hook_ex(0, code, message, 0);
        });
    if (hook) mouse = *hook;
  }
  installed_ = (!options_.keyboard || keyboard != 0) && (!options_.mouse || mouse != 0);
  if (options_.on_start) options_.on_start();
  if (!input_.post_thread_message(thread_id_.load(), kLoopStarted, 0, 0)) ready_ = true;
  os::Msg msg;
  while (input_.get_message(msg) > 0) {
    if (msg.message == kLoopStarted) ready_ = true;
    if (msg.message == os::kWmTimer) {
      {
        std::lock_guard lock(mutex_);
        timers_.push_back(msg.wparam);
      }
      if (options_.on_timer) options_.on_timer(msg.wparam);
    }
  }
  if (keyboard != 0) (void)input_.unhook_windows_hook_ex(keyboard);
  if (mouse != 0) (void)input_.unhook_windows_hook_ex(mouse);
}

std::vector<SeenKey> HookThread::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<SeenMouse> HookThread::mouse() const {
  std::lock_guard lock(mutex_);
  return mouse_;
}

std::vector<os::TimerId> HookThread::timers() const {
  std::lock_guard lock(mutex_);
  return timers_;
}

}  // namespace voxella::platform::testing
