/*
 * Keeps a whole Windows desktop in memory: processes, windows with text fields, monitors, thread
 * queues, hooks, hot keys, the clipboard and audio sessions, all guarded by one mutex. Functions
 * ending in _locked expect the caller to hold it, and hook callbacks run with it released. Input
 * from send_input and the user_ functions becomes numbered events that a single drain passes
 * through the hooks, then the hot keys, then the key state, and last into the field of the
 * foreground window. A hook of another thread is called inside that thread's get_message, so that
 * thread has to keep pumping messages. Copy and paste in a field work on the same clipboard
 * entries and memory blocks as the open, set and close calls. The remaining switches make chosen
 * calls fail, hang or wait.
 */
#include "platform/sim/world.h"

#include <algorithm>
#include <stdexcept>

#include "base/utf8.h"
#include "platform/sim/sim_support.h"

namespace voxella::platform::sim {
namespace {

constexpr std::uint32_t kMinTimerElapseMs = 10;  // USER_TIMER_MINIMUM
constexpr std::uint32_t kAnsiLocale = 0x0409;
constexpr auto kFrozenClockPoll = std::chrono::milliseconds{1};

// A character above U+FFFF is a high unit followed by a low one. The field code has to treat such
// a pair as one character, while a lone half counts as a character of its own.
bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Keys that carry the extended flag when a user presses them.
bool is_extended_key(std::uint8_t vk) {
  // Only user_key asks this. send_input takes the extended flag from the caller's own flags, so an
  // injected key without it reaches the hooks without it.
  switch (vk) {
    case os::kVkRControl: case os::kVkRMenu: case os::kVkInsert: case os::kVkDelete:
    case os::kVkHome: case os::kVkEnd: case os::kVkPrior: case os::kVkNext:
    case os::kVkLeft: case os::kVkRight: case os::kVkUp: case os::kVkDown:
    case os::kVkLWin: case os::kVkRWin: case 0x6F /* divide */: case 0x90 /* num lock */:
      return true;
    default:
      return false;
  }
}

// The left/right code a hook sees for a generic modifier.
std::uint8_t sided_vk(std::uint8_t vk, bool extended) {
  // The modifier checks read only the sided codes, and apply_key_state_locked recomputes the
  // generic ones from them, so a generic press left as it is would not count as held. Shift has no
  // extended form and becomes the left one. user_key does not translate, so it needs a sided code
  // for a modifier.
  switch (vk) {
    case os::kVkShift: return os::kVkLShift;
    case os::kVkControl: return extended ? os::kVkRControl : os::kVkLControl;
    case os::kVkMenu: return extended ? os::kVkRMenu : os::kVkLMenu;
    default: return vk;
  }
}

// The character a printable key types on a US layout; 0 when the key types nothing.
char16_t typed_char(std::uint8_t vk, bool shift, bool caps) {
  // Shift and Caps Lock cancel each other: with both on, vk 65 gives 65 - 65 + 97, a lower-case
  // 'a'.
  if (vk >= 'A' && vk <= 'Z') {
    bool upper = shift != caps;
    return static_cast<char16_t>(upper ? vk : vk - 'A' + 'a');
  }
  if (vk >= '0' && vk <= '9') {
    // Indexed by the digit: '2' with Shift reads index 2, the '@'.
    static constexpr char16_t kShifted[] = u")!@#$%^&*(";
    return shift ? kShifted[vk - '0'] : static_cast<char16_t>(vk);
  }
  if (vk >= os::kVkNumpad0 && vk <= os::kVkNumpad0 + 9) return static_cast<char16_t>(u'0' + (vk - os::kVkNumpad0));
  struct Oem {
    std::uint8_t vk;
    char16_t plain;
    char16_t shifted;
  };
  static constexpr Oem kOem[] = {
      {os::kVkSpace, u' ', u' '}, {0xBA, u';', u':'}, {0xBB, u'=', u'+'}, {0xBC, u',', u'<'},
      {0xBD, u'-', u'_'},         {0xBE, u'.', u'>'}, {0xBF, u'/', u'?'}, {0xC0, u'`', u'~'},
      {0xDB, u'[', u'{'},         {0xDC, u'\\', u'|'}, {0xDD, u']', u'}'}, {0xDE, u'\'', u'"'},
      {0x6A, u'*', u'*'},         {0x6B, u'+', u'+'}, {0x6D, u'-', u'-'}, {0x6E, u'.', u'.'},
      {0x6F, u'/', u'/'},         {os::kVkTab, u'\t', u'\t'},
  };
  for (const auto& oem : kOem) {
    if (oem.vk == vk) return shift ? oem.shifted : oem.plain;
  }
  // deliver_key_locked takes 0 as "inserts nothing", so function keys and bare modifiers leave the
  // field alone.
  return 0;
}

}  // namespace

// start_ is the zero point of tick_ms. The world begins with its own process and one primary
// monitor at 96 DPI whose work area is 40 pixels shorter than the screen, 1040 against 1080.
World::World() : start_(base::Clock::now()) {
  self_pid_ = add_process(ProcessSetup{std::string(kSelfImage), true});
  add_monitor(MonitorSetup{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true});
}

// ---------------------------------------------------------------- processes and windows

os::ProcessId World::add_process(const ProcessSetup& desc) {
  Lock lock(mutex_);
  os::ProcessId pid = next_pid_;
  next_pid_ += 4;
  processes_[pid] = Process{base::utf8::to_utf16(desc.image_path), desc.openable};
  return pid;
}

// The new window goes to the top of the z-order but does not become the foreground; that takes
// focus or set_foreground. Handles only count up, so a closed window's handle does not come to
// name a later one.
os::Hwnd World::add_window(const WindowSetup& desc) {
  Lock lock(mutex_);
  if (!processes_.count(desc.process)) throw std::invalid_argument("add_window: unknown process");
  os::Hwnd hwnd = next_hwnd_;
  next_hwnd_ += 0x10;
  Window window;
  window.pid = desc.process;
  // Derived from the process id, so all windows of one process report the same thread. No message
  // queue is created for it here.
  window.thread = 0x100000 + desc.process;  // the owning application's UI thread
  window.title = base::utf8::to_utf16(desc.title);
  window.visible = desc.visible;
  window.rect = desc.rect;
  window.refuses_foreground = desc.refuses_foreground;
  if (desc.has_field) window.field = Field{{}, 0, 0, desc.field, {}};
  windows_[hwnd] = std::move(window);
  z_order_.insert(z_order_.begin(), hwnd);
  return hwnd;
}

// The handle must leave the map and the z-order together, or window_below would hand out a window
// that no longer exists. No other window is promoted to the foreground. An unknown handle changes
// nothing.
void World::close_window(os::Hwnd hwnd) {
  Lock lock(mutex_);
  windows_.erase(hwnd);
  std::erase(z_order_, hwnd);
  if (foreground_ == hwnd) foreground_ = os::kNullHwnd;
}

// The pointer is good only while the mutex stays held, since close_window can erase the entry.
World::Window* World::window_locked(os::Hwnd hwnd) {
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : &it->second;
}

// Null means either an unknown window or one without a field. The driver functions turn that into
// an exception, deliver_key_locked drops the key, and field_view reports that no field exists.
World::Field* World::field_locked(os::Hwnd hwnd) {
  Window* window = window_locked(hwnd);
  if (window == nullptr || !window->field) return nullptr;
  return &*window->field;
}

// Callers check first that the window exists. Erasing before inserting keeps each handle in the
// z-order once.
void World::focus_locked(os::Hwnd hwnd) {
  foreground_ = hwnd;
  std::erase(z_order_, hwnd);
  z_order_.insert(z_order_.begin(), hwnd);
}

// Ignores both refusal switches that set_foreground obeys, so a test can place the focus anywhere.
void World::focus(os::Hwnd hwnd) {
  Lock lock(mutex_);
  if (!window_locked(hwnd)) throw std::invalid_argument("focus: unknown window");
  focus_locked(hwnd);
}

void World::set_title(os::Hwnd hwnd, const std::string& title) {
  Lock lock(mutex_);
  if (Window* window = window_locked(hwnd)) window->title = base::utf8::to_utf16(title);
}

// Stores the units without conversion, so a title can hold ill-formed UTF-16 such as a lone
// surrogate.
void World::set_title_units(os::Hwnd hwnd, std::u16string title) {
  Lock lock(mutex_);
  if (Window* window = window_locked(hwnd)) window->title = std::move(title);
}

void World::set_visible(os::Hwnd hwnd, bool visible) {
  Lock lock(mutex_);
  if (Window* window = window_locked(hwnd)) window->visible = visible;
}

// Hides the foreground instead of clearing it: foreground() answers null and key presses reach no
// field, and switching it off brings back whichever window foreground_ names by then.
void World::set_no_foreground(bool none) {
  Lock lock(mutex_);
  no_foreground_ = none;
}

void World::set_foreground_refused(bool refused) {
  Lock lock(mutex_);
  foreground_refused_ = refused;
}

// The order of adding matters: monitor_from_window resolves ties in favour of the earlier monitor
// and falls back to the first when none is primary.
os::Hmonitor World::add_monitor(const MonitorSetup& desc) {
  Lock lock(mutex_);
  os::Hmonitor id = next_monitor_++;
  monitors_.push_back(Monitor{id, desc});
  return id;
}

// A DPI of 0 makes monitor_dpi fail for this monitor, and window_dpi then answers the default DPI.
void World::set_monitor_dpi(os::Hmonitor monitor, std::uint32_t dpi) {
  Lock lock(mutex_);
  for (auto& m : monitors_) {
    if (m.id == monitor) m.desc.dpi = dpi;
  }
}

std::vector<os::Hmonitor> World::monitor_ids() {
  Lock lock(mutex_);
  std::vector<os::Hmonitor> ids;
  for (const auto& m : monitors_) ids.push_back(m.id);
  return ids;
}

void World::set_window_rect(os::Hwnd hwnd, os::Rect rect) {
  Lock lock(mutex_);
  if (Window* window = window_locked(hwnd)) window->rect = rect;
}

os::Hwnd World::foreground() {
  Lock lock(mutex_);
  if (no_foreground_) return os::kNullHwnd;
  return foreground_;
}

std::u16string World::window_text(os::Hwnd hwnd, int max_count) {
  Lock lock(mutex_);
  Window* window = window_locked(hwnd);
  if (window == nullptr || max_count <= 0) return {};
  // The count includes the terminating NUL, as in the Windows call: a max_count of 5 returns at
  // most 4 units. The cut is by unit and can fall inside a surrogate pair.
  std::size_t limit = static_cast<std::size_t>(max_count - 1);
  return window->title.substr(0, std::min(limit, window->title.size()));
}

os::WindowThreadProcess World::window_thread_process(os::Hwnd hwnd) {
  Lock lock(mutex_);
  Window* window = window_locked(hwnd);
  if (window == nullptr) return {};
  return {window->thread, window->pid};
}

bool World::is_window(os::Hwnd hwnd) {
  Lock lock(mutex_);
  return window_locked(hwnd) != nullptr;
}

bool World::is_visible(os::Hwnd hwnd) {
  Lock lock(mutex_);
  Window* window = window_locked(hwnd);
  return window != nullptr && window->visible;
}

// Fails for an unknown window, one that refuses, or while refusal is switched on for all.
// Visibility is not checked. A refused call leaves foreground and z-order untouched.
bool World::set_foreground(os::Hwnd hwnd) {
  Lock lock(mutex_);
  Window* window = window_locked(hwnd);
  if (window == nullptr || window->refuses_foreground || foreground_refused_) return false;
  focus_locked(hwnd);
  return true;
}

// Walks the z-order from top to bottom: kDesktopHwnd gives the topmost window, each handle gives
// the one below it, and null ends the walk. Hidden windows are included, and a window closed in
// mid-walk also ends it.
os::Hwnd World::window_below(os::Hwnd hwnd) {
  Lock lock(mutex_);
  if (hwnd == kDesktopHwnd) return z_order_.empty() ? os::kNullHwnd : z_order_.front();
  auto it = std::find(z_order_.begin(), z_order_.end(), hwnd);
  // The test for a missing handle must come first, because advancing the end iterator is
  // undefined.
  if (it == z_order_.end() || ++it == z_order_.end()) return os::kNullHwnd;
  return *it;
}

os::OsResult<os::Rect> World::window_rect(os::Hwnd hwnd) {
  Lock lock(mutex_);
  Window* window = window_locked(hwnd);
  if (window == nullptr) return os::os_error(os::kErrorInvalidWindowHandle);
  return window->rect;
}

// The access mask is ignored. An unknown pid and a process that may not be opened give different
// errors, so callers can tell them apart. Each success adds a new handle that stays valid until
// close_handle.
os::OsResult<os::Handle> World::open_process(std::uint32_t, os::ProcessId pid) {
  Lock lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return os::os_error(os::kErrorInvalidParameter);
  if (!it->second.openable) return os::os_error(os::kErrorAccessDenied);
  os::Handle handle = next_handle_;
  next_handle_ += 4;
  process_handles_[handle] = pid;
  return handle;
}

// A buffer that is too small yields an error and no shortened path, so the caller can retry with a
// larger one. A path of 20 units needs a buffer of 21.
os::OsResult<std::u16string> World::process_image(os::Handle handle, std::size_t buffer_units) {
  Lock lock(mutex_);
  auto it = process_handles_.find(handle);
  if (it == process_handles_.end()) return os::os_error(os::kErrorInvalidHandle);
  auto process = processes_.find(it->second);
  if (process == processes_.end()) return os::os_error(os::kErrorInvalidParameter);
  // The path and its terminating NUL must fit the caller's buffer.
  if (process->second.image.size() + 1 > buffer_units) return os::os_error(os::kErrorInsufficientBuffer);
  return process->second.image;
}

os::OsStatus World::close_handle(os::Handle handle) {
  Lock lock(mutex_);
  if (process_handles_.erase(handle) == 0) return os::os_error(os::kErrorInvalidHandle);
  return os::os_ok();
}

// The monitor with the largest overlap wins, and the flags count only when nothing overlaps. A
// window from x 1800 to 2200 across monitors meeting at 1920 overlaps them by 120 and 280 and
// belongs to the second. An unknown window gives kNullMonitor whatever the flags are.
os::Hmonitor World::monitor_from_window(os::Hwnd hwnd, std::uint32_t flags) {
  Lock lock(mutex_);
  Window* window = window_locked(hwnd);
  if (window == nullptr || monitors_.empty()) return os::kNullMonitor;
  const os::Rect& r = window->rect;
  std::int64_t best_area = 0;
  os::Hmonitor best = os::kNullMonitor;
  for (const auto& m : monitors_) {
    const os::Rect& b = m.desc.monitor;
    std::int64_t w = std::min(r.right, b.right) - std::max(r.left, b.left);
    std::int64_t h = std::min(r.bottom, b.bottom) - std::max(r.top, b.top);
    // Both sides must be positive before multiplying, since two negative gaps would give a
    // positive area. On an equal area the earlier monitor stays.
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = m.id;
    }
  }
  if (best != os::kNullMonitor) return best;
  if (flags == os::kMonitorDefaultToNull) return os::kNullMonitor;
  if (flags == os::kMonitorDefaultToPrimary) {
    // Without a primary monitor the first one added stands in.
    for (const auto& m : monitors_) {
      if (m.desc.primary) return m.id;
    }
    return monitors_.front().id;
  }
  // Nearest: the monitor whose rectangle is closest to the window's centre.
  std::int64_t cx = (r.left + r.right) / 2;
  std::int64_t cy = (r.top + r.bottom) / 2;
  std::int64_t best_distance = -1;
  for (const auto& m : monitors_) {
    const os::Rect& b = m.desc.monitor;
    // The distance on an axis is 0 inside the monitor's span and otherwise the gap to the nearer
    // edge. A centre at (2000, 500) beside a monitor from (0, 0) to (1920, 1080) gives dx 80, dy 0
    // and d 6400. The square is enough for comparing.
    std::int64_t dx = cx < b.left ? b.left - cx : (cx > b.right ? cx - b.right : 0);
    std::int64_t dy = cy < b.top ? b.top - cy : (cy > b.bottom ? cy - b.bottom : 0);
    std::int64_t d = dx * dx + dy * dy;
    // -1 marks that no monitor has been measured yet. Equal distances keep the earlier one.
    if (best_distance < 0 || d < best_distance) {
      best_distance = d;
      best = m.id;
    }
  }
  return best;
}

os::OsResult<os::MonitorInfo> World::monitor_info(os::Hmonitor monitor) {
  Lock lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.id == monitor) return os::MonitorInfo{m.desc.monitor, m.desc.work, m.desc.primary ? os::kMonitorInfofPrimary : 0u};
  }
  return os::os_error(os::kErrorInvalidParameter);
}

os::OsResult<os::Dpi> World::monitor_dpi(os::Hmonitor monitor) {
  Lock lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.id != monitor) continue;
    if (m.desc.dpi == 0) return os::os_error(os::kEInvalidArg);
    return os::Dpi{m.desc.dpi, m.desc.dpi};
  }
  return os::os_error(os::kEInvalidArg);
}

// Takes no lock of its own because both calls do. 0 means an unknown window or no monitor at all;
// a monitor whose DPI cannot be read gives the default instead.
std::uint32_t World::window_dpi(os::Hwnd hwnd) {
  os::Hmonitor monitor = monitor_from_window(hwnd, os::kMonitorDefaultToNearest);
  if (monitor == os::kNullMonitor) return 0;
  auto dpi = monitor_dpi(monitor);
  return dpi ? dpi->x : os::kUserDefaultScreenDpi;
}

// ---------------------------------------------------------------- fields (driver side)

std::string World::field_text(os::Hwnd hwnd) {
  // Throws for a window without a field, so an empty result means an empty field.
  Lock lock(mutex_);
  Field* field = field_locked(hwnd);
  if (field == nullptr) throw std::invalid_argument("field_text: window has no field");
  return base::utf8::from_utf16(field->text);
}

// Replaces the text without any key event and leaves the caret at the end with nothing selected.
// Earlier submissions are kept.
void World::set_field_text(os::Hwnd hwnd, const std::string& text) {
  Lock lock(mutex_);
  Field* field = field_locked(hwnd);
  if (field == nullptr) throw std::invalid_argument("set_field_text: window has no field");
  field->text = base::utf8::to_utf16(text);
  field->caret = field->anchor = field->text.size();
}

namespace {
// The UTF-16 offset of the `scalars`-th scalar of `text` (its end when shorter).
std::size_t unit_offset(const std::u16string& text, std::size_t scalars) {
  // For 'a', a surrogate pair and 'b', 2 scalars give offset 3: one unit and then two.
  std::size_t pos = 0;
  while (scalars > 0 && pos < text.size()) {
    pos += (is_high_surrogate(text[pos]) && pos + 1 < text.size() && is_low_surrogate(text[pos + 1])) ? 2 : 1;
    --scalars;
  }
  return pos;
}
// The reverse of unit_offset. When a pair arrives as two separate units, the count is already 1
// after the first half and stays 1 after the second.
std::size_t scalar_count(std::u16string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    pos += (is_high_surrogate(text[pos]) && pos + 1 < text.size() && is_low_surrogate(text[pos + 1])) ? 2 : 1;
  }
  return n;
}
}  // namespace

// Offsets count scalars, and those past the end stop at the end. start becomes the anchor and end
// the caret, so a start after the end makes a backward selection.
void World::select(os::Hwnd hwnd, std::size_t start, std::size_t end) {
  Lock lock(mutex_);
  Field* field = field_locked(hwnd);
  if (field == nullptr) throw std::invalid_argument("select: window has no field");
  field->anchor = unit_offset(field->text, start);
  field->caret = unit_offset(field->text, end);
}

std::size_t World::caret(os::Hwnd hwnd) {
  Lock lock(mutex_);
  Field* field = field_locked(hwnd);
  if (field == nullptr) throw std::invalid_argument("caret: window has no field");
  return scalar_count(std::u16string_view(field->text).substr(0, field->caret));
}

std::vector<std::string> World::submissions(os::Hwnd hwnd) {
  Lock lock(mutex_);
  Field* field = field_locked(hwnd);
  if (field == nullptr) throw std::invalid_argument("submissions: window has no field");
  return field->submitted;
}

// ---------------------------------------------------------------- threads and queues

os::ThreadId World::thread_id_locked() {
  // The first call from a thread gives it an id and a queue; until then post_thread_message cannot
  // reach it. The queue lives behind a unique_ptr, so the reference that get_message keeps across
  // its waits stays valid when other threads register.
  auto [it, inserted] = thread_ids_.try_emplace(std::this_thread::get_id(), next_thread_id_);
  if (inserted) {
    next_thread_id_ += 4;
    queues_[it->second] = std::make_unique<ThreadQueue>();
  }
  return it->second;
}

os::ThreadId World::current_thread_id() {
  Lock lock(mutex_);
  return thread_id_locked();
}

// at() throws for a thread without a queue, so pass an id that thread_id_locked returned.
World::ThreadQueue& World::queue_locked(os::ThreadId thread) { return *queues_.at(thread); }

// Milliseconds since the world was made, on base::Clock, so advancing the clock moves it too. The
// cast to 32 bits makes it wrap after about 49.7 days.
std::uint32_t World::tick_ms() const {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start_).count());
}

bool World::timer_due_locked(const ThreadQueue& queue) const {
  auto now = base::Clock::now();
  for (const auto& [id, timer] : queue.timers) {
    if (timer.due <= now) return true;
  }
  return false;
}

// Serves waiting hook calls first, then posted messages in order, then due timers, and sleeps when
// there is nothing. Hook calls are run in here and are not handed to the caller. Returns 0 for
// WM_QUIT, which ends an ordinary message loop, and 1 otherwise.
int World::get_message(os::Msg& msg) {
  Lock lock(mutex_);
  os::ThreadId self = thread_id_locked();
  ThreadQueue& queue = queue_locked(self);
  for (;;) {
    if (!queue.calls.empty()) {
      // This copy of the shared pointer keeps the call alive when call_hook gives up waiting and
      // lets go of its own.
      auto call = queue.calls.front();
      queue.calls.pop_front();
      os::LResult result = 0;
      // Released so that the callback can call back into the world, for instance send_input. The
      // result and done flag are written only after locking again, because call_hook reads them
      // under the mutex.
      lock.unlock();
      if (call->keyboard) result = (*call->keyboard)(os::kHcAction, call->message, call->key);
      if (call->mouse) result = (*call->mouse)(os::kHcAction, call->message, call->mouse_event);
      lock.lock();
      call->result = result;
      call->done = true;
      idle_cv_.notify_all();
      // Looks at everything again from the top, since any queue may have changed while the mutex
      // was released.
      continue;
    }
    if (!queue.posted.empty()) {
      msg = queue.posted.front();
      queue.posted.pop_front();
      return msg.message == os::kWmQuit ? 0 : 1;
    }
    auto now = base::Clock::now();
    // The next due time counts from now and not from the missed one: a 100 ms timer due at 100 and
    // looked at only at 350 is delivered once and is next due at 450.
    for (auto& [id, timer] : queue.timers) {
      if (timer.due > now) continue;
      // Missed periods collapse into one WM_TIMER, as on Windows.
      timer.due = now + std::chrono::milliseconds{timer.elapse_ms};
      msg = os::Msg{os::kNullHwnd, os::kWmTimer, id, 0, tick_ms()};
      return 1;
    }
    // Tells wait_thread_idle that this thread has nothing left to do. Set and cleared under the
    // mutex, around the sleep only.
    queue.waiting = true;
    idle_cv_.notify_all();
    if (queue.timers.empty()) {
      queue.cv.wait(lock);
    } else if (base::Clock::frozen()) {
      // A frozen clock can be advanced by anyone; look again after a millisecond of real time.
      queue.cv.wait_for(lock, kFrozenClockPoll);
    } else {
      // Sleeps no longer than until the earliest timer. A wake-up before that does no harm, as the
      // loop simply checks again.
      auto next = std::min_element(queue.timers.begin(), queue.timers.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      queue.cv.wait_for(lock, next->second.due - now);
    }
    queue.waiting = false;
  }
}

// Messages are stamped with the tick at posting, not at delivery.
os::OsStatus World::post_thread_message(os::ThreadId thread, std::uint32_t message, os::WParam wparam, os::LParam lparam) {
  Lock lock(mutex_);
  auto it = queues_.find(thread);
  if (it == queues_.end()) return os::os_error(os::kErrorInvalidThreadId);
  it->second->posted.push_back(os::Msg{os::kNullHwnd, message, wparam, lparam, tick_ms()});
  it->second->cv.notify_all();
  return os::os_ok();
}

os::OsResult<os::TimerId> World::set_timer(os::TimerId id, std::uint32_t elapse_ms) {
  Lock lock(mutex_);
  ThreadQueue& queue = queue_locked(thread_id_locked());
  // An interval of 0 or 5 becomes 10.
  elapse_ms = std::max(elapse_ms, kMinTimerElapseMs);
  // A thread timer's id is chosen by the system; an existing id of this thread is reset.
  if (id == 0 || !queue.timers.count(id)) id = next_timer_id_++;
  // Resetting an existing timer starts its period anew. The caller must keep the returned id,
  // since an id this thread does not already own is replaced by a new one and kill_timer knows
  // only that.
  queue.timers[id] = Timer{elapse_ms, base::Clock::now() + std::chrono::milliseconds{elapse_ms}};
  queue.cv.notify_all();
  return id;
}

os::OsStatus World::kill_timer(os::TimerId id) {
  Lock lock(mutex_);
  ThreadQueue& queue = queue_locked(thread_id_locked());
  if (queue.timers.erase(id) == 0) return os::os_error(os::kErrorInvalidParameter);
  // A WM_TIMER already taken from the queue cannot be recalled; none is pending here.
  return os::os_ok();
}

// Sleeping threads worked out their waits from the old time, so each one is woken to look at its
// timers again.
void World::advance(std::chrono::milliseconds by) {
  Lock lock(mutex_);
  base::Clock::advance(by);
  for (auto& [id, queue] : queues_) queue->cv.notify_all();
}

// A thread can still be marked as waiting after it was notified but before it wakes, so its calls,
// messages and due timers are checked as well. An unknown thread is waited for, as it may register
// in the meantime. False means the limit ran out.
bool World::wait_thread_idle(os::ThreadId thread, std::chrono::milliseconds limit) {
  Lock lock(mutex_);
  return idle_cv_.wait_for(lock, limit, [&] {
    auto it = queues_.find(thread);
    if (it == queues_.end()) return false;
    const ThreadQueue& q = *it->second;
    return q.waiting && q.calls.empty() && q.posted.empty() && !timer_due_locked(q);
  });
}

// ---------------------------------------------------------------- hooks and the input stream

os::OsResult<os::Hhook> World::set_keyboard_hook(os::KeyboardHookProc proc) {
  if (!proc) return os::os_error(os::kErrorInvalidParameter);
  Lock lock(mutex_);
  // The calling thread owns the hook, and the callback runs on it. The procedure is shared so that
  // process_event can go on using its copy of the hook after an unhook.
  Hook hook{next_hook_++, thread_id_locked(), std::make_shared<os::KeyboardHookProc>(std::move(proc)), nullptr};
  hooks_.push_back(hook);
  return hook.id;
}

os::OsResult<os::Hhook> World::set_mouse_hook(os::MouseHookProc proc) {
  if (!proc) return os::os_error(os::kErrorInvalidParameter);
  Lock lock(mutex_);
  Hook hook{next_hook_++, thread_id_locked(), nullptr, std::make_shared<os::MouseHookProc>(std::move(proc))};
  hooks_.push_back(hook);
  return hook.id;
}

// Any thread may remove a hook. Its removal counts at once for events already on their way,
// because process_event checks before each call; a callback that is already running finishes.
os::OsStatus World::unhook(os::Hhook id) {
  Lock lock(mutex_);
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Hook& h) { return h.id == id; });
  if (it == hooks_.end()) return os::os_error(os::kErrorInvalidHookHandle);
  hooks_.erase(it);
  return os::os_ok();
}

std::size_t World::hook_count() {
  Lock lock(mutex_);
  return hooks_.size();
}

// The owners are not told. They find out when unhook on the old id fails with
// kErrorInvalidHookHandle.
void World::drop_keyboard_hooks() {
  Lock lock(mutex_);
  std::erase_if(hooks_, [](const Hook& h) { return h.keyboard != nullptr; });
}

namespace {
// Leaves out the no-repeat flag, which changes how a chord is reported and not which chord it is.
constexpr std::uint32_t kHotkeyChordMods = os::kModAlt | os::kModControl | os::kModShift | os::kModWin;
}  // namespace

os::OsStatus World::register_hot_key(int id, std::uint32_t modifiers, std::uint32_t vk) {
  Lock lock(mutex_);
  const os::ThreadId self = thread_id_locked();
  // A chord can be held once across all threads, while an id has to be unique only within its
  // thread. Ctrl+K with no-repeat therefore collides with a plain Ctrl+K.
  for (const HotkeyReg& reg : hotkeys_) {
    const bool same_chord = (reg.modifiers & kHotkeyChordMods) == (modifiers & kHotkeyChordMods) && reg.vk == vk;
    if (same_chord || (reg.thread == self && reg.id == id)) return os::os_error(os::kErrorHotkeyAlreadyRegistered);
  }
  hotkeys_.push_back(HotkeyReg{self, id, modifiers, vk});
  return os::os_ok();
}

os::OsStatus World::unregister_hot_key(int id) {
  Lock lock(mutex_);
  const os::ThreadId self = thread_id_locked();
  // Only the calling thread's own registrations match; the same id on another thread stays.
  const auto erased = std::erase_if(hotkeys_, [&](const HotkeyReg& reg) { return reg.thread == self && reg.id == id; });
  return erased == 0 ? os::os_error(os::kErrorHotkeyNotRegistered) : os::os_ok();
}

void World::set_hotkey_held_elsewhere(std::uint32_t modifiers, std::uint32_t vk, bool held) {
  Lock lock(mutex_);
  // Thread 0 stands for another program. The old reservation goes first, so repeated calls do not
  // pile up. A chord that a thread registered earlier is not displaced and is still found first.
  std::erase_if(hotkeys_, [&](const HotkeyReg& reg) {
    return reg.thread == 0 && (reg.modifiers & kHotkeyChordMods) == (modifiers & kHotkeyChordMods) && reg.vk == vk;
  });
  if (held) hotkeys_.push_back(HotkeyReg{0, 0, modifiers, vk});
}

// Decides whether a press belongs to a hot key; true keeps it from the field. It must run before
// apply_key_state_locked, while keys_ still shows the state before this press, because a key that
// is already down is how a repeat is recognised.
bool World::take_hotkey_locked(const InputEvent& event) {
  if (event.up || event.vk == os::kVkPacket || hotkeys_.empty()) return false;
  std::uint32_t mods = 0;
  if (alt_down_locked()) mods |= os::kModAlt;
  if (ctrl_down_locked()) mods |= os::kModControl;
  if (shift_down_locked()) mods |= os::kModShift;
  if (keys_[os::kVkLWin] || keys_[os::kVkRWin]) mods |= os::kModWin;
  // The modifier keys themselves are never the chord's key.
  const auto generic = [](std::uint32_t vk) -> std::uint32_t {
    // Folds left and right so that a chord registered with a generic modifier code as its key
    // matches either side.
    switch (vk) {
      case os::kVkLShift: case os::kVkRShift: return os::kVkShift;
      case os::kVkLControl: case os::kVkRControl: return os::kVkControl;
      case os::kVkLMenu: case os::kVkRMenu: return os::kVkMenu;
      default: return vk;
    }
  };
  const std::uint32_t vk = generic(event.vk);
  for (const HotkeyReg& reg : hotkeys_) {
    // The modifiers must match exactly: Ctrl+Shift+K does not trigger a registered Ctrl+K.
    if ((reg.modifiers & kHotkeyChordMods) != mods || reg.vk != vk) continue;
    const bool repeat = keys_[event.vk];
    if (reg.thread == 0) return true;  // the other program takes it
    // A repeat of a no-repeat chord posts no message but is still kept from the field.
    if (repeat && (reg.modifiers & os::kModNoRepeat) != 0) return true;
    auto it = queues_.find(reg.thread);
    if (it == queues_.end()) return true;
    // WM_HOTKEY carries the modifiers in the low word and the key in the high word: Ctrl (2) with
    // 'K' (0x4B) gives 0x004B0002.
    const auto lparam = static_cast<os::LParam>((reg.modifiers & kHotkeyChordMods) | (vk << 16));
    it->second->posted.push_back(os::Msg{os::kNullHwnd, os::kWmHotkey, static_cast<os::WParam>(reg.id), lparam, tick_ms()});
    it->second->cv.notify_all();
    return true;
  }
  return false;
}

// send_input then accepts only the first entries up to the cap and reports the smaller count. An
// empty value lifts the limit.
void World::set_send_input_cap(std::optional<std::size_t> cap) {
  Lock lock(mutex_);
  send_input_cap_ = cap;
}

// Applies to each hook call separately, so several slow hooks add up.
void World::set_hook_timeout(std::chrono::milliseconds timeout) {
  Lock lock(mutex_);
  hook_timeout_ = timeout;
}

bool World::key_down(int vk) {
  Lock lock(mutex_);
  // The range check comes first because vk is used directly as an index. Events swallowed by a
  // hook do not show here.
  return vk >= 0 && vk < 256 && keys_[static_cast<std::size_t>(vk)];
}

// Returns once the event has been through the hooks and, if let through, the field, so a test can
// look at the result right away.
void World::user_key(std::uint8_t vk, bool up, bool extended) {
  InputEvent event;
  event.vk = vk;
  event.up = up;
  event.extended = extended || is_extended_key(vk);
  enqueue_and_drain({event}, true);
}

// One UTF-16 unit for each event, carried in the scan code, so a character above U+FFFF takes two
// presses.
void World::user_unicode(char16_t unit, bool up) {
  InputEvent event;
  event.vk = os::kVkPacket;
  event.scan = unit;
  event.up = up;
  enqueue_and_drain({event}, true);
}

void World::user_mouse(MouseButton button, bool up) {
  InputEvent event;
  event.keyboard = false;
  event.button = button;
  event.up = up;
  enqueue_and_drain({event}, true);
}

void World::user_mouse_move(std::int32_t dx, std::int32_t dy) {
  {
    // The pointer moves before the event is queued, so the hooks see the new position, and it
    // stays moved even when a hook swallows the event. The block ends the lock because
    // enqueue_and_drain takes it itself.
    Lock lock(mutex_);
    pointer_.x += dx;
    pointer_.y += dy;
  }
  InputEvent event;
  event.keyboard = false;
  event.move = true;
  enqueue_and_drain({event}, true);
}

std::vector<AppMouseEvent> World::app_mouse_events() {
  Lock lock(mutex_);
  return app_mouse_;
}

// Turns the entries into injected events and queues them as one batch, so no other thread's input
// comes between them. Normally they are processed before the return; when a drain is already
// running they are only queued.
std::uint32_t World::send_input(std::span<const os::Input> inputs) {
  std::vector<InputEvent> events;
  {
    Lock lock(mutex_);
    std::size_t accepted = inputs.size();
    if (send_input_cap_) accepted = std::min(accepted, *send_input_cap_);
    for (std::size_t i = 0; i < accepted; ++i) {
      const os::Input& in = inputs[i];
      InputEvent event;
      event.injected = true;
      if (in.type == os::kInputKeyboard) {
        event.up = (in.ki.flags & os::kKeyeventfKeyUp) != 0;
        event.extended = (in.ki.flags & os::kKeyeventfExtendedKey) != 0;
        event.extra_info = in.ki.extra_info;
        // For text input the scan field holds the character and the given key code is ignored.
        if (in.ki.flags & os::kKeyeventfUnicode) {
          event.vk = os::kVkPacket;
          event.scan = in.ki.scan;
        } else {
          event.vk = sided_vk(static_cast<std::uint8_t>(in.ki.vk), event.extended);
          event.scan = in.ki.scan;
        }
      } else if (in.type == os::kInputMouse) {
        event.keyboard = false;
        event.extra_info = in.mi.extra_info;
        std::uint32_t f = in.mi.flags;
        if (f & (os::kMouseeventfLeftDown | os::kMouseeventfLeftUp)) event.button = MouseButton::Left;
        else if (f & (os::kMouseeventfRightDown | os::kMouseeventfRightUp)) event.button = MouseButton::Right;
        else if (f & (os::kMouseeventfMiddleDown | os::kMouseeventfMiddleUp)) event.button = MouseButton::Middle;
        else if (f & (os::kMouseeventfXDown | os::kMouseeventfXUp))
          event.button = (in.mi.mouse_data & os::kXButton2) ? MouseButton::X2 : MouseButton::X1;
        else continue;  // moves and wheel are not simulated
        event.up = (f & (os::kMouseeventfLeftUp | os::kMouseeventfRightUp | os::kMouseeventfMiddleUp | os::kMouseeventfXUp)) != 0;
      } else {
        break;
      }
      events.push_back(event);
    }
    if (events.size() < accepted) accepted = events.size();
  }
  // Counted before the events are moved away.
  auto count = static_cast<std::uint32_t>(events.size());
  enqueue_and_drain(std::move(events), false);
  return count;
}

// Only one thread drains at a time, which keeps the events in one strict order. Any other caller
// adds to pending_ and leaves the work to that thread.
void World::enqueue_and_drain(std::vector<InputEvent> events, bool wait_for_processing) {
  Lock lock(mutex_);
  std::uint64_t last = 0;
  for (auto& event : events) {
    last = next_event_seq_++;
    pending_.emplace_back(last, event);
  }
  // The wait ends only when the drain has passed the last of these events. The user_ functions
  // must therefore not be called from a hook callback, since the drain is waiting for that
  // callback at the time.
  if (draining_) {
    // Someone is already processing input (possibly this very thread, inside a hook): the
    // events wait their turn in the stream.
    if (wait_for_processing && last != 0)
      input_done_cv_.wait(lock, [&] { return processed_seq_ >= last; });
    return;
  }
  draining_ = true;
  // process_event releases the mutex during hooks, so events can be added meanwhile and this loop
  // picks them up. The empty check and the clearing of draining_ happen under one hold of the
  // lock, so no event is left behind.
  while (!pending_.empty()) {
    auto [seq, event] = pending_.front();
    pending_.pop_front();
    process_event(lock, event);
    processed_seq_ = seq;
    input_done_cv_.notify_all();
  }
  draining_ = false;
  input_done_cv_.notify_all();
}

// A hook owned by the draining thread is called directly: that thread is not in get_message, so a
// queued call would just run into the timeout. Any other hook is queued to its owner. A result of
// 0 lets the event pass.
os::LResult World::call_hook(Lock& lock, const Hook& hook, const std::shared_ptr<HookCall>& call) {
  if (hook.thread == thread_id_locked()) {
    lock.unlock();
    os::LResult result = hook.keyboard ? (*hook.keyboard)(os::kHcAction, call->message, call->key)
                                       : (*hook.mouse)(os::kHcAction, call->message, call->mouse_event);
    lock.lock();
    return result;
  }
  auto it = queues_.find(hook.thread);
  if (it == queues_.end()) return 0;
  ThreadQueue& queue = *it->second;
  queue.calls.push_back(call);
  queue.cv.notify_all();
  // The wait releases the mutex so that the owner can take the call. When time runs out, a call
  // not yet started is removed from the queue; one already running finishes later, and its answer
  // is not read.
  bool finished = idle_cv_.wait_for(lock, hook_timeout_, [&] { return call->done; });
  if (!finished) {
    // The hook thread did not answer in time: Windows passes the event on without it.
    std::erase(queue.calls, call);
    return 0;
  }
  return call->result;
}

// Takes one event through its stages: build the hook data, ask the hooks, then hot key, key state
// and field. The mutex may be released during the hooks, so nothing read before them can be
// assumed unchanged afterwards.
void World::process_event(Lock& lock, const InputEvent& event) {
  auto now = tick_ms();
  auto call = std::make_shared<HookCall>();
  bool keyboard = event.keyboard;
  if (keyboard) {
    // The key state is updated only after the hooks, so an Alt press has to be counted as Alt held
    // by hand.
    bool alt = alt_down_locked() || (!event.up && (event.vk == os::kVkLMenu || event.vk == os::kVkRMenu));
    bool ctrl = ctrl_down_locked();
    // Alt without Ctrl makes a system key: Alt+X is WM_SYSKEYDOWN, Ctrl+Alt+X is WM_KEYDOWN. F10
    // is one on its own.
    bool sys = (alt && !ctrl) || event.vk == os::kVkF10;
    // Alt going up is judged by Ctrl alone, which also covers a release whose press is not in the
    // key state because a hook swallowed it.
    if (event.up && (event.vk == os::kVkLMenu || event.vk == os::kVkRMenu)) sys = !ctrl;
    call->message = event.up ? (sys ? os::kWmSysKeyUp : os::kWmKeyUp) : (sys ? os::kWmSysKeyDown : os::kWmKeyDown);
    std::uint32_t flags = 0;
    if (event.extended) flags |= os::kLlkhfExtended;
    if (event.injected) flags |= os::kLlkhfInjected;
    // On its own release Alt is still recorded as down, so that case is left out by hand.
    if (alt && !(event.up && (event.vk == os::kVkLMenu || event.vk == os::kVkRMenu))) flags |= os::kLlkhfAltDown;
    if (event.up) flags |= os::kLlkhfUp;
    call->key = os::KbdLlHookStruct{event.vk, event.scan, flags, now, event.extra_info};
  } else {
    std::uint32_t message = os::kWmMouseMove;
    std::uint32_t data = 0;
    if (!event.move) {
      switch (event.button) {
      case MouseButton::Left: message = event.up ? os::kWmLButtonUp : os::kWmLButtonDown; break;
      case MouseButton::Right: message = event.up ? os::kWmRButtonUp : os::kWmRButtonDown; break;
      case MouseButton::Middle: message = event.up ? os::kWmMButtonUp : os::kWmMButtonDown; break;
      // The high word names the X button, since both share one message.
      case MouseButton::X1: message = event.up ? os::kWmXButtonUp : os::kWmXButtonDown; data = std::uint32_t{os::kXButton1} << 16; break;
      case MouseButton::X2: message = event.up ? os::kWmXButtonUp : os::kWmXButtonDown; data = std::uint32_t{os::kXButton2} << 16; break;
      }
    }
    call->message = message;
    call->mouse_event = os::MsllHookStruct{pointer_, data, event.injected ? os::kLlmhfInjected : 0u, now, event.extra_info};
  }

  // Newest hook first; the first non-zero answer swallows the event.
  std::vector<Hook> chain;
  // Works on a copy because the mutex is released during callbacks, and hooks_ may change under an
  // iterator.
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    if ((keyboard && it->keyboard) || (!keyboard && it->mouse)) chain.push_back(*it);
  }
  for (const Hook& hook : chain) {
    // An earlier callback in this chain may have removed this hook.
    bool still_installed = std::any_of(hooks_.begin(), hooks_.end(), [&](const Hook& h) { return h.id == hook.id; });
    if (!still_installed) continue;
    // Each hook gets its own call object. A callback that answers after its timeout writes into
    // its own and cannot pass for the next hook's answer.
    auto this_call = std::make_shared<HookCall>(*call);
    this_call->keyboard = hook.keyboard;
    this_call->mouse = hook.mouse;
    // Leaving here skips the key state too: a swallowed Ctrl press does not count as held for
    // later keys, and a swallowed release leaves the key down.
    if (call_hook(lock, hook, this_call) != 0) return;
  }
  if (!keyboard) {
    if (!event.move) app_mouse_.push_back(AppMouseEvent{event.button, event.up});
    return;
  }
  // Asked before the key state changes, as the repeat check needs. A hot key press still updates
  // the state but does not reach the field, and releases only update the state.
  const bool hotkey = take_hotkey_locked(event);
  apply_key_state_locked(event);
  if (!event.up && !hotkey) deliver_key_locked(event);
}

void World::apply_key_state_locked(const InputEvent& event) {
  // Text packets have no physical key that could be held.
  if (event.vk == os::kVkPacket) return;
  bool down = !event.up;
  // Toggles only when the key goes from up to down, so a held Caps Lock does not flip with each
  // repeat. The check must come before the new state is written.
  if (down && event.vk == os::kVkCapital && !keys_[os::kVkCapital]) caps_lock_ = !caps_lock_;
  keys_[event.vk] = down;
  // The generic modifier codes follow either side.
  keys_[os::kVkShift] = keys_[os::kVkLShift] || keys_[os::kVkRShift];
  keys_[os::kVkControl] = keys_[os::kVkLControl] || keys_[os::kVkRControl];
  keys_[os::kVkMenu] = keys_[os::kVkLMenu] || keys_[os::kVkRMenu];
}

bool World::ctrl_down_locked() const { return keys_[os::kVkLControl] || keys_[os::kVkRControl]; }
bool World::shift_down_locked() const { return keys_[os::kVkLShift] || keys_[os::kVkRShift]; }
bool World::alt_down_locked() const { return keys_[os::kVkLMenu] || keys_[os::kVkRMenu]; }

void World::deliver_key_locked(const InputEvent& event) {
  // With no foreground, or a foreground window without a field, the press is lost, as nothing
  // stores it.
  if (no_foreground_) return;
  Field* field = field_locked(foreground_);
  if (field == nullptr) return;
  bool ctrl = ctrl_down_locked();
  bool alt = alt_down_locked();
  // Text packets are inserted whatever modifiers are held, which is why they are handled before
  // the Alt check.
  if (event.vk == os::kVkPacket) {
    char16_t unit = static_cast<char16_t>(event.scan);
    insert_text_locked(*field, std::u16string_view(&unit, 1));
    return;
  }
  if (alt) return;  // menu accelerators: nothing reaches the field
  std::size_t lo = std::min(field->caret, field->anchor);
  std::size_t hi = std::max(field->caret, field->anchor);
  // Both step helpers move over a surrogate pair as one character and stay put at the ends of the
  // text.
  auto step_back = [&](std::size_t pos) {
    if (pos >= 2 && is_low_surrogate(field->text[pos - 1]) && is_high_surrogate(field->text[pos - 2])) return pos - 2;
    return pos == 0 ? pos : pos - 1;
  };
  auto step_forward = [&](std::size_t pos) {
    if (pos + 1 < field->text.size() && is_high_surrogate(field->text[pos]) && is_low_surrogate(field->text[pos + 1])) return pos + 2;
    return pos >= field->text.size() ? pos : pos + 1;
  };
  switch (event.vk) {
    case os::kVkBack:
      if (lo != hi) delete_selection_locked(*field);
      else if (field->caret > 0) {
        // A line break pasted as "\r\n" goes with one Backspace, as in a multi-line edit control.
        const bool crlf = field->caret >= 2 && field->text.compare(field->caret - 2, 2, u"\r\n") == 0;
        // With "ab\r\n" and the caret at 4, from is 2 and both units go.
        std::size_t from = crlf ? field->caret - 2 : step_back(field->caret);
        field->text.erase(from, field->caret - from);
        field->caret = field->anchor = from;
      }
      return;
    case os::kVkDelete:
      // Delete has no rule for line breaks: before "\r\n" it removes only the "\r".
      if (lo != hi) delete_selection_locked(*field);
      else if (field->caret < field->text.size()) field->text.erase(field->caret, step_forward(field->caret) - field->caret);
      return;
    case os::kVkLeft:
      // With a selection the arrow only collapses it to that edge. Shift is not looked at, so keys
      // do not extend a selection.
      field->caret = field->anchor = (lo != hi) ? lo : step_back(field->caret);
      return;
    case os::kVkRight:
      field->caret = field->anchor = (lo != hi) ? hi : step_forward(field->caret);
      return;
    case os::kVkHome:
      field->caret = field->anchor = 0;
      return;
    case os::kVkEnd:
      field->caret = field->anchor = field->text.size();
      return;
    case os::kVkReturn: {
      // Ctrl decides between sending and a line break: with SubmitKey::Enter, Enter submits and
      // Ctrl+Enter breaks the line; with the other setting it is the reverse.
      bool submits = (field->options.submit == SubmitKey::Enter) ? !ctrl : ctrl;
      if (submits) submit_locked(*field);
      else insert_text_locked(*field, u"\n");
      return;
    }
    default:
      break;
  }
  // A held Ctrl keeps the remaining keys from typing; without this, Ctrl+V would also insert a
  // 'v'.
  if (ctrl) {
    switch (event.vk) {
      case 'V': paste_locked(*field); return;
      case 'C': copy_locked(*field, false); return;
      case 'X': copy_locked(*field, true); return;
      case 'A': field->anchor = 0; field->caret = field->text.size(); return;
      default: return;
    }
  }
  char16_t c = typed_char(event.vk, shift_down_locked(), caps_lock_);
  if (c != 0) insert_text_locked(*field, std::u16string_view(&c, 1));
}

// Without a selection this erases nothing and leaves the caret in place, so insert_text_locked can
// call it every time.
void World::delete_selection_locked(Field& field) {
  std::size_t lo = std::min(field.caret, field.anchor);
  std::size_t hi = std::max(field.caret, field.anchor);
  field.text.erase(lo, hi - lo);
  field.caret = field.anchor = lo;
}

void World::insert_text_locked(Field& field, std::u16string_view text) {
  delete_selection_locked(field);
  field.text.insert(field.caret, text);
  field.caret += text.size();
  field.anchor = field.caret;
}

void World::submit_locked(Field& field) {
  // An empty field is submitted too, as an empty string.
  field.submitted.push_back(base::utf8::from_utf16(field.text));
  field.text.clear();
  field.caret = field.anchor = 0;
}

void World::paste_locked(Field& field) {
  if (!clipboard_usable_by_app_locked()) return;  // the application cannot open the clipboard either
  // No Unicode text leaves the field and its selection alone, whereas empty text still replaces
  // the selection with nothing.
  auto text = clipboard_unicode_locked();
  if (text) insert_text_locked(field, *text);
  // open_clipboard is refused until this time. The application's own copy and paste do not look at
  // it.
  if (paste_hold_.count() > 0) clip_held_until_ = base::Clock::now() + paste_hold_;
}

void World::copy_locked(Field& field, bool cut) {
  std::size_t lo = std::min(field.caret, field.anchor);
  std::size_t hi = std::max(field.caret, field.anchor);
  if (lo == hi || !clipboard_usable_by_app_locked()) return;  // nothing selected: the clipboard stays as it was
  // The text is a view into the field, so it must be on the clipboard before the cut erases it.
  set_text_by_app_locked(std::u16string_view(field.text).substr(lo, hi - lo));
  if (cut) delete_selection_locked(field);
}

// ---------------------------------------------------------------- clipboard

bool World::clipboard_usable_by_app_locked() const { return !clip_busy_ && clip_owner_ == 0; }

// Lists the formats the system would make from those present, judged only by what was really put
// there. A lone CF_DIB offers the bitmap, the palette and CF_DIBV5.
std::vector<std::uint32_t> World::synthesized_formats_locked() const {
  auto given = [&](std::uint32_t format) {
    return std::any_of(clip_.begin(), clip_.end(), [&](const ClipEntry& e) { return e.format == format; });
  };
  std::vector<std::uint32_t> formats;
  auto offer = [&](std::uint32_t format) {
    // The DIB rule and the bitmap rule overlap, so a format is added only if it is neither present
    // nor listed already.
    if (!given(format) && std::find(formats.begin(), formats.end(), format) == formats.end()) formats.push_back(format);
  };
  // Text forms beside CF_UNICODETEXT; the bitmap, its palette and the other DIB form beside a
  // DIB; both DIB forms beside a bitmap.
  if (given(os::kCfUnicodeText)) {
    for (std::uint32_t format : {os::kCfLocale, os::kCfText, os::kCfOemText}) offer(format);
  }
  if (given(os::kCfDib) || given(os::kCfDibV5)) {
    for (std::uint32_t format : {os::kCfBitmap, os::kCfPalette, os::kCfDib, os::kCfDibV5}) offer(format);
  }
  if (given(os::kCfBitmap)) {
    for (std::uint32_t format : {os::kCfDib, os::kCfDibV5}) offer(format);
  }
  return formats;
}

os::Hglobal World::synthesize_locked(std::uint32_t format) {
  // Data is made only when asked for, and only for a format on the offered list.
  auto synthesized = synthesized_formats_locked();
  if (std::find(synthesized.begin(), synthesized.end(), format) == synthesized.end()) return os::kNullHglobal;
  // Repeated requests get the same handle until the clipboard is cleared or the format itself is
  // set.
  if (auto it = synthesized_.find(format); it != synthesized_.end()) return it->second;
  std::vector<std::byte> bytes;
  if (format == os::kCfBitmap || format == os::kCfPalette) {
    // A GDI handle: listed and returned, but no global block to lock.
    os::Hglobal handle = next_block_ + 0x1000000;
    // Moves the shared counter on so that the next handle made this way differs.
    next_block_ += 8;
    synthesized_[format] = handle;
    return handle;
  }
  if (format == os::kCfDib || format == os::kCfDibV5) {
    // The first DIB or bitmap in clipboard order is the source. Its bytes are copied as they are,
    // with no change of header between the two DIB forms.
    for (const auto& entry : clip_) {
      if (entry.format == os::kCfDib || entry.format == os::kCfDibV5) {
        const Block& block = blocks_.at(entry.handle);
        bytes.assign(block.bytes.begin(), block.bytes.begin() + static_cast<std::ptrdiff_t>(block.size));
      } else if (entry.format == os::kCfBitmap) {
        bytes = entry.pixels;
      } else {
        continue;
      }
      break;
    }
  } else {
    auto text = clipboard_unicode_locked();
    if (!text) return os::kNullHglobal;
    if (format == os::kCfLocale) {
      // Four bytes, lowest first: 0x0409 becomes 09 04 00 00.
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::byte>((kAnsiLocale >> shift) & 0xFF));
    } else {
      // One byte for each unit: U+00E9 stays E9, U+20AC becomes '?', and a surrogate pair becomes
      // two question marks.
      for (char16_t unit : *text) bytes.push_back(static_cast<std::byte>(unit < 0x100 ? unit : u'?'));
      bytes.push_back(std::byte{0});
    }
  }
  os::Hglobal handle = new_block_locked(std::move(bytes), true);
  synthesized_[format] = handle;
  return handle;
}

// The size is read before the vector is moved away. system_owned decides whether global_free and
// set_clipboard_data accept the block.
os::Hglobal World::new_block_locked(std::vector<std::byte> bytes, bool system_owned) {
  os::Hglobal id = next_block_;
  next_block_ += 8;
  Block block;
  block.size = bytes.size();
  block.bytes = std::move(bytes);
  // An empty block gets one byte of storage so that global_lock has an address to return, while
  // its size stays 0. Readers must therefore go by size and not by the length of bytes.
  if (block.bytes.empty()) block.bytes.resize(1);
  block.system_owned = system_owned;
  blocks_[id] = std::move(block);
  return id;
}

void World::clear_clipboard_locked() {
  for (const auto& entry : clip_) {
    // GDI entries hold a made-up handle with no block behind it. The synthesized list can hold
    // such handles too, and erasing them there finds nothing.
    if (!entry.gdi) blocks_.erase(entry.handle);
  }
  for (const auto& [format, handle] : synthesized_) blocks_.erase(handle);
  clip_.clear();
  synthesized_.clear();
  // Counts even when the clipboard was already empty.
  ++clip_sequence_;
}

void World::set_text_by_app_locked(std::u16string_view text) {
  clear_clipboard_locked();
  std::vector<std::byte> bytes;
  // Units are stored low byte first, so U+20AC becomes AC 20, followed by a two-byte NUL.
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::byte>(unit & 0xFF));
    bytes.push_back(static_cast<std::byte>(unit >> 8));
  }
  bytes.push_back(std::byte{0});
  bytes.push_back(std::byte{0});
  clip_.push_back(ClipEntry{os::kCfUnicodeText, new_block_locked(std::move(bytes), true), false, {}});
  // Together with the clearing, one copy moves the sequence number by 2.
  ++clip_sequence_;
}

std::optional<std::u16string> World::clipboard_unicode_locked() {
  for (const auto& entry : clip_) {
    if (entry.format != os::kCfUnicodeText || entry.gdi) continue;
    const Block& block = blocks_.at(entry.handle);
    std::u16string text;
    // Stops at the first NUL or when fewer than two bytes are left, so a block without a NUL ends
    // at its size and an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < block.size; i += 2) {
      auto unit = static_cast<char16_t>(std::to_integer<unsigned>(block.bytes[i]) | (std::to_integer<unsigned>(block.bytes[i + 1]) << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }
  return std::nullopt;
}

// Ownership belongs to the thread. The owner may open again, but opens are not counted, so a
// single close gives the clipboard up.
os::OsStatus World::open_clipboard() {
  Lock lock(mutex_);
  os::ThreadId self = thread_id_locked();
  if (clip_busy_ || (clip_owner_ != 0 && clip_owner_ != self)) return os::os_error(os::kErrorAccessDenied);
  if (base::Clock::now() < clip_held_until_) return os::os_error(os::kErrorAccessDenied);  // the pasting application
  clip_owner_ = self;
  return os::os_ok();
}

os::OsStatus World::close_clipboard() {
  Lock lock(mutex_);
  if (clip_owner_ != thread_id_locked()) return os::os_error(os::kErrorClipboardNotOpen);
  clip_owner_ = 0;
  return os::os_ok();
}

os::OsStatus World::empty_clipboard() {
  Lock lock(mutex_);
  if (clip_owner_ != thread_id_locked()) return os::os_error(os::kErrorClipboardNotOpen);
  clear_clipboard_locked();
  return os::os_ok();
}

std::vector<std::uint32_t> World::listed_formats() {
  Lock lock(mutex_);
  std::vector<std::uint32_t> formats;
  // Entries come first in the order they were set, then what can be made from them. The clipboard
  // need not be open for this.
  for (const auto& entry : clip_) formats.push_back(entry.format);
  for (std::uint32_t synthesized : synthesized_formats_locked()) formats.push_back(synthesized);
  return formats;
}

// Only the thread that has the clipboard open gets data. The handle stays the system's and its
// block is gone after the next clearing.
os::Hglobal World::clipboard_data(std::uint32_t format) {
  Lock lock(mutex_);
  if (clip_owner_ != thread_id_locked()) return os::kNullHglobal;
  for (const auto& entry : clip_) {
    if (entry.format == format) return entry.handle;
  }
  return synthesize_locked(format);
}

os::OsResult<os::Hglobal> World::set_clipboard_data(std::uint32_t format, os::Hglobal block) {
  Lock lock(mutex_);
  if (clip_owner_ != thread_id_locked()) return os::os_error(os::kErrorClipboardNotOpen);
  // Refused before anything changes, so the block remains the caller's to free.
  if (auto refused = refused_formats_.find(format); refused != refused_formats_.end()) return os::os_error(refused->second);
  auto it = blocks_.find(block);
  // A block that was already handed over cannot be given a second time.
  if (format == 0 || it == blocks_.end() || it->second.system_owned) return os::os_error(os::kErrorInvalidHandle);
  // From here on the block belongs to the clipboard, and global_free turns it down.
  it->second.system_owned = true;
  auto existing = std::find_if(clip_.begin(), clip_.end(), [&](const ClipEntry& e) { return e.format == format; });
  // An existing format is replaced in its place, which keeps its position in the list, and its old
  // block is freed.
  if (existing != clip_.end()) {
    if (!existing->gdi) blocks_.erase(existing->handle);
    existing->handle = block;
    existing->gdi = false;
  } else {
    clip_.push_back(ClipEntry{format, block, false, {}});
  }
  // A form synthesized earlier for this same format is out of date now that real data exists.
  if (auto synthesized = synthesized_.find(format); synthesized != synthesized_.end()) {
    blocks_.erase(synthesized->second);
    synthesized_.erase(synthesized);
  }
  ++clip_sequence_;
  return block;
}

std::uint32_t World::clipboard_sequence() {
  Lock lock(mutex_);
  return clip_sequence_;
}

os::OsResult<std::uint32_t> World::register_format(std::u16string_view name) {
  if (name.empty()) return os::os_error(os::kErrorInvalidParameter);
  Lock lock(mutex_);
  // Names differing only in ASCII case get the same id, and the counter moves only for a new name.
  auto [it, inserted] = registered_formats_.try_emplace(fold_ascii_case(name), next_registered_);
  if (inserted) ++next_registered_;
  return it->second;
}

os::OsResult<os::Hglobal> World::global_alloc(std::size_t bytes) {
  Lock lock(mutex_);
  // The block is zero-filled and belongs to the caller until set_clipboard_data takes it or
  // global_free releases it.
  return new_block_locked(std::vector<std::byte>(bytes), false);
}

// As in the Windows call, null means freed and the handle itself coming back means failure.
os::Hglobal World::global_free(os::Hglobal block) {
  Lock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.system_owned) return block;  // not ours to free
  blocks_.erase(it);
  return os::kNullHglobal;
}

std::size_t World::global_size(os::Hglobal block) {
  Lock lock(mutex_);
  auto it = blocks_.find(block);
  return it == blocks_.end() ? 0 : it->second.size;
}

// The pointer is used after the mutex is released and lasts only as long as the block, which the
// lock count does not keep alive.
std::byte* World::global_lock(os::Hglobal block) {
  Lock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return nullptr;
  ++it->second.locks;
  return it->second.bytes.data();
}

bool World::global_unlock(os::Hglobal block) {
  Lock lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.locks == 0) return false;
  // True means the block is still locked: after two locks the first unlock returns true and the
  // second false. False also stands for a block that was not locked.
  return --it->second.locks > 0;
}

// Acts as another program and replaces everything, even while a thread has the clipboard open.
void World::put_clipboard(const std::vector<ClipItem>& items) {
  Lock lock(mutex_);
  clear_clipboard_locked();
  for (const auto& item : items) {
    if (item.gdi_handle) {
      // A GDI item keeps its bytes as pixels, from which synthesize_locked later makes the DIB
      // forms.
      clip_.push_back(ClipEntry{item.format, next_block_ + 0x1000000, true, item.bytes});
      next_block_ += 8;
    } else {
      clip_.push_back(ClipEntry{item.format, new_block_locked(item.bytes, true), false, {}});
    }
    // Each item counts once, so three items move the sequence number by 4 with the clearing.
    ++clip_sequence_;
  }
}

void World::put_clipboard_text(const std::string& text) {
  Lock lock(mutex_);
  set_text_by_app_locked(base::utf8::to_utf16(text));
}

std::optional<std::string> World::clipboard_text() {
  Lock lock(mutex_);
  auto text = clipboard_unicode_locked();
  if (!text) return std::nullopt;
  return base::utf8::from_utf16(*text);
}

std::vector<ClipItem> World::clipboard_contents() {
  Lock lock(mutex_);
  std::vector<ClipItem> items;
  for (const auto& entry : clip_) {
    // GDI entries report their pixels; for the others the bytes are filled in from the block
    // below.
    ClipItem item{entry.format, entry.pixels, entry.gdi};
    if (!entry.gdi) {
      const Block& block = blocks_.at(entry.handle);
      item.bytes.assign(block.bytes.begin(), block.bytes.begin() + static_cast<std::ptrdiff_t>(block.size));
    }
    items.push_back(std::move(item));
  }
  return items;
}

void World::set_clipboard_busy(bool busy) {
  Lock lock(mutex_);
  clip_busy_ = busy;
}

void World::hold_clipboard_after_paste(std::chrono::milliseconds hold) {
  Lock lock(mutex_);
  // Takes effect with the next paste. Zero switches it off for later pastes but does not shorten a
  // hold already running.
  paste_hold_ = hold;
}

void World::refuse_clipboard_format(std::uint32_t format, std::uint32_t error) {
  Lock lock(mutex_);
  if (error == 0) refused_formats_.erase(format);
  else refused_formats_[format] = error;
}

// ---------------------------------------------------------------- UI Automation's view

os::Hwnd World::focused_field_window() {
  // Returns the foreground window whether or not it has a field; field_view tells that through
  // exists.
  Lock lock(mutex_);
  if (no_foreground_) return os::kNullHwnd;
  return foreground_;
}

World::FieldView World::field_view(os::Hwnd hwnd) {
  Lock lock(mutex_);
  FieldView view;
  Field* field = field_locked(hwnd);
  if (field == nullptr) return view;
  view.exists = true;
  view.options = field->options;
  view.value = field->text;
  // An empty field shows its placeholder as document text while its value stays empty, so the two
  // differ only then.
  view.document = field->text.empty() ? base::utf8::to_utf16(field->options.placeholder) : field->text;
  if (!field->text.empty()) {
    // Given in UTF-16 units, unlike select and caret, which count scalars. For an empty field the
    // selection keeps its defaults, so it does not point into the placeholder.
    view.sel_start = std::min(field->caret, field->anchor);
    view.sel_end = std::max(field->caret, field->anchor);
  }
  return view;
}

// Holds the caller for as long as the hang is switched on. The count is raised before the notify,
// so that wait_uia_blocked, which sleeps on the same condition variable, sees this caller.
void World::uia_gate() {
  Lock lock(mutex_);
  if (!uia_hang_) return;
  ++uia_blocked_;
  uia_cv_.notify_all();
  uia_cv_.wait(lock, [&] { return !uia_hang_; });
  --uia_blocked_;
}

void World::set_uia_hang(bool hang) {
  Lock lock(mutex_);
  uia_hang_ = hang;
  uia_cv_.notify_all();
}

// Counts the callers blocked right now, not all that ever were.
bool World::wait_uia_blocked(std::size_t callers, std::chrono::milliseconds limit) {
  Lock lock(mutex_);
  return uia_cv_.wait_for(lock, limit, [&] { return uia_blocked_ >= callers; });
}

void World::set_uia_focus_error(std::optional<std::uint32_t> hresult) {
  Lock lock(mutex_);
  uia_focus_error_ = hresult;
}

std::optional<std::uint32_t> World::uia_focus_error() {
  Lock lock(mutex_);
  return uia_focus_error_;
}

// ---------------------------------------------------------------- audio sessions

int World::add_audio_session(const AudioSessionSetup& desc) {
  Lock lock(mutex_);
  int id = next_session_++;
  sessions_[id] = Session{desc};
  return id;
}

void World::set_audio_session_state(int session, os::AudioSessionState state) {
  Lock lock(mutex_);
  if (auto it = sessions_.find(session); it != sessions_.end()) it->second.desc.state = state;
}

// Throws for an unknown session, whereas set_audio_session_state ignores one.
bool World::audio_session_muted(int session) {
  Lock lock(mutex_);
  return sessions_.at(session).desc.muted;
}

void World::set_default_render_device(bool present) {
  Lock lock(mutex_);
  default_render_ = present;
}

bool World::default_render_device() {
  Lock lock(mutex_);
  return default_render_;
}

// Covers muting and unmuting, which are separate calls to the fault table.
void World::fail_set_mute(int session, std::optional<std::uint32_t> hresult) {
  set_audio_session_fault(AudioSessionCall::SetMuteTrue, hresult, session);
  set_audio_session_fault(AudioSessionCall::SetMuteFalse, hresult, session);
}

// Faults are kept by call and target, with kAnyAudioSession as a target of its own. Clearing one
// session's fault therefore leaves a general one in force.
void World::set_audio_session_fault(AudioSessionCall call, std::optional<std::uint32_t> hresult, int target) {
  Lock lock(mutex_);
  if (hresult) {
    audio_faults_[{call, target}] = *hresult;
  } else {
    audio_faults_.erase({call, target});
  }
}

// Arms a hold for the next matching call. A test then starts that call on another thread, waits
// with wait_audio_session_call_held, does its work and ends with release_audio_session_call.
void World::hold_audio_session_call(AudioSessionCall call, int target) {
  Lock lock(mutex_);
  audio_hold_ = AudioHold{call, target, true, false};
}

bool World::wait_audio_session_call_held(std::chrono::milliseconds limit) {
  Lock lock(mutex_);
  return audio_hold_cv_.wait_for(lock, limit, [&] { return audio_hold_.holding; });
}

void World::release_audio_session_call() {
  Lock lock(mutex_);
  audio_hold_.armed = false;
  audio_hold_.holding = false;
  audio_hold_cv_.notify_all();
}

os::OsStatus World::audio_session_gate(AudioSessionCall call, int target) {
  Lock lock(mutex_);
  const auto matches = [&](int wanted) { return wanted == kAnyAudioSession || wanted == target; };
  // Only one call is held at a time; others that match meanwhile go through. The release also
  // disarms, so a later call is not caught.
  if (audio_hold_.armed && !audio_hold_.holding && audio_hold_.call == call && matches(audio_hold_.target)) {
    audio_hold_.holding = true;
    audio_hold_cv_.notify_all();
    audio_hold_cv_.wait(lock, [&] { return !audio_hold_.holding; });
  }
  // Looked up after the hold, so a fault set while the call was held still applies to it. The
  // session's own fault comes before the general one.
  for (int wanted : {target, kAnyAudioSession}) {
    if (auto it = audio_faults_.find({call, wanted}); it != audio_faults_.end()) return os::os_error(it->second);
  }
  return os::os_ok();
}

std::vector<int> World::audio_session_ids() {
  Lock lock(mutex_);
  std::vector<int> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  return ids;
}

World::SessionView World::audio_session(int session) {
  Lock lock(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return {};
  return SessionView{true, it->second.desc.process, it->second.desc.state, it->second.desc.muted};
}

// Does not look at holds or faults itself; those apply only through audio_session_gate.
os::OsStatus World::set_audio_session_mute(int session, bool mute) {
  Lock lock(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return os::os_error(0x88890004);  // AUDCLNT_E_DEVICE_INVALIDATED
  it->second.desc.muted = mute;
  return os::os_ok();
}

}  // namespace voxella::platform::sim
