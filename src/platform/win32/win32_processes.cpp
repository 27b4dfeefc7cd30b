/*
 * Finds the running program's own path and starts child processes without a console window, their
 * standard streams tied to NUL. A spawn turns a bare name into a full path in a system folder,
 * builds one quoted command line from the name and its arguments, and hands the new process's
 * handles to a child object. Through that object the caller polls for the exit code or kills the
 * process. Dropping the object does not end the process.
 */
#include "platform/win32/win32_processes.h"

#include <windows.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

void append_quoted(std::u16string& out, const std::u16string& argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
    out += argument;
    return;
  }
  out.push_back(u'"');
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Each held backslash is doubled and one more escapes the quote: one backslash before a quote
    // turns into three.
    if (c == u'"') out.append(backslashes * 2 + 1, u'\\');
    else out.append(backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');  // the closing quote must not be escaped
  out.push_back(u'"');
}

class Win32Child final : public os::ChildProcess {
 public:
  Win32Child(PROCESS_INFORMATION info) : process_(info.hProcess), thread_(info.hThread), id_(info.dwProcessId) {}

  os::ProcessId id() const override { return id_; }

  // Polls without blocking; an empty optional means still running. The wait decides this, not the
  // exit code, because a process may really end with 259, the number GetExitCodeProcess also gives
  // for a running one.
  os::OsResult<std::optional<std::uint32_t>> try_wait() override {
    const DWORD waited = WaitForSingleObject(process_.get(), 0);
    if (waited == WAIT_TIMEOUT) return std::optional<std::uint32_t>{};
    if (waited != WAIT_OBJECT_0) return os::os_error(last_error());
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return os::os_error(last_error());
    return std::optional<std::uint32_t>{code};
  }

  os::OsStatus kill(std::uint32_t exit_code) override {
    // A process that already ended refuses TerminateProcess; it is gone all the same.
    if (!TerminateProcess(process_.get(), exit_code) && WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      return os::os_error(last_error());
    }
    // TerminateProcess only starts the ending, so this blocks until the process is gone. One that
    // had already ended keeps its own exit code.
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return os::os_error(last_error());
    return os::os_ok();
  }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  os::ProcessId id_;
};

// A bare program name ("explorer.exe") is one of the system's own: it is looked for in the Windows
// folder, then the system folder, and never in the current folder, where CreateProcessW would
// look and anyone could have put a program of that name.
std::u16string resolve_system_program(const std::u16string& application) {
  if (application.find_first_of(u"\\/:") != std::u16string::npos) return application;
  std::u16string first;
  for (auto folder_of : {GetWindowsDirectoryW, GetSystemDirectoryW}) {
    wchar_t folder[MAX_PATH];
    const UINT length = folder_of(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) continue;
    std::u16string candidate = to_u16(folder, length) + u"\\" + application;
    if (GetFileAttributesW(to_wide(candidate).c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
    // Kept so that a program found in neither folder still yields a full path to fail with.
    if (first.empty()) first = std::move(candidate);
  }
  return first.empty() ? application : first;  // not found: fails there, never in the current folder
}

}  // namespace

std::u16string quote_command_line(const std::u16string& application, const std::vector<std::u16string>& arguments) {
  std::u16string line;
  append_quoted(line, application);
  for (const auto& argument : arguments) {
    line.push_back(u' ');
    append_quoted(line, argument);
  }
  return line;
}

os::OsResult<std::u16string> Win32Processes::current_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return os::os_error(last_error());
    // A truncated path fills the buffer and returns its whole size, so only a smaller length
    // proves the path complete. The buffer grows from 260 to 520 and so on.
    if (length < buffer.size()) return to_u16(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

os::ProcessId Win32Processes::get_current_process_id() { return GetCurrentProcessId(); }

os::OsResult<std::unique_ptr<os::ChildProcess>> Win32Processes::spawn(const std::u16string& application,
                                                                      const std::vector<std::u16string>& arguments) {
  // The child can use these streams only if the handles are inheritable and CreateProcessW is told
  // to inherit, hence both TRUE values.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  UniqueHandle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid() || !null_out.valid()) return os::os_error(last_error());

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = null_out.get();
  startup.hStdError = null_out.get();
  const std::wstring app = to_wide(resolve_system_program(application));
  // Not const, because CreateProcessW may write into this buffer. The line keeps the name as the
  // caller gave it, while app says which file really runs.
  std::wstring line = to_wide(quote_command_line(application, arguments));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    return os::os_error(last_error());
  }
  return std::unique_ptr<os::ChildProcess>(std::make_unique<Win32Child>(info));
}

}  // namespace voxella::platform::win32
