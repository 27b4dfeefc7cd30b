#pragma once
// The shared in-memory world behind the simulated ports: processes, windows with their text
// fields, monitors, the input pipeline (hooks, key state, thread queues, timers), the clipboard,
// UI Automation's view of the focused field and the audio sessions. One mutex guards it all;
// hook procedures and anything else that calls back into the ports run without it.
//
// How it differs from Windows: input is processed serially by whichever thread injected it
// while nobody else was (so a test that types sees the result when its call returns); SendInput
// made while input is being processed is queued behind it, as the real input stream does.
// Thread timers and message times follow the project clock, so a frozen clock holds them.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/audio_session_port.h"
#include "platform/os/clipboard_port.h"
#include "platform/os/hotkey_port.h"
#include "platform/os/input_port.h"
#include "platform/os/window_port.h"
#include "base/runtime/clock.h"

namespace voxella::platform::sim {

// Which key sends the text of a field.
enum class SubmitKey { Enter, CtrlEnter };

// What a window's text field offers to UI Automation and how it behaves.
struct FieldOptions {
  bool text_pattern2 = true;   // TextPattern2 (and so TextPattern)
  bool text_pattern = true;    // plain TextPattern, used when text_pattern2 is false
  bool value_pattern = true;
  bool value_readable = true;  // the ValuePattern's value can be read
  bool password = false;
  bool password_readable = true;  // false: reading IsPassword fails
  std::string placeholder;        // shown in the document while the field is empty
  std::string help_text;
  // A control without a selection answers GetSelection with a degenerate range at the caret
  // (edit controls do); false answers an empty array.
  bool caret_selection_range = true;
  SubmitKey submit = SubmitKey::Enter;
};

struct ProcessSetup {
  std::string image_path;  // Win32 form, e.g. "C:\\Windows\\notepad.exe"
  bool openable = true;    // false: OpenProcess is refused (an elevated process)
};

struct WindowSetup {
  os::ProcessId process = 0;
  std::string title;
  bool visible = true;
  os::Rect rect{100, 100, 900, 700};
  bool has_field = true;
  FieldOptions field;
  bool refuses_foreground = false;  // SetForegroundWindow on it fails
};

struct MonitorSetup {
  os::Rect monitor{0, 0, 1920, 1080};
  os::Rect work{0, 0, 1920, 1040};
  std::uint32_t dpi = 96;  // 0: the DPI query fails
  bool primary = false;
};

enum class MouseButton { Left, Right, Middle, X1, X2 };

// A button press or release that no hook swallowed, as the application under the pointer got it.
struct AppMouseEvent {
  MouseButton button = MouseButton::Left;
  bool up = false;
  friend bool operator==(const AppMouseEvent&, const AppMouseEvent&) = default;
};

// One clipboard format as another application would put it there.
struct ClipItem {
  std::uint32_t format = 0;
  std::vector<std::byte> bytes;
  // A bitmap, palette or metafile handle: not a global block. For a bitmap, `bytes` is its image,
  // which the DIB forms Windows offers beside it carry.
  bool gdi_handle = false;
};

struct AudioSessionSetup {
  os::ProcessId process = 0;
  os::AudioSessionState state = os::AudioSessionState::Active;
  bool muted = false;
};

// The calls of the audio-session chain that a fault switch can fail or hold: the setup steps,
// GetSession (targeted by index) and the per-session calls (targeted by session id).
enum class AudioSessionCall {
  CreateEnumerator,
  DefaultEndpoint,
  Activate,
  SessionEnumerator,
  GetCount,
  GetSession,
  QueryControl2,
  GetProcessId,
  GetState,
  QueryVolume,
  GetMute,
  SetMuteTrue,
  SetMuteFalse,
};
// A fault or hold that applies to every index or session.
inline constexpr int kAnyAudioSession = -1;

class World {
 public:
  World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Milliseconds since the desktop started, on the project clock (message and event times).
  std::uint32_t tick_ms() const;

  // ---- processes, windows, monitors ----
  os::ProcessId add_process(const ProcessSetup& desc);
  os::ProcessId self_process() const { return self_pid_; }
  // The program's own executable, the image of self_process().
  static constexpr std::string_view kSelfImage = "C:\\Program Files\\VOXELLA\\voxella.exe";
  os::Hwnd add_window(const WindowSetup& desc);
  void close_window(os::Hwnd hwnd);
  void focus(os::Hwnd hwnd);
  void set_title(os::Hwnd hwnd, const std::string& title);
  // A title as raw UTF-16 units, which may hold what UTF-8 cannot (an unpaired surrogate).
  void set_title_units(os::Hwnd hwnd, std::u16string title);
  void set_visible(os::Hwnd hwnd, bool visible);
  void set_no_foreground(bool none);
  os::Hmonitor add_monitor(const MonitorSetup& desc);
  void set_monitor_dpi(os::Hmonitor monitor, std::uint32_t dpi);
  std::vector<os::Hmonitor> monitor_ids();
  void set_window_rect(os::Hwnd hwnd, os::Rect rect);
  void set_foreground_refused(bool refused);

  // ---- fields ----
  std::string field_text(os::Hwnd hwnd);
  void set_field_text(os::Hwnd hwnd, const std::string& text);
  // Caret and selection in Unicode scalar values; an empty selection puts the caret at `start`.
  void select(os::Hwnd hwnd, std::size_t start, std::size_t end);
  std::size_t caret(os::Hwnd hwnd);
  std::vector<std::string> submissions(os::Hwnd hwnd);

  // ---- input (driver side and SendInput) ----
  // Events a user makes; they reach hooks without the injected flag. Returns once processed.
  void user_key(std::uint8_t vk, bool up, bool extended);
  void user_unicode(char16_t unit, bool up);
  void user_mouse(MouseButton button, bool up);
  // A pointer move by (dx, dy): WM_MOUSEMOVE through the mouse hooks.
  void user_mouse_move(std::int32_t dx, std::int32_t dy);
  // Every button event that reached the application, in order.
  std::vector<AppMouseEvent> app_mouse_events();
  std::uint32_t send_input(std::span<const os::Input> inputs);
  void set_send_input_cap(std::optional<std::size_t> cap);
  void set_hook_timeout(std::chrono::milliseconds timeout);
  bool key_down(int vk);

  // ---- thread queues and hooks (port side) ----
  os::ThreadId current_thread_id();
  os::OsResult<os::Hhook> set_keyboard_hook(os::KeyboardHookProc proc);
  os::OsResult<os::Hhook> set_mouse_hook(os::MouseHookProc proc);
  os::OsStatus unhook(os::Hhook hook);
  std::size_t hook_count();
  // Removes every keyboard hook without telling its thread, as Windows does to a hook that keeps
  // overrunning its time-out; a later unhook of it fails.
  void drop_keyboard_hooks();
  // RegisterHotKey / UnregisterHotKey for the calling thread.
  os::OsStatus register_hot_key(int id, std::uint32_t modifiers, std::uint32_t vk);
  os::OsStatus unregister_hot_key(int id);
  // "Another program" holds the chord (true) or lets it go (false).
  void set_hotkey_held_elsewhere(std::uint32_t modifiers, std::uint32_t vk, bool held);
  int get_message(os::Msg& msg);
  os::OsStatus post_thread_message(os::ThreadId thread, std::uint32_t message, os::WParam wparam, os::LParam lparam);
  os::OsResult<os::TimerId> set_timer(os::TimerId id, std::uint32_t elapse_ms);
  os::OsStatus kill_timer(os::TimerId id);
  void advance(std::chrono::milliseconds by);
  // Waits (real time, at most `limit`) until `thread` is blocked in get_message with nothing to
  // deliver; false on time-out.
  bool wait_thread_idle(os::ThreadId thread, std::chrono::milliseconds limit);

  // ---- window port side ----
  os::Hwnd foreground();
  std::u16string window_text(os::Hwnd hwnd, int max_count);
  os::WindowThreadProcess window_thread_process(os::Hwnd hwnd);
  bool is_window(os::Hwnd hwnd);
  bool is_visible(os::Hwnd hwnd);
  bool set_foreground(os::Hwnd hwnd);
  os::Hwnd window_below(os::Hwnd hwnd);  // kNullHwnd at the bottom; the desktop gives the top
  os::OsResult<os::Rect> window_rect(os::Hwnd hwnd);
  os::OsResult<os::Handle> open_process(std::uint32_t access, os::ProcessId pid);
  os::OsResult<std::u16string> process_image(os::Handle handle, std::size_t buffer_units);
  os::OsStatus close_handle(os::Handle handle);
  os::Hmonitor monitor_from_window(os::Hwnd hwnd, std::uint32_t flags);
  os::OsResult<os::MonitorInfo> monitor_info(os::Hmonitor monitor);
  os::OsResult<os::Dpi> monitor_dpi(os::Hmonitor monitor);
  std::uint32_t window_dpi(os::Hwnd hwnd);
  static constexpr os::Hwnd kDesktopHwnd = 0x10010;

  // ---- clipboard ----
  os::OsStatus open_clipboard();
  os::OsStatus close_clipboard();
  os::OsStatus empty_clipboard();
  std::vector<std::uint32_t> listed_formats();
  os::Hglobal clipboard_data(std::uint32_t format);
  os::OsResult<os::Hglobal> set_clipboard_data(std::uint32_t format, os::Hglobal block);
  std::uint32_t clipboard_sequence();
  os::OsResult<std::uint32_t> register_format(std::u16string_view name);
  os::OsResult<os::Hglobal> global_alloc(std::size_t bytes);
  os::Hglobal global_free(os::Hglobal block);
  std::size_t global_size(os::Hglobal block);
  std::byte* global_lock(os::Hglobal block);
  bool global_unlock(os::Hglobal block);
  // Driver side: what another application does to the clipboard, and what it holds.
  void put_clipboard(const std::vector<ClipItem>& items);
  void put_clipboard_text(const std::string& text);
  std::optional<std::string> clipboard_text();
  std::vector<ClipItem> clipboard_contents();
  void set_clipboard_busy(bool busy);
  void refuse_clipboard_format(std::uint32_t format, std::uint32_t error);
  // After each paste into a field, that application keeps the clipboard open for `hold` of
  // project time (0 clears), as a slow target still reading it does.
  void hold_clipboard_after_paste(std::chrono::milliseconds hold);

  // ---- UI Automation's view ----
  struct FieldView {
    bool exists = false;
    FieldOptions options;
    std::u16string document;  // the text shown (the placeholder while empty)
    std::u16string value;     // the field's own text
    std::size_t sel_start = 0;
    std::size_t sel_end = 0;  // sel_start == sel_end: caret only
  };
  // The focused element: the foreground window's field (exists false for none).
  os::Hwnd focused_field_window();
  FieldView field_view(os::Hwnd hwnd);
  // Called at the start of every UI Automation call: blocks while a hang is armed.
  void uia_gate();
  void set_uia_hang(bool hang);
  bool wait_uia_blocked(std::size_t callers, std::chrono::milliseconds limit);
  void set_uia_focus_error(std::optional<std::uint32_t> hresult);
  std::optional<std::uint32_t> uia_focus_error();

  // ---- audio sessions ----
  int add_audio_session(const AudioSessionSetup& desc);
  void set_audio_session_state(int session, os::AudioSessionState state);
  bool audio_session_muted(int session);
  void set_default_render_device(bool present);
  bool default_render_device();
  void fail_set_mute(int session, std::optional<std::uint32_t> hresult);
  // `call` on `target` (an index for GetSession, a session id for the per-session calls, any for
  // kAnyAudioSession) fails with `hresult`; nothing clears.
  void set_audio_session_fault(AudioSessionCall call, std::optional<std::uint32_t> hresult, int target);
  // The next matching call blocks until release_audio_session_call(); later calls pass.
  void hold_audio_session_call(AudioSessionCall call, int target);
  bool wait_audio_session_call_held(std::chrono::milliseconds limit);
  void release_audio_session_call();
  // Called by the simulated ports at the start of each call: waits out a hold, then gives the
  // armed fault, if any.
  os::OsStatus audio_session_gate(AudioSessionCall call, int target);
  std::vector<int> audio_session_ids();
  struct SessionView {
    bool exists = false;
    os::ProcessId process = 0;
    os::AudioSessionState state = os::AudioSessionState::Expired;
    bool muted = false;
  };
  SessionView audio_session(int session);
  os::OsStatus set_audio_session_mute(int session, bool mute);

 private:
  struct Field {
    std::u16string text;
    std::size_t caret = 0;   // UTF-16 units
    std::size_t anchor = 0;  // selection is [min(anchor, caret), max(...))
    FieldOptions options;
    std::vector<std::string> submitted;
  };
  struct Window {
    os::ProcessId pid = 0;
    os::ThreadId thread = 0;
    std::u16string title;
    bool visible = true;
    os::Rect rect;
    bool refuses_foreground = false;
    std::optional<Field> field;
  };
  struct Process {
    std::u16string image;
    bool openable = true;
  };
  struct Monitor {
    os::Hmonitor id = 0;
    MonitorSetup desc;
  };
  struct Hook {
    os::Hhook id = 0;
    os::ThreadId thread = 0;
    std::shared_ptr<os::KeyboardHookProc> keyboard;
    std::shared_ptr<os::MouseHookProc> mouse;
  };
  struct HookCall {
    std::shared_ptr<os::KeyboardHookProc> keyboard;
    std::shared_ptr<os::MouseHookProc> mouse;
    os::WParam message = 0;
    os::KbdLlHookStruct key;
    os::MsllHookStruct mouse_event;
    os::LResult result = 0;
    bool done = false;
  };
  struct Timer {
    std::uint32_t elapse_ms = 0;
    base::Clock::time_point due{};
  };
  struct ThreadQueue {
    std::condition_variable cv;
    std::deque<os::Msg> posted;
    std::deque<std::shared_ptr<HookCall>> calls;
    std::map<os::TimerId, Timer> timers;
    bool waiting = false;
  };
  // One event of the input stream.
  struct InputEvent {
    bool keyboard = true;
    std::uint8_t vk = 0;
    std::uint16_t scan = 0;
    bool up = false;
    bool extended = false;
    bool injected = false;
    std::uint64_t extra_info = 0;
    MouseButton button = MouseButton::Left;
    bool move = false;  // a pointer move, not a button
  };
  struct Block {
    std::vector<std::byte> bytes;  // capacity at least one byte, so a lock always has an address
    std::size_t size = 0;
    int locks = 0;
    bool system_owned = false;
  };
  struct ClipEntry {
    std::uint32_t format = 0;
    os::Hglobal handle = 0;
    bool gdi = false;
    std::vector<std::byte> pixels;  // a GDI bitmap's image, from which its DIB forms are made
  };
  struct Session {
    AudioSessionSetup desc;
  };
  struct AudioHold {
    AudioSessionCall call = AudioSessionCall::CreateEnumerator;
    int target = kAnyAudioSession;
    bool armed = false;    // waiting for its call
    bool holding = false;  // a call is blocked in it
  };

  using Lock = std::unique_lock<std::mutex>;

  os::ThreadId thread_id_locked();
  ThreadQueue& queue_locked(os::ThreadId thread);
  Window* window_locked(os::Hwnd hwnd);
  Field* field_locked(os::Hwnd hwnd);
  void focus_locked(os::Hwnd hwnd);
  bool timer_due_locked(const ThreadQueue& queue) const;

  // Input pipeline.
  void enqueue_and_drain(std::vector<InputEvent> events, bool wait_for_processing);
  void process_event(Lock& lock, const InputEvent& event);
  os::LResult call_hook(Lock& lock, const Hook& hook, const std::shared_ptr<HookCall>& call);
  void apply_key_state_locked(const InputEvent& event);
  void deliver_key_locked(const InputEvent& event);
  bool ctrl_down_locked() const;
  bool shift_down_locked() const;
  bool alt_down_locked() const;

  // Field editing (caller holds the lock).
  void insert_text_locked(Field& field, std::u16string_view text);
  void delete_selection_locked(Field& field);
  void paste_locked(Field& field);
  void copy_locked(Field& field, bool cut);
  void submit_locked(Field& field);

  // Clipboard internals.
  os::Hglobal new_block_locked(std::vector<std::byte> bytes, bool system_owned);
  void clear_clipboard_locked();
  std::optional<std::u16string> clipboard_unicode_locked();
  // The formats Windows offers beside the ones it was given, in the order it lists them.
  std::vector<std::uint32_t> synthesized_formats_locked() const;
  os::Hglobal synthesize_locked(std::uint32_t format);
  bool clipboard_usable_by_app_locked() const;
  void set_text_by_app_locked(std::u16string_view text);

  mutable std::mutex mutex_;
  std::condition_variable idle_cv_;        // thread queues went idle, hook calls finished
  std::condition_variable input_done_cv_;  // input events processed
  std::condition_variable uia_cv_;
  base::Clock::time_point start_;

  // Threads.
  std::map<std::thread::id, os::ThreadId> thread_ids_;
  std::map<os::ThreadId, std::unique_ptr<ThreadQueue>> queues_;
  os::ThreadId next_thread_id_ = 0x1A00;
  os::TimerId next_timer_id_ = 1;

  // Input.
  std::vector<Hook> hooks_;  // install order; called newest first
  os::Hhook next_hook_ = 0x2B0001;
  std::deque<std::pair<std::uint64_t, InputEvent>> pending_;
  bool draining_ = false;
  std::uint64_t next_event_seq_ = 1;
  std::uint64_t processed_seq_ = 0;
  std::array<bool, 256> keys_{};
  bool caps_lock_ = false;
  std::optional<std::size_t> send_input_cap_;
  std::chrono::milliseconds hook_timeout_{2000};

  // Desktop.
  std::map<os::ProcessId, Process> processes_;
  os::ProcessId next_pid_ = 1000;
  os::ProcessId self_pid_ = 0;
  std::map<os::Hwnd, Window> windows_;
  std::vector<os::Hwnd> z_order_;  // topmost first
  os::Hwnd next_hwnd_ = 0x30010;
  os::Hwnd foreground_ = os::kNullHwnd;
  bool no_foreground_ = false;
  std::vector<AppMouseEvent> app_mouse_;
  struct HotkeyReg {
    os::ThreadId thread = 0;  // 0: held by another program
    int id = 0;
    std::uint32_t modifiers = 0;  // MOD_ALT/CONTROL/SHIFT/WIN, and MOD_NOREPEAT
    std::uint32_t vk = 0;
  };
  std::vector<HotkeyReg> hotkeys_;
  // Posts WM_HOTKEY for a key-down that is a registered chord; true when it took the key.
  bool take_hotkey_locked(const InputEvent& event);
  os::Point pointer_{960, 540};
  bool foreground_refused_ = false;
  std::map<os::Handle, os::ProcessId> process_handles_;
  os::Handle next_handle_ = 0x400;
  std::vector<Monitor> monitors_;
  os::Hmonitor next_monitor_ = 0x10001;

  // Clipboard.
  std::map<os::Hglobal, Block> blocks_;
  os::Hglobal next_block_ = 0x50000;
  std::vector<ClipEntry> clip_;
  std::map<std::uint32_t, os::Hglobal> synthesized_;
  os::ThreadId clip_owner_ = 0;
  std::uint32_t clip_sequence_ = 1;
  bool clip_busy_ = false;
  std::chrono::milliseconds paste_hold_{0};
  base::Clock::time_point clip_held_until_{};
  std::map<std::uint32_t, std::uint32_t> refused_formats_;
  std::map<std::u16string, std::uint32_t> registered_formats_;
  std::uint32_t next_registered_ = 0xC000;

  // UI Automation.
  bool uia_hang_ = false;
  std::size_t uia_blocked_ = 0;
  std::optional<std::uint32_t> uia_focus_error_;

  // Audio sessions.
  std::map<int, Session> sessions_;
  int next_session_ = 1;
  bool default_render_ = true;
  std::map<std::pair<AudioSessionCall, int>, std::uint32_t> audio_faults_;
  AudioHold audio_hold_;
  std::condition_variable audio_hold_cv_;
};

}  // namespace voxella::platform::sim
