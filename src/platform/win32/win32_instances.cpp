/*
 * Keeps one holder per name and lets later processes hand it a message. The holder creates a named
 * mutex, then a pipe, and serves clients one at a time on its own thread until the hold is
 * destroyed. A sender opens the pipe, checks who serves it, writes a length-prefixed frame and
 * waits for a one-byte answer. Both sides compare the user behind the other process before any
 * message bytes move. Overlapped I/O lets each wait end at a deadline, and on the holder's side at
 * the stop event too.
 */
#include "platform/win32/win32_instances.h"

#include <fmt/format.h>
// windows.h first: sddl.h needs its declarations.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

using Clock = std::chrono::steady_clock;

// The Local namespace limits the mutex name to one logon session.
constexpr std::wstring_view kMutexPrefix = L"Local\\";
constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";
constexpr DWORD kOutBuffer = 4096;
// Room for the largest message plus its length prefix.
constexpr DWORD kInBuffer = static_cast<DWORD>(os::kMaxHandOverBytes + 4);
constexpr std::size_t kLengthBytes = 4;
// Sent only after the receiver accepts; the sender treats any other byte as a refusal.
constexpr char kAck = '\x06';
// How long the holder waits for one peer's message: a stalled peer must not keep the next one out.
constexpr auto kPeerReadDeadline = std::chrono::seconds{2};
// The pause between attempts while the holder is still creating its pipe, or all its instances
// are busy.
constexpr DWORD kRetryMs = 10;

std::wstring wide(std::string_view text) { return to_wide(base::utf8::to_utf16(text)); }

DWORD ms_left(Clock::time_point deadline) {
  // Rounds down, so 1.9 ms left counts as 1 and anything under 1 ms as 0. A passed deadline also
  // gives 0, which makes a wait poll once and return.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// The SID of the user a process token belongs to.
std::vector<BYTE> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  // Called without a buffer just to learn the size; this call is expected to fail.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD sid_size = GetLengthSid(user->User.Sid);
  std::vector<BYTE> sid(sid_size);
  // The SID inside the token data points into buffer, so it is copied out before buffer goes away.
  if (!CopySid(sid_size, sid.data(), user->User.Sid)) return {};
  return sid;
}

std::vector<BYTE> own_user() { return token_user(GetCurrentProcess()); }

bool same_user_as_process(DWORD pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  std::vector<BYTE> theirs = token_user(process.get());
  std::vector<BYTE> mine = own_user();
  // An empty vector means the lookup failed, and a failure on either side counts as a different
  // user.
  return !theirs.empty() && !mine.empty() && EqualSid(theirs.data(), mine.data());
}

// A security descriptor granting the current user alone full access.
class OwnUserOnly {
 public:
  OwnUserOnly() {
    std::vector<BYTE> sid = own_user();
    if (sid.empty()) return;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return;
    // P blocks inherited entries, and the single A entry grants GA, full access, to this SID. With
    // no other entry, other users are given nothing.
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(text) + L")";
    LocalFree(text);
    // On failure descriptor_ stays null, which valid() reports.
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
  }
  ~OwnUserOnly() {
    if (descriptor_) LocalFree(descriptor_);
  }
  OwnUserOnly(const OwnUserOnly&) = delete;
  OwnUserOnly& operator=(const OwnUserOnly&) = delete;
  bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() {
    // The result points into this object, so the object must outlive each call that uses it.
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

HANDLE create_pipe(const std::wstring& name, SECURITY_ATTRIBUTES* security, bool first) {
  // Byte mode keeps no message boundaries, hence the length prefix. Failure gives
  // INVALID_HANDLE_VALUE, which UniqueHandle treats as no handle.
  return CreateNamedPipeW(name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, kOutBuffer, kInBuffer, 0, security);
}

// One overlapped transfer on `handle`, waited for until the deadline (or `stop` is set); false
// when it did not complete whole.
bool transfer(HANDLE handle, bool write, char* data, DWORD size, Clock::time_point deadline, HANDLE stop) {
  DWORD done_total = 0;
  // A byte pipe may move less than asked: if 100 of 300 bytes complete, the next round asks for
  // the remaining 200 at offset 100.
  while (done_total < size) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const BOOL started = write ? WriteFile(handle, data + done_total, size - done_total, nullptr, &overlapped)
                               : ReadFile(handle, data + done_total, size - done_total, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    std::array<HANDLE, 2> waits{event.get(), stop};
    const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, waits.data(), FALSE, ms_left(deadline));
    // The transfer's event comes first in the array, so if it and stop are both signalled, the
    // completed transfer wins.
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(handle, &overlapped);
      DWORD ignored = 0;
      // Cancelling only asks. The system may write to overlapped and data until the operation
      // ends, so this waits for it before they go out of scope.
      GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
      return false;
    }
    DWORD done = 0;
    // Zero bytes is treated as failure; otherwise the loop could repeat without progress.
    if (!GetOverlappedResult(handle, &overlapped, &done, FALSE) || done == 0) return false;
    done_total += done;
  }
  return true;
}

// Holds the name and runs the serving thread. Destroying it stops and joins that thread, so the
// receiver and refusal callbacks, which run there, must not destroy the hold.
class Win32InstanceHold final : public os::InstanceHold {
 public:
  Win32InstanceHold(UniqueHandle mutex, UniqueHandle first_pipe, UniqueHandle stop, std::wstring pipe_name,
                    std::unique_ptr<OwnUserOnly> security, os::HandOverReceiver receiver, os::HandOverRefusal refused)
      : mutex_(std::move(mutex)),
        stop_(std::move(stop)),
        pipe_name_(std::move(pipe_name)),
        security_(std::move(security)),
        receiver_(std::move(receiver)),
        refused_(std::move(refused)) {
    // Started in the body, once the members serve reads are initialised.
    thread_ = std::thread([this, pipe = first_pipe.release()]() mutable { serve(UniqueHandle(pipe)); });
  }
  ~Win32InstanceHold() override {
    // The event is manual-reset and stays signalled, so every later wait on it sees the stop as
    // well. Joining first keeps the members alive while the thread uses them.
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  void serve(UniqueHandle pipe) {
    for (;;) {
      if (!pipe.valid()) return;
      if (!wait_for_client(pipe.get())) return;
      take_one(pipe.get());
      // Disconnecting makes a sender still waiting for an answer fail its read, which is how it
      // learns of a refusal.
      DisconnectNamedPipe(pipe.get());
      // The new instance is created before reset closes the old one, so the pipe name never
      // disappears between clients.
      pipe.reset(create_pipe(pipe_name_, security_->attributes(), false));
    }
  }

  // False once the hold is being released.
  bool wait_for_client(HANDLE pipe) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    const DWORD error = GetLastError();
    // The client connected between the pipe's creation and this call, which counts as success.
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    std::array<HANDLE, 2> waits{event.get(), stop_.get()};
    if (WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE) == WAIT_OBJECT_0) return true;
    // As in transfer, the cancelled operation must finish before overlapped leaves the stack.
    CancelIoEx(pipe, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    return false;
  }

  void take_one(HANDLE pipe) {
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe, &client) || !same_user_as_process(client)) {
      return refused_("a process of another user connected");
    }
    // One deadline covers the length, the body and the answer, so a slow peer gains no extra time
    // at each step.
    const auto deadline = Clock::now() + kPeerReadDeadline;
    std::array<unsigned char, kLengthBytes> prefix{};
    if (!transfer(pipe, false, reinterpret_cast<char*>(prefix.data()), kLengthBytes, deadline, stop_.get())) {
      return refused_("the message's length did not arrive");
    }
    std::uint32_t size = 0;
    // Least significant byte first: 2C 01 00 00 gives 0x2C + 0x01 * 256 = 300.
    for (std::size_t i = 0; i < kLengthBytes; ++i) size |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
    // Checked before the string is allocated, so a peer cannot choose how much memory is used.
    if (size > os::kMaxHandOverBytes) {
      return refused_(fmt::format("a message of {} bytes is over the {} byte limit", size, os::kMaxHandOverBytes));
    }
    std::string message(size, '\0');
    if (size > 0 && !transfer(pipe, false, message.data(), size, deadline, stop_.get())) {
      return refused_("the message was cut short");
    }
    // No answer is sent for a rejected message; the disconnect in serve tells the sender.
    if (receiver_(std::move(message)) != os::HandOverVerdict::Accept) return;
    char ack = kAck;
    (void)transfer(pipe, true, &ack, 1, deadline, stop_.get());
    // Disconnecting discards unread bytes, so this waits until the peer has read the answer.
    FlushFileBuffers(pipe);
  }

  // Never locked: its existence alone marks the name as taken, and closing it frees the name.
  UniqueHandle mutex_;
  UniqueHandle stop_;
  std::wstring pipe_name_;
  std::unique_ptr<OwnUserOnly> security_;
  os::HandOverReceiver receiver_;
  os::HandOverRefusal refused_;
  std::thread thread_;
};

class Win32Instances final : public os::InstancePort {
 public:
  os::OsResult<std::unique_ptr<os::InstanceHold>> create_instance_guard(std::string_view name,
                                                                        os::HandOverReceiver receiver,
                                                                        os::HandOverRefusal refused) override {
    auto security = std::make_unique<OwnUserOnly>();
    if (!security->valid()) return os::os_error(last_error());
    UniqueHandle mutex(CreateMutexW(security->attributes(), FALSE, (std::wstring(kMutexPrefix) + wide(name)).c_str()));
    // Read at once, because a successful CreateMutexW also sets ERROR_ALREADY_EXISTS when it
    // merely opened an existing mutex.
    const DWORD created = GetLastError();
    if (!mutex.valid()) return os::os_error(created);
    if (created == ERROR_ALREADY_EXISTS) return os::os_error(os::kErrorAlreadyExists);
    // The first instance of the pipe: a pipe of that name made by anyone else fails here.
    const std::wstring pipe_name = std::wstring(kPipePrefix) + wide(name);
    UniqueHandle pipe(create_pipe(pipe_name, security->attributes(), true));
    if (!pipe.valid()) return os::os_error(last_error());
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop.valid()) return os::os_error(last_error());
    return std::unique_ptr<os::InstanceHold>(
        std::make_unique<Win32InstanceHold>(std::move(mutex), std::move(pipe), std::move(stop), pipe_name,
                                            std::move(security), std::move(receiver), std::move(refused)));
  }

  os::OsStatus hand_over(std::string_view name, std::string_view message, std::chrono::milliseconds timeout) override {
    if (message.size() > os::kMaxHandOverBytes) return os::os_error(os::kErrorInvalidParameter);
    const auto deadline = Clock::now() + timeout;
    const std::wstring mutex_name = std::wstring(kMutexPrefix) + wide(name);
    const std::wstring pipe_name = std::wstring(kPipePrefix) + wide(name);
    for (;;) {
      // SECURITY_IDENTIFICATION lets the server learn who the client is but not act as that user.
      UniqueHandle pipe(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
      if (pipe.valid()) return send_and_wait(pipe.get(), message, deadline);
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) {
        // Nobody serves the pipe: either the holder is still creating it, or it is gone.
        UniqueHandle held(OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str()));
        if (!held.valid()) return os::os_error(os::kErrorFileNotFound);
      } else if (error != ERROR_PIPE_BUSY) {
        return os::os_error(error);
      }
      // With 10 ms or less left, another pause would use up the deadline, so it gives up now.
      if (ms_left(deadline) <= kRetryMs) return os::os_error(os::kWaitTimeout);
      Sleep(kRetryMs);
    }
  }

 private:
  static os::OsStatus send_and_wait(HANDLE pipe, std::string_view message, Clock::time_point deadline) {
    // The message may carry a sign-in code: it goes only to a holder of this user.
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server) || !same_user_as_process(server)) {
      return os::os_error(os::kErrorAccessDenied);
    }
    std::string frame(kLengthBytes, '\0');
    // The inverse of the loop in take_one: 300 becomes 2C 01 00 00, making a 304-byte frame.
    for (std::size_t i = 0; i < kLengthBytes; ++i) frame[i] = static_cast<char>((message.size() >> (8 * i)) & 0xFF);
    frame.append(message);
    if (!transfer(pipe, true, frame.data(), static_cast<DWORD>(frame.size()), deadline, nullptr)) {
      return os::os_error(os::kWaitTimeout);
    }
    char ack = 0;
    if (!transfer(pipe, false, &ack, 1, deadline, nullptr)) {
      // A holder that closed without answering refused the message; one that stayed silent timed out.
      return os::os_error(ms_left(deadline) == 0 ? os::kWaitTimeout : os::kErrorAccessDenied);
    }
    return ack == kAck ? os::os_ok() : os::OsStatus(os::os_error(os::kErrorAccessDenied));
  }
};

}  // namespace

std::unique_ptr<os::InstancePort> make_win32_instances() { return std::make_unique<Win32Instances>(); }

}  // namespace voxella::platform::win32
