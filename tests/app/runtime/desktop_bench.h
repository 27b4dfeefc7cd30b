#pragma once
// DesktopBench: the runtime bench with the simulated desktop as the target of every paste, key
// and clipboard operation (the running program's delivery over the simulated ports), the real
// focus rule in the post-insert window, and a scripted UI Automation reader. Blocking jobs run at
// once on the calling thread, so an awaited read completes within the handler under test.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/runtime/delivery/final_delivery.h"
#include "platform/sim/desktop.h"
#include "support/runtime_bench.h"

namespace voxella::app::runtime::testing {

// The caret read and the field read, as a test scripts them; each may first move the clock.
class ScriptedDesktopContext : public DesktopContext {
 public:
  core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id) override { return {trace_id, 0, 0}; }
  std::uint32_t clipboard_sequence() override { return 0; }
  std::optional<core::ClipboardContext> capture_clipboard_context() override { return std::nullopt; }
  std::optional<std::string> capture_selection_via_copy(const FocusSnapshot&) override { return std::nullopt; }
  boost::asio::awaitable<desktop::UiaCursorContext> read_cursor_context() override {
    ++cursor_reads;
    if (before_read) before_read();
    desktop::UiaCursorContext out;
    out.before = cursor_before;
    co_return out;
  }
  boost::asio::awaitable<std::optional<std::string>> read_focused_text() override {
    ++field_reads;
    co_return field_text;
  }
  std::optional<std::string> cursor_before;
  std::optional<std::string> field_text;
  std::function<void()> before_read;
  int cursor_reads = 0;
  int field_reads = 0;
};

class DesktopBench {
 public:
  explicit DesktopBench(platform::sim::FieldOptions field = {})
      : root_(std::filesystem::temp_directory_path() /
              ("voxella-desktop-bench-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
        desktop(platform::sim::DesktopOptions{root_}) {
    RuntimeState& s = bench.state();
    s.delivery.delivery = platform_text_delivery(desktop.ports(), [this](std::chrono::milliseconds d) {
      bench.clock.advance(d);
    });
    s.post_insert_window = std::make_shared<PostInsertActionWindow>(bench.prefs);
    s.desktop_context = reader;
    s.spawn_blocking = [](std::function<void()> job) { job(); };
    target_hwnd = desktop.open_app(kBenchTarget.app_executable, kBenchTarget.window_title, std::move(field));
    target = s.delivery.delivery->capture_focus_snapshot();
  }
  ~DesktopBench() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  RuntimeState& state() { return bench.state(); }

  // Runs one handler on the bench's runtime to its end.
  template <class T>
  T run(boost::asio::awaitable<T> step) {
    auto task = bench.runtime->spawn(std::move(step));
    auto joined = task.join();
    if (!joined) throw std::runtime_error(joined.error());
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
  }

  // As run, for a handler that waits on the project clock: the clock moves 10 ms at a time until
  // it ends; `on_tick` runs after each move (the user acting meanwhile).
  void run_timed(boost::asio::awaitable<void> step, std::function<void()> on_tick = {}) {
    auto task = bench.runtime->spawn(std::move(step));
    while (!task.is_finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
      bench.clock.advance(std::chrono::milliseconds{10});
      if (on_tick) on_tick();
    }
    auto joined = task.join();
    if (!joined) throw std::runtime_error(joined.error());
  }

  // The notices emitted so far, as "code message" payloads.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& e : bench.app->of("error_notice")) out.push_back(e.payload);
    return out;
  }

 private:
  std::filesystem::path root_;

 public:
  RuntimeBench bench;
  platform::sim::SimDesktop desktop;
  std::shared_ptr<ScriptedDesktopContext> reader = std::make_shared<ScriptedDesktopContext>();
  platform::os::Hwnd target_hwnd = 0;
  FocusSnapshot target;  // the target window as the desktop reports it
};

}  // namespace voxella::app::runtime::testing
