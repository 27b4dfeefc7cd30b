/*
 * Adapts the os:: port interfaces to one simulated machine. Six of the seven classes hold nothing
 * but a reference to a World and pass their calls on to it, so ports built over the same World
 * work on the same state, and that World must outlive them all. SimComPort stands apart: it takes
 * no World and keeps its own record per thread behind its own mutex.
 */
#pragma once
// The ports of the simulated desktop that share its world: input, windows, clipboard, COM,
// UI Automation and audio sessions. Each is a thin face over World; SimDesktop owns them.

#include <map>
#include <mutex>
#include <thread>

#include "platform/os/audio_session_port.h"
#include "platform/os/clipboard_port.h"
#include "platform/os/com_port.h"
#include "platform/os/hotkey_port.h"
#include "platform/os/input_port.h"
#include "platform/os/uia_port.h"
#include "platform/os/window_port.h"
#include "platform/sim/world.h"

namespace voxella::platform::sim {

// Keeps no hooks, timers or messages of its own. Handles and timer ids come from World, so they
// mean the same to any other port instance over that World.
class SimInputPort final : public os::InputPort {
 public:
  explicit SimInputPort(World& world) : world_(world) {}
  // The callback is moved on into World and no copy stays here. The handle returned is what
  // unhook_windows_hook_ex needs to remove the hook again.
  os::OsResult<os::Hhook> set_keyboard_hook(os::KeyboardHookProc proc) override { return world_.set_keyboard_hook(std::move(proc)); }
  os::OsResult<os::Hhook> set_mouse_hook(os::MouseHookProc proc) override { return world_.set_mouse_hook(std::move(proc)); }
  os::OsStatus unhook_windows_hook_ex(os::Hhook hook) override { return world_.unhook(hook); }
  // There is no chain to walk: the arguments are ignored and the answer is 0, which in Win32 lets
  // the event through. A hook procedure that returns this result therefore does not swallow the
  // key or mouse event.
  os::LResult call_next_hook_ex(os::Hhook, int, os::WParam, os::LParam) override { return 0; }
  // The result is an int because Win32 GetMessage has three outcomes: positive for a message, 0
  // for WM_QUIT and -1 for an error. A loop that tests only for non-zero would keep running on -1.
  int get_message(os::Msg& msg) override { return world_.get_message(msg); }
  os::OsStatus post_thread_message(os::ThreadId thread, std::uint32_t message, os::WParam wparam, os::LParam lparam) override {
    return world_.post_thread_message(thread, message, wparam, lparam);
  }
  os::OsResult<os::TimerId> set_timer(os::TimerId id, std::uint32_t elapse_ms) override { return world_.set_timer(id, elapse_ms); }
  os::OsStatus kill_timer(os::TimerId id) override { return world_.kill_timer(id); }
  os::ThreadId get_current_thread_id() override { return world_.current_thread_id(); }
  // Turns World's yes or no into the Win32 bit form. The answer is either kKeyStateDown or 0, so
  // callers get no separate sign that a key was pressed since the last call.
  std::uint16_t get_async_key_state(int vk) override { return world_.key_down(vk) ? os::kKeyStateDown : 0; }
  std::uint32_t send_input(std::span<const os::Input> inputs) override { return world_.send_input(inputs); }

 private:
  World& world_;
};

// Remembers neither ids nor key combinations. Unregistering takes the id alone, so a caller has to
// keep the id it registered with.
class SimHotkeyPort final : public os::HotkeyPort {
 public:
  explicit SimHotkeyPort(World& world) : world_(world) {}
  os::OsStatus register_hot_key(int id, std::uint32_t modifiers, std::uint32_t vk) override {
    return world_.register_hot_key(id, modifiers, vk);
  }
  os::OsStatus unregister_hot_key(int id) override { return world_.unregister_hot_key(id); }

 private:
  World& world_;
};

class SimWindowPort final : public os::WindowPort {
 public:
  explicit SimWindowPort(World& world) : world_(world) {}
  os::Hwnd get_foreground_window() override { return world_.foreground(); }
  std::u16string get_window_text(os::Hwnd hwnd, int max_count) override { return world_.window_text(hwnd, max_count); }
  os::WindowThreadProcess get_window_thread_process_id(os::Hwnd hwnd) override { return world_.window_thread_process(hwnd); }
  bool is_window(os::Hwnd hwnd) override { return world_.is_window(hwnd); }
  bool is_window_visible(os::Hwnd hwnd) override { return world_.is_visible(hwnd); }
  bool set_foreground_window(os::Hwnd hwnd) override { return world_.set_foreground(hwnd); }
  // A constant of the World class, so the desktop handle is the same for every World.
  os::Hwnd get_desktop_window() override { return World::kDesktopHwnd; }
  os::Hwnd get_window(os::Hwnd hwnd, std::uint32_t command) override;
  os::OsResult<os::Rect> get_window_rect(os::Hwnd hwnd) override { return world_.window_rect(hwnd); }
  // The handle returned here goes to query_full_process_image_name and must then be given back
  // through close_handle.
  os::OsResult<os::Handle> open_process(std::uint32_t access, os::ProcessId process) override { return world_.open_process(access, process); }
  os::OsResult<std::u16string> query_full_process_image_name(os::Handle process, std::uint32_t, std::size_t buffer_units) override {
    return world_.process_image(process, buffer_units);
  }
  os::OsStatus close_handle(os::Handle handle) override { return world_.close_handle(handle); }
  os::Hmonitor monitor_from_window(os::Hwnd hwnd, std::uint32_t flags) override { return world_.monitor_from_window(hwnd, flags); }
  os::OsResult<os::MonitorInfo> get_monitor_info(os::Hmonitor monitor) override { return world_.monitor_info(monitor); }
  // The second argument, the DPI type in Win32, is dropped, so every type asked for gets the same
  // answer for a monitor.
  os::OsResult<os::Dpi> get_dpi_for_monitor(os::Hmonitor monitor, std::uint32_t) override { return world_.monitor_dpi(monitor); }
  std::uint32_t get_dpi_for_window(os::Hwnd hwnd) override { return world_.window_dpi(hwnd); }

 private:
  World& world_;
};

// Covers both the clipboard and the global memory blocks that carry its data, because Win32
// callers need the two together: allocate, lock, write, unlock, then hand the block to
// set_clipboard_data.
class SimClipboardPort final : public os::ClipboardPort {
 public:
  explicit SimClipboardPort(World& world) : world_(world) {}
  // The owner window is ignored; World is not told who opened the clipboard.
  os::OsStatus open_clipboard(os::Hwnd) override { return world_.open_clipboard(); }
  os::OsStatus close_clipboard() override { return world_.close_clipboard(); }
  os::OsStatus empty_clipboard() override { return world_.empty_clipboard(); }
  int count_clipboard_formats() override { return static_cast<int>(world_.listed_formats().size()); }
  std::uint32_t enum_clipboard_formats(std::uint32_t previous) override;
  os::Hglobal get_clipboard_data(std::uint32_t format) override { return world_.clipboard_data(format); }
  // Under the Win32 contract a block that was accepted belongs to the clipboard and the caller
  // must not free it; after a failure it is still the caller's to free.
  os::OsResult<os::Hglobal> set_clipboard_data(std::uint32_t format, os::Hglobal block) override {
    return world_.set_clipboard_data(format, block);
  }
  std::uint32_t get_clipboard_sequence_number() override { return world_.clipboard_sequence(); }
  bool is_clipboard_format_available(std::uint32_t format) override;
  os::OsResult<std::uint32_t> register_clipboard_format(std::u16string_view name) override { return world_.register_format(name); }
  // The allocation flags are ignored and only the size reaches World.
  os::OsResult<os::Hglobal> global_alloc(std::uint32_t, std::size_t bytes) override { return world_.global_alloc(bytes); }
  os::Hglobal global_free(os::Hglobal block) override { return world_.global_free(block); }
  std::size_t global_size(os::Hglobal block) override { return world_.global_size(block); }
  std::byte* global_lock(os::Hglobal block) override { return world_.global_lock(block); }
  bool global_unlock(os::Hglobal block) override { return world_.global_unlock(block); }

 private:
  World& world_;
};

// Tracks each thread's apartment the way CoInitializeEx does.
class SimComPort final : public os::ComPort {
 public:
  std::uint32_t co_initialize_ex(std::uint32_t coinit) override;
  void co_uninitialize() override;

  // Every CoInitializeEx answers `hresult` without touching the apartment; nothing clears.
  void force_initialize_result(std::optional<std::uint32_t> hresult);
  // Threads with an initialised apartment, and how often CoUninitialize was called.
  std::size_t open_apartments();
  std::size_t uninitialize_calls();

 private:
  // One thread's state. Win32 COM lets a thread initialise repeatedly with the same model, and
  // each success needs its own CoUninitialize, hence a count beside the mode rather than a flag.
  struct Apartment {
    std::uint32_t coinit = 0;
    int count = 0;
  };
  std::mutex mutex_;
  // Keyed by thread because an apartment belongs to the thread that initialised it; calls from
  // different threads meet in this map, which is why the port needs a mutex.
  std::map<std::thread::id, Apartment> apartments_;
  std::optional<std::uint32_t> forced_result_;
  // A single total for the whole port, unlike Apartment::count, which is kept per thread.
  std::size_t uninitialize_calls_ = 0;
};

// Stores no automation objects: each one created is handed to the caller as a unique_ptr, and the
// caller decides when it dies.
class SimUiaPort final : public os::UiaPort {
 public:
  explicit SimUiaPort(World& world) : world_(world) {}
  os::OsResult<std::unique_ptr<os::UiaAutomation>> create_automation() override;

 private:
  World& world_;
};

// Like the UI Automation port, it is only a factory over World: the caller owns the enumerator it
// gets.
class SimAudioSessionPort final : public os::AudioSessionPort {
 public:
  explicit SimAudioSessionPort(World& world) : world_(world) {}
  os::OsResult<std::unique_ptr<os::AudioDeviceEnumerator>> create_device_enumerator() override;

 private:
  World& world_;
};

}  // namespace voxella::platform::sim
