// The contract suites' environment on the Win32 ports: real top-level windows with an EDIT
// control, owned by a UI thread of their own that pumps messages as any desktop program does.
// Only the Win32 build compiles this; the native test glob sees an empty file.
#if defined(_WIN32)

#include <windows.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/utf8.h"
#include "platform/port_env.h"
#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_ports.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

constexpr wchar_t kFrameClass[] = L"VoxellaContractFrame";
constexpr wchar_t kCallClass[] = L"VoxellaContractCall";
constexpr int kFrameWidth = 480;
constexpr int kFrameHeight = 240;
constexpr int kEditId = 1;
// Injected input travels through the system's input thread and the target queue before the
// field shows it; these bound how long settle waits for that.
constexpr int kSettleRounds = 6;
constexpr DWORD kSettleStepMs = 40;
constexpr DWORD kIdleWaitMs = 60;

// Runs the std::function in lParam on the window's thread.
LRESULT CALLBACK call_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == WM_APP) {
    try {
      (*reinterpret_cast<std::function<void()>*>(lparam))();
    } catch (...) {
      return 0;
    }
    return 1;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A frame hands its focus to its edit control, as a dialog does.
LRESULT CALLBACK frame_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == WM_SETFOCUS) {
    if (HWND edit = GetDlgItem(hwnd, kEditId)) SetFocus(edit);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void register_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSW frame{};
    frame.lpfnWndProc = frame_proc;
    frame.hInstance = GetModuleHandleW(nullptr);
    frame.lpszClassName = kFrameClass;
    frame.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&frame);
    WNDCLASSW call{};
    call.lpfnWndProc = call_proc;
    call.hInstance = GetModuleHandleW(nullptr);
    call.lpszClassName = kCallClass;
    RegisterClassW(&call);
  });
}

// UTF-16 offset of scalar `index` in `text`.
std::size_t utf16_offset(const std::string& text, std::size_t index) {
  return base::utf8::to_utf16(base::utf8::take_scalars(text, index)).size();
}

class Win32Env final : public PortEnv {
 public:
  Win32Env() {
    register_classes();
    std::promise<HWND> ready;
    auto made = ready.get_future();
    ui_thread_ = std::thread([this, &ready] {
      HWND call = CreateWindowExW(0, kCallClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
      ui_thread_id_ = GetCurrentThreadId();
      ready.set_value(call);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    call_window_ = made.get();
    if (call_window_ == nullptr) throw std::runtime_error("the UI thread could not create its window");
  }

  ~Win32Env() override {
    on_ui([this] {
      for (auto& [frame, edit] : edits_) DestroyWindow(reinterpret_cast<HWND>(frame));
      DestroyWindow(call_window_);
    });
    PostThreadMessageW(ui_thread_id_, WM_QUIT, 0, 0);
    ui_thread_.join();
  }

  os::OsPorts ports() override { return ports_.ports(); }
  os::WindowChromePort& chrome() override { return ports_.chrome(); }

  os::Hwnd open_text_window(const std::string& title, FieldKind kind) override {
    HWND frame = nullptr;
    on_ui([&] {
      const std::wstring wide_title = win32::to_wide(base::utf8::to_utf16(title));
      frame = CreateWindowExW(0, kFrameClass, wide_title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, kFrameWidth,
                              kFrameHeight, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      if (frame == nullptr) return;
      const DWORD kind_style = kind == FieldKind::Password    ? ES_PASSWORD
                               : kind == FieldKind::MultiLine ? ES_MULTILINE | ES_WANTRETURN
                                                              : 0;
      const DWORD style = WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL | kind_style;
      HWND edit = CreateWindowExW(0, L"EDIT", L"", style, 8, 8, kFrameWidth - 32, 28, frame,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(kEditId)), GetModuleHandleW(nullptr), nullptr);
      edits_[win32::from_handle(frame)] = edit;
      ShowWindow(frame, SW_SHOW);
      SetForegroundWindow(frame);
      SetActiveWindow(frame);
      SetFocus(edit);
    });
    if (frame == nullptr) throw std::runtime_error("could not open a window");
    settle();
    return win32::from_handle(frame);
  }

  std::string field_text(os::Hwnd hwnd) override {
    std::string text;
    on_ui([&] {
      HWND edit = edit_of(hwnd);
      const int length = GetWindowTextLengthW(edit);
      std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
      const int copied = GetWindowTextW(edit, buffer.data(), length + 1);
      text = base::utf8::from_utf16(win32::to_u16(buffer.data(), static_cast<std::size_t>(copied)));
    });
    return text;
  }

  void set_field_text(os::Hwnd hwnd, const std::string& text) override {
    on_ui([&] {
      HWND edit = edit_of(hwnd);
      const std::wstring wide = win32::to_wide(base::utf8::to_utf16(text));
      SetWindowTextW(edit, wide.c_str());
      SendMessageW(edit, EM_SETSEL, wide.size(), wide.size());  // caret at the end, as after typing
    });
  }

  void select(os::Hwnd hwnd, std::size_t start, std::size_t end) override {
    const std::string text = field_text(hwnd);
    on_ui([&] { SendMessageW(edit_of(hwnd), EM_SETSEL, utf16_offset(text, start), utf16_offset(text, end)); });
  }

  // Wine's notepad runs until it is killed.
  OtherProgram start_other_program() override {
    const std::u16string image = u"C:\\windows\\system32\\notepad.exe";
    auto child = ports().processes.spawn(image, {});
    if (!child) throw std::runtime_error("could not start notepad");
    std::shared_ptr<os::ChildProcess> running(std::move(*child).release(), [](os::ChildProcess* process) {
      (void)process->kill(0);
      delete process;
    });
    return OtherProgram{running->id(), image, running};
  }

  // A real desktop's timers run on real time.
  void pass_time(std::chrono::milliseconds by) override { Sleep(static_cast<DWORD>(by.count())); }

  void settle() override {
    for (int round = 0; round < kSettleRounds; ++round) {
      Sleep(kSettleStepMs);
      on_ui([] {});  // a round trip through the UI thread's queue
    }
  }

  bool wait_idle(os::ThreadId thread) override {
    Sleep(kIdleWaitMs);
    win32::UniqueHandle handle(OpenThread(SYNCHRONIZE, FALSE, thread));
    return handle.valid() && WaitForSingleObject(handle.get(), 0) == WAIT_TIMEOUT;
  }

 private:
  void on_ui(std::function<void()> task) {
    SendMessageW(call_window_, WM_APP, 0, reinterpret_cast<LPARAM>(&task));
  }

  HWND edit_of(os::Hwnd frame) {
    auto it = edits_.find(frame);
    if (it == edits_.end()) throw std::logic_error("not a window of this environment");
    return it->second;
  }

  win32::Win32Ports ports_;
  std::thread ui_thread_;
  DWORD ui_thread_id_ = 0;
  HWND call_window_ = nullptr;
  std::map<os::Hwnd, HWND> edits_;  // touched on the UI thread only
};

}  // namespace

std::vector<PortEnvFactory> contract_envs() {
  return {PortEnvFactory{"Win32", [] { return std::unique_ptr<PortEnv>(std::make_unique<Win32Env>()); }}};
}

}  // namespace voxella::platform::testing

#endif  // _WIN32
