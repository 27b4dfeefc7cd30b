// The cursor-context reader on the real Win32 ports, against another program's edit control:
// notepad holding "你好 world" with the caret after "你好". Where the system serves the text
// patterns the reader splits the text at the caret; where it serves UI Automation without them
// (or not at all) the reader takes its "no pattern" (or its COM failure) road, which the
// recorded property "uia_path" names.
#if defined(_WIN32)

// Winsock before windows.h, as the runtime's Asio needs.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "desktop/context/uia_context.h"
#include "platform/win32/win32_ports.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

constexpr auto kStartLimit = std::chrono::seconds{60};

// A notepad of its own, ended when the test ends.
class Notepad {
 public:
  Notepad() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring command = L"notepad.exe";
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_)) {
      return;
    }
    WaitForInputIdle(process_.hProcess, static_cast<DWORD>(std::chrono::milliseconds(kStartLimit).count()));
    // The frame window can be there before its edit control is made (seen on a loaded machine).
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (edit_ == nullptr && std::chrono::steady_clock::now() < until) {
      if (window_ == nullptr) EnumWindows(&Notepad::take_own, reinterpret_cast<LPARAM>(this));
      if (window_ != nullptr) edit_ = FindWindowExW(window_, nullptr, L"Edit", nullptr);
      if (edit_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
  }
  ~Notepad() {
    if (process_.hProcess == nullptr) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  Notepad(const Notepad&) = delete;
  Notepad& operator=(const Notepad&) = delete;

  HWND window() const { return window_; }
  HWND edit() const { return edit_; }

 private:
  static BOOL CALLBACK take_own(HWND hwnd, LPARAM self_param) {
    auto* self = reinterpret_cast<Notepad*>(self_param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t name[32] = {};
    GetClassNameW(hwnd, name, 32);
    if (pid != self->process_.dwProcessId || std::wstring_view(name) != L"Notepad") return TRUE;
    self->window_ = hwnd;
    return FALSE;
  }

  PROCESS_INFORMATION process_{};
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
};

TEST(Win32UiaReaders, NotepadCaretAfterTheFirstWord) {
  Notepad notepad;
  ASSERT_NE(notepad.window(), nullptr) << "notepad did not open";
  ASSERT_NE(notepad.edit(), nullptr) << "notepad has no edit control";
  SendMessageW(notepad.edit(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"你好 world"));
  SendMessageW(notepad.edit(), EM_SETSEL, 2, 2);
  SetForegroundWindow(notepad.window());

  static platform::win32::Win32Ports ports;  // outlives a call left hanging
  const platform::os::OsPorts os_ports = ports.ports();
  base::CapturedLines lines;
  // The blocking read itself: Wine starts its COM services on the first activation, which takes
  // longer than the async read's limit.
  const UiaCursorContext context = read_uia_cursor_context(os_ports.com, os_ports.uia);

  if (context.probe == UiaReadMode::TextPattern) {
    RecordProperty("uia_path", "text pattern");
    EXPECT_EQ(context.before, std::optional<std::string>("你好"));
    EXPECT_EQ(context.after, std::optional<std::string>(" world"));
    EXPECT_EQ(context.selected, std::nullopt);
    EXPECT_EQ(context.mode, UiaInsertMode::Insert);
    return;
  }
  // No text pattern: no text at all, whatever the element offers.
  EXPECT_EQ(context.before, std::nullopt);
  EXPECT_EQ(context.after, std::nullopt);
  EXPECT_EQ(context.selected, std::nullopt);
  EXPECT_EQ(context.mode, UiaInsertMode::Append);
  const char* path = lines.contains_fragment("[uia] CoCreateInstance CUIAutomation failed: ") ? "CoCreateInstance failed"
                     : lines.contains_fragment("[uia] GetFocusedElement failed: ")     ? "GetFocusedElement failed"
                     : context.probe == UiaReadMode::ValuePattern ? "no text pattern (ValuePattern)"
                                                                  : "no text pattern (Failed)";
  RecordProperty("uia_path", path);
  std::printf("[ uia path ] %s\n", path);
  for (const auto& line : lines.lines()) std::printf("[ uia line ] %s\n", line.c_str());
}

}  // namespace
}  // namespace voxella::desktop

#endif
