/*
 * Keeps the tray windows on a UI thread of its own and wraps the icon and menu calls, which run on
 * the caller's thread. Work for the UI thread goes through on_ui, which starts the thread if
 * needed and sends a task's address to a hidden call window; call_proc runs the task there while
 * the sender waits. So the set of live windows needs no lock. Each tray window carries a heap-held
 * WindowProc in its user data, which tray_proc calls and destroy_on_ui frees.
 */
#include "platform/win32/win32_tray.h"

#include <shellapi.h>

#include <future>
#include <set>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

constexpr wchar_t kTrayClass[] = L"VoxellaTrayWindow";
constexpr wchar_t kCallClass[] = L"VoxellaTrayCall";
// The call window's message: lParam points at the std::function to run.
constexpr UINT kRunMessage = WM_APP;

// Runs a sent task and answers 1 if it finished, 0 if it threw; on_ui reads that as its result. An
// exception must not leave this function, since noexcept would end the program.
LRESULT CALLBACK call_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == kRunMessage) {
    try {
      (*reinterpret_cast<const std::function<void()>*>(lparam))();
    } catch (...) {
      return 0;
    }
    return 1;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK tray_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    // CreateWindowExW's last argument arrives here. Messages that come before this one find null
    // and get the default handling. This message itself also goes on to DefWindowProcW, whose
    // answer lets the creation continue.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  if (message >= WM_APP) {
    auto* proc = reinterpret_cast<os::WindowProc*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (proc != nullptr && *proc) {
      try {
        return static_cast<LRESULT>((*proc)(from_handle(hwnd), message, wparam, lparam));
      } catch (...) {
        return 0;
      }
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void register_classes() {
  static std::once_flag once;
  // A class name can be registered only once per module, while on_ui may come here again after a
  // failed start.
  std::call_once(once, [] {
    WNDCLASSW tray{};
    tray.lpfnWndProc = tray_proc;
    tray.hInstance = GetModuleHandleW(nullptr);
    tray.lpszClassName = kTrayClass;
    RegisterClassW(&tray);
    WNDCLASSW call{};
    call.lpfnWndProc = call_proc;
    call.hInstance = GetModuleHandleW(nullptr);
    call.lpszClassName = kCallClass;
    RegisterClassW(&call);
  });
}

// The shell answers FALSE without an error number of its own.
os::OsError shell_error() {
  const std::uint32_t code = last_error();
  return os::os_error(code == 0 ? os::kEFail : code);
}

// Must run on the UI thread, since only a window's own thread may destroy it. The user data is
// cleared first so that a message arriving during DestroyWindow finds no procedure, and the
// procedure is deleted last.
void destroy_on_ui(HWND hwnd) {
  auto* proc = reinterpret_cast<os::WindowProc*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  DestroyWindow(hwnd);
  delete proc;
}

}  // namespace

// Without a call window the thread never came up and there is nothing to undo. Otherwise the
// windows go first, while their thread still runs, then WM_QUIT ends its message loop and the join
// waits for it. This must not run on the UI thread, which cannot join itself.
Win32Tray::~Win32Tray() {
  if (call_window_ == nullptr) return;
  on_ui([this] {
    for (HWND hwnd : windows_) destroy_on_ui(hwnd);
    windows_.clear();
    DestroyWindow(call_window_);
  });
  PostThreadMessageW(ui_thread_id_, WM_QUIT, 0, 0);
  ui_thread_.join();
}

bool Win32Tray::on_ui(const std::function<void()>& task) {
  {
    // Held until the new thread reports its call window, so two first callers cannot start two
    // threads.
    std::lock_guard lock(start_mutex_);
    if (call_window_ == nullptr) {
      register_classes();
      std::promise<HWND> ready;
      auto made = ready.get_future();
      ui_thread_ = std::thread([this, &ready] {
        HWND call = CreateWindowExW(0, kCallClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                    nullptr);
        // Set before the promise is fulfilled, so the id is in place once made.get() returns.
        ui_thread_id_ = GetCurrentThreadId();
        ready.set_value(call);
        if (call == nullptr) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
      });
      call_window_ = made.get();
      if (call_window_ == nullptr) {
        // The thread returns by itself when it has no window; joining it leaves ui_thread_ free
        // for another try on the next call.
        ui_thread_.join();
        return false;
      }
    }
  }
  if (GetCurrentThreadId() == ui_thread_id_) {
    task();
    return true;
  }
  // Returns only after the task has run, which keeps the pointer to the caller's function valid. A
  // caller must not hold a lock that a tray window's procedure waits for, or both threads stand
  // still.
  return SendMessageW(call_window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&task)) != 0;
}

os::OsResult<os::Hwnd> Win32Tray::create_tray_window(os::WindowProc proc) {
  HWND hwnd = nullptr;
  DWORD error = ERROR_SUCCESS;
  const std::uint32_t taskbar_created = register_window_message(os::kTaskbarCreatedMessage);
  const bool ran = on_ui([&] {
    // On the heap because the window needs an address that outlasts this call. Once the window
    // exists, destroy_on_ui frees it; if creation fails, it is deleted here.
    auto* held = new os::WindowProc(std::move(proc));
    hwnd = CreateWindowExW(0, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), held);
    if (hwnd == nullptr) {
      error = GetLastError();
      delete held;
      return;
    }
    windows_.insert(hwnd);
    // A program running elevated would otherwise never hear the shell of the user's session.
    if (taskbar_created != 0) ChangeWindowMessageFilterEx(hwnd, taskbar_created, MSGFLT_ALLOW, nullptr);
  });
  if (!ran) return os::os_error(ERROR_INVALID_THREAD_ID);
  if (hwnd == nullptr) return os::os_error(error == ERROR_SUCCESS ? os::kEFail : error);
  return from_handle(hwnd);
}

os::OsStatus Win32Tray::destroy_tray_window(os::Hwnd hwnd) {
  bool found = false;
  on_ui([&] {
    HWND window = to_handle<HWND>(hwnd);
    // Turns away foreign handles and a second destroy of the same window. Without this,
    // destroy_on_ui would take another window's user data for a WindowProc and delete it.
    if (!windows_.contains(window)) return;
    found = true;
    windows_.erase(window);
    destroy_on_ui(window);
  });
  if (!found) return os::os_error(ERROR_INVALID_WINDOW_HANDLE);
  return os::os_ok();
}

std::uint32_t Win32Tray::register_window_message(std::u16string_view name) {
  const std::wstring wide = to_wide(name);
  return RegisterWindowMessageW(wide.c_str());
}

os::OsStatus Win32Tray::shell_notify_icon(std::uint32_t message, const os::NotifyIconData& data) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = to_handle<HWND>(data.hwnd);
  nid.uID = data.id;
  nid.uFlags = data.flags;
  nid.uCallbackMessage = data.callback_message;
  nid.hIcon = to_handle<HICON>(data.icon);
  // One unit is kept for the terminating null; a longer tip is cut.
  const std::size_t units = std::min(data.tip.size(), os::kNotifyTipUnits - 1);
  for (std::size_t i = 0; i < units; ++i) nid.szTip[i] = static_cast<wchar_t>(data.tip[i]);
  nid.szTip[units] = L'\0';
  nid.uVersion = data.version;
  // The shell may fail without setting an error, so an old one is cleared first; shell_error then
  // reports kEFail instead of a stale number.
  SetLastError(ERROR_SUCCESS);
  if (!Shell_NotifyIconW(message, &nid)) return shell_error();
  return os::os_ok();
}

os::OsResult<os::Rect> Win32Tray::shell_notify_icon_get_rect(os::Hwnd hwnd, std::uint32_t id) {
  NOTIFYICONIDENTIFIER identifier{};
  identifier.cbSize = sizeof(identifier);
  identifier.hWnd = to_handle<HWND>(hwnd);
  identifier.uID = id;
  RECT rect{};
  const HRESULT hr = Shell_NotifyIconGetRect(&identifier, &rect);
  if (FAILED(hr)) return hresult_error(hr);
  return os::Rect{rect.left, rect.top, rect.right, rect.bottom};
}

os::OsResult<os::Hmenu> Win32Tray::create_popup_menu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return os::os_error(last_error());
  return from_handle(menu);
}

os::OsStatus Win32Tray::append_menu(os::Hmenu menu, std::uint32_t flags, std::uint32_t id, std::u16string_view text) {
  const std::wstring wide = to_wide(text);
  // A separator has no text, so whatever the caller passed is ignored.
  const wchar_t* item = (flags & MF_SEPARATOR) ? nullptr : wide.c_str();
  if (!AppendMenuW(to_handle<HMENU>(menu), flags, id, item)) return os::os_error(last_error());
  return os::os_ok();
}

os::OsStatus Win32Tray::destroy_menu(os::Hmenu menu) {
  if (!DestroyMenu(to_handle<HMENU>(menu))) return os::os_error(last_error());
  return os::os_ok();
}

bool Win32Tray::set_foreground_window(os::Hwnd hwnd) { return SetForegroundWindow(to_handle<HWND>(hwnd)) != FALSE; }

// Shows the menu and blocks until it closes. TPM_RETURNCMD makes the result the picked item's id:
// picking item 7 gives 7, while closing the menu without a pick gives 0. Failure gives 0 too, so
// the last error, cleared beforehand, tells them apart. An item with id 0 would look like no pick.
os::OsResult<std::uint32_t> Win32Tray::track_popup_menu(os::Hmenu menu, std::uint32_t flags, os::Point at,
                                                        os::Hwnd hwnd) {
  HWND owner = to_handle<HWND>(hwnd);
  SetLastError(ERROR_SUCCESS);
  const BOOL picked = TrackPopupMenu(to_handle<HMENU>(menu), flags | TPM_RETURNCMD, at.x, at.y, 0, owner, nullptr);
  // Read at once, because PostMessageW may change it.
  const DWORD error = GetLastError();
  // The system's own advice for a menu of a background window: a message to it afterwards, or
  // the next menu may close at once.
  PostMessageW(owner, WM_NULL, 0, 0);
  if (picked == 0 && error != ERROR_SUCCESS) return os::os_error(error);
  return static_cast<std::uint32_t>(picked);
}

}  // namespace voxella::platform::win32
