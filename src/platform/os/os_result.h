#pragma once
// The outcome of an OS port call: a value or the OS's own error number. Ports keep the numbers
// the real calls give (Win32 system error codes, or HRESULTs for the COM-shaped ports) so the
// program's error texts and retry rules are written once, against the real values.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace voxella::platform::os {

// A Win32 system error number (GetLastError, LSTATUS) or an HRESULT, as the port documents.
struct OsError {
  std::uint32_t code = 0;
};

template <class T>
class [[nodiscard]] OsResult {
  static_assert(!std::is_same_v<std::decay_t<T>, OsError>, "OsResult<OsError> is ambiguous");

 public:
  OsResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  OsResult(OsError error) : state_(std::in_place_index<1>, error) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Reading the wrong side is a programmer error.
  T& value() & { check(); return std::get<0>(state_); }
  const T& value() const& { check(); return std::get<0>(state_); }
  T&& value() && { check(); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  std::uint32_t error() const {
    if (ok()) throw std::logic_error("OsResult::error() called on a value");
    return std::get<1>(state_).code;
  }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("OsResult::value() called on error " + std::to_string(std::get<1>(state_).code));
  }
  std::variant<T, OsError> state_;
};

template <>
class [[nodiscard]] OsResult<void> {
 public:
  OsResult() = default;
  OsResult(OsError error) : code_(error.code), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  std::uint32_t error() const {
    if (ok()) throw std::logic_error("OsResult::error() called on a value");
    return code_;
  }

 private:
  std::uint32_t code_ = 0;
  bool failed_ = false;
};

using OsStatus = OsResult<void>;

inline OsError os_error(std::uint32_t code) { return OsError{code}; }
inline OsStatus os_ok() { return {}; }

// Win32 system error numbers the ports report.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kErrorInvalidFlags = 1004;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorNoSuchLogonSession = 1312;
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorInvalidHookHandle = 1404;
inline constexpr std::uint32_t kErrorHotkeyAlreadyRegistered = 1409;
inline constexpr std::uint32_t kErrorClipboardNotOpen = 1418;
inline constexpr std::uint32_t kErrorHotkeyNotRegistered = 1419;
inline constexpr std::uint32_t kErrorInvalidThreadId = 1444;
inline constexpr std::uint32_t kErrorBadUsername = 2202;

// HRESULTs of the COM-shaped ports (UI Automation, audio sessions, known folders).
inline constexpr std::uint32_t kSOk = 0x00000000;
inline constexpr std::uint32_t kSFalse = 0x00000001;
inline constexpr std::uint32_t kENoInterface = 0x80004002;
inline constexpr std::uint32_t kEPointer = 0x80004003;
inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kEInvalidArg = 0x80070057;
inline constexpr std::uint32_t kRpcEChangedMode = 0x80010106;
inline constexpr std::uint32_t kUiaEElementNotAvailable = 0x80040201;
inline constexpr std::uint32_t kENotFound = 0x80070490;  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
inline constexpr std::uint32_t kHresultFileNotFound = 0x80070002;

// HRESULT_FROM_WIN32 for the error numbers above.
constexpr std::uint32_t hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0u : ((code & 0x0000FFFFu) | 0x80070000u);
}

// The system's message for an error number, in the form "{text} (os error {n})"; used in the
// program's log lines where a template holds the system error. Header-only, like every port
// header, so layers that only see the interfaces need not link the platform library.
namespace detail {

struct KnownError {
  std::uint32_t code;
  std::string_view text;
};

inline constexpr KnownError kKnownErrors[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kWaitTimeout, "The wait operation timed out."},
    {kErrorInvalidFlags, "Invalid flags."},
    {kErrorNotFound, "Element not found."},
    {kErrorNoSuchLogonSession, "A specified logon session does not exist. It may already have been terminated."},
    {kErrorUnsupportedType, "Data of this type is not supported."},
    {kErrorInvalidWindowHandle, "Invalid window handle."},
    {kErrorInvalidHookHandle, "Invalid hook handle."},
    {kErrorClipboardNotOpen, "Thread does not have a clipboard open."},
    {kErrorHotkeyAlreadyRegistered, "Hot key is already registered."},
    {kErrorHotkeyNotRegistered, "Hot key is not registered."},
    {kErrorInvalidThreadId, "Invalid thread identifier."},
    {kErrorBadUsername, "The specified username is invalid."},
    {kENoInterface, "No such interface supported"},
    {kEFail, "Unspecified error"},
    {kEInvalidArg, "The parameter is incorrect."},
    {kRpcEChangedMode, "Cannot change thread mode after it is set."},
    {kUiaEElementNotAvailable, "The element is not available."},
    {kENotFound, "Element not found."},
};

}  // namespace detail

inline std::string system_error_text(std::uint32_t code) {
  for (const auto& known : detail::kKnownErrors) {
    if (known.code == code) {
      // HRESULTs are shown in hex, as the system does; error numbers in decimal.
      if (code >= 0x80000000u) return fmt::format("{} (0x{:08X})", known.text, code);
      return fmt::format("{} (os error {})", known.text, code);
    }
  }
  if (code >= 0x80000000u) return fmt::format("HRESULT 0x{:08X}", code);
  return fmt::format("Windows error code {} (os error {})", code, code);
}


}  // namespace voxella::platform::os
