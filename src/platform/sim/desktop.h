#pragma once
// The simulated desktop: one in-memory world implementing every OS port, and the driver that
// tests and the running program use to act on it as a user would — create applications and
// windows, bring them to the front, press keys and buttons, and read back what a field shows
// and what it sent. Fault switches make the OS misbehave in the ways the program must survive.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/os_ports.h"
#include "platform/sim/sim_credentials.h"
#include "platform/sim/sim_known_folders.h"
#include "platform/sim/sim_ports.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_shell.h"
#include "platform/sim/sim_tray.h"
#include "platform/sim/sim_webview.h"
#include "platform/sim/sim_window_chrome.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/world.h"

namespace voxella::platform::sim {

struct DesktopOptions {
  // Where the known folders live; default_sim_root() for the running program.
  std::filesystem::path root;
};

class SimDesktop {
 public:
  explicit SimDesktop(DesktopOptions options);
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // Every port, backed by this desktop.
  os::OsPorts ports();

  // ---- applications and windows ----
  os::ProcessId add_process(const std::string& image_path) { return world_.add_process(ProcessSetup{image_path, true}); }
  os::ProcessId add_process(const ProcessSetup& desc) { return world_.add_process(desc); }
  // The program's own process (its windows are "this process" to the program).
  os::ProcessId self_process() const { return world_.self_process(); }
  os::Hwnd add_window(const WindowSetup& desc) { return world_.add_window(desc); }
  // An application with one window, brought to the front.
  os::Hwnd open_app(const std::string& image_path, const std::string& title, FieldOptions field = {});
  void close_window(os::Hwnd hwnd) { world_.close_window(hwnd); }
  void focus(os::Hwnd hwnd) { world_.focus(hwnd); }
  void set_title(os::Hwnd hwnd, const std::string& title) { world_.set_title(hwnd, title); }
  void set_title_units(os::Hwnd hwnd, std::u16string title) { world_.set_title_units(hwnd, std::move(title)); }
  void set_visible(os::Hwnd hwnd, bool visible) { world_.set_visible(hwnd, visible); }
  os::Hmonitor add_monitor(const MonitorSetup& desc) { return world_.add_monitor(desc); }
  void set_monitor_dpi(os::Hmonitor monitor, std::uint32_t dpi) { world_.set_monitor_dpi(monitor, dpi); }
  // Every monitor, in the order they were added.
  std::vector<os::Hmonitor> monitors() { return world_.monitor_ids(); }
  void set_window_rect(os::Hwnd hwnd, os::Rect rect) { world_.set_window_rect(hwnd, rect); }

  // ---- the keyboard and mouse, as a user uses them ----
  void press(std::uint8_t vk, bool extended = false) { world_.user_key(vk, false, extended); }
  void release(std::uint8_t vk, bool extended = false) { world_.user_key(vk, true, extended); }
  void tap(std::uint8_t vk) {
    press(vk);
    release(vk);
  }
  // Presses the keys in order and releases them in reverse: chord({kVkLControl, 'V'}).
  void chord(std::initializer_list<std::uint8_t> keys);
  // Types text: letters, digits and US punctuation by their keys (with Shift where needed),
  // anything else as Unicode packets, as an input method delivers it.
  void type_text(const std::string& text);
  void mouse_press(MouseButton button) { world_.user_mouse(button, false); }
  void mouse_release(MouseButton button) { world_.user_mouse(button, true); }
  void click(MouseButton button) {
    mouse_press(button);
    mouse_release(button);
  }
  // Moves the pointer by (dx, dy); the mouse hooks see a WM_MOUSEMOVE.
  void mouse_move(std::int32_t dx, std::int32_t dy) { world_.user_mouse_move(dx, dy); }
  // The button events that reached the application (no hook swallowed them), in order.
  std::vector<AppMouseEvent> app_mouse_events() { return world_.app_mouse_events(); }
  bool key_is_down(int vk) { return world_.key_down(vk); }

  // ---- what fields show ----
  std::string field_text(os::Hwnd hwnd) { return world_.field_text(hwnd); }
  void set_field_text(os::Hwnd hwnd, const std::string& text) { world_.set_field_text(hwnd, text); }
  // Selection in Unicode scalar values, [start, end); start == end places the caret.
  void select(os::Hwnd hwnd, std::size_t start, std::size_t end) { world_.select(hwnd, start, end); }
  std::size_t caret(os::Hwnd hwnd) { return world_.caret(hwnd); }
  std::vector<std::string> submissions(os::Hwnd hwnd) { return world_.submissions(hwnd); }

  // ---- the clipboard, as other applications use it ----
  void put_clipboard_text(const std::string& text) { world_.put_clipboard_text(text); }
  void put_clipboard(const std::vector<ClipItem>& items) { world_.put_clipboard(items); }
  std::optional<std::string> clipboard_text() { return world_.clipboard_text(); }
  std::vector<ClipItem> clipboard_contents() { return world_.clipboard_contents(); }
  std::uint32_t clipboard_sequence() { return world_.clipboard_sequence(); }

  // ---- time and threads (timers follow the project clock; tests freeze it) ----
  // Advances the project clock and wakes the message loops at once.
  void advance(std::chrono::milliseconds by) { world_.advance(by); }
  // Waits (real time, bounded) until `thread` sits in its message loop with nothing to handle.
  bool wait_thread_idle(os::ThreadId thread, std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    return world_.wait_thread_idle(thread, limit);
  }
  std::size_t hook_count() { return world_.hook_count(); }
  // Windows silently removes a low-level hook that overran its time-out too often.
  void drop_keyboard_hooks() { world_.drop_keyboard_hooks(); }
  // How long an event waits for a hook thread that does not answer before passing it by.
  void set_hook_timeout(std::chrono::milliseconds timeout) { world_.set_hook_timeout(timeout); }
  // "Another program" registers the chord (MOD_* flags and a vk), or lets it go.
  void hold_hotkey_elsewhere(std::uint32_t modifiers, std::uint32_t vk, bool held = true) {
    world_.set_hotkey_held_elsewhere(modifiers, vk, held);
  }

  // ---- audio sessions ----
  int add_audio_session(const AudioSessionSetup& desc) { return world_.add_audio_session(desc); }
  void set_audio_session_state(int session, os::AudioSessionState state) { world_.set_audio_session_state(session, state); }
  bool audio_session_muted(int session) { return world_.audio_session_muted(session); }

  // ---- processes ----
  void install_program(const std::string& path, SimProgram program);
  std::vector<SpawnRecord> spawned() const { return processes_.spawned(); }

  // ---- fault switches ----
  void set_clipboard_busy(bool busy) { world_.set_clipboard_busy(busy); }
  // SetClipboardData of `format` fails with `error`; 0 clears.
  void refuse_clipboard_format(std::uint32_t format, std::uint32_t error) { world_.refuse_clipboard_format(format, error); }
  // The application that pastes keeps the clipboard open for `hold` of project time afterwards.
  void hold_clipboard_after_paste(std::chrono::milliseconds hold) { world_.hold_clipboard_after_paste(hold); }
  // SendInput inserts at most `cap` events per call; nothing clears.
  void set_send_input_cap(std::optional<std::size_t> cap) { world_.set_send_input_cap(cap); }
  // Every UI Automation call blocks until the hang is released.
  void hang_uia() { world_.set_uia_hang(true); }
  void release_uia() { world_.set_uia_hang(false); }
  bool wait_uia_blocked(std::size_t callers = 1, std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    return world_.wait_uia_blocked(callers, limit);
  }
  void set_uia_error(std::optional<std::uint32_t> hresult) { world_.set_uia_focus_error(hresult); }
  void set_no_foreground(bool none) { world_.set_no_foreground(none); }
  void set_foreground_refused(bool refused) { world_.set_foreground_refused(refused); }
  void set_credential_fault(CredentialOp op, std::optional<std::uint32_t> error) { credentials_.set_fault(op, error); }
  void set_registry_fault(RegistryOp op, std::optional<std::uint32_t> error) { registry_.set_fault(op, error); }
  void set_known_folder_fault(os::KnownFolder folder, std::optional<std::uint32_t> hresult) {
    known_folders_.set_fault(folder, hresult);
  }
  void set_default_render_device(bool present) { world_.set_default_render_device(present); }
  void fail_set_mute(int session, std::optional<std::uint32_t> hresult) { world_.fail_set_mute(session, hresult); }
  // `call` fails with `hresult` (nothing clears) on `target`: an index for GetSession, a session
  // id for the per-session calls; kAnyAudioSession for every one and for the setup steps.
  void set_audio_session_fault(AudioSessionCall call, std::optional<std::uint32_t> hresult,
                               int target = kAnyAudioSession) {
    world_.set_audio_session_fault(call, hresult, target);
  }
  // Holds the next matching call until released, as a COM call that does not return.
  void hold_audio_session_call(AudioSessionCall call, int target = kAnyAudioSession) {
    world_.hold_audio_session_call(call, target);
  }
  bool wait_audio_session_call_held(std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    return world_.wait_audio_session_call_held(limit);
  }
  void release_audio_session_call() { world_.release_audio_session_call(); }
  // CoInitializeEx answers `hresult` on every thread; nothing clears.
  void set_co_initialize_result(std::optional<std::uint32_t> hresult) { com_.force_initialize_result(hresult); }
  SimComPort& com() { return com_; }
  void set_current_exe(std::optional<std::string> path);

  // Direct access for checks the driver does not cover.
  SimCredentials& credentials() { return credentials_; }
  SimRegistry& registry() { return registry_; }
  SimShell& shell() { return shell_; }
  // The window chrome port and its switches, and the windows' webviews.
  SimWindowChrome& chrome() { return chrome_; }
  SimWebviews& webviews() { return webviews_; }
  // The notification area: icons, the user's clicks on them, native menus, its switches.
  SimTray& tray() { return tray_; }

 private:
  World world_;
  SimInputPort input_;
  SimWindowPort windows_;
  SimClipboardPort clipboard_;
  SimComPort com_;
  SimUiaPort uia_;
  SimAudioSessionPort audio_sessions_;
  SimCredentials credentials_;
  SimRegistry registry_;
  SimKnownFolders known_folders_;
  SimProcesses processes_;
  SimHotkeyPort hotkeys_;
  SimShell shell_;
  SimWindowChrome chrome_;
  SimWebviews webviews_;
  SimTray tray_;
};

}  // namespace voxella::platform::sim
