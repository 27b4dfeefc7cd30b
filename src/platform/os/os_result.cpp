/*
 * Turns an error number from a port call into one line of readable text. A fixed table of codes is
 * searched first and a generic wording covers the rest, so a code without a row still yields a
 * message that carries its number.
 */
#include "platform/os/os_result.h"

#include <fmt/format.h>

#include <string_view>

namespace voxella::platform::os {
namespace {

struct KnownError {
  std::uint32_t code;
  std::string_view text;
};

// Codes are matched whole, so an error number and its HRESULT form need separate rows: 1168 and
// 0x80070490 both read "Element not found." The first match wins, so a repeated code would leave
// its later row unreachable.
constexpr KnownError kKnownErrors[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidFlags, "Invalid flags."},
    {kErrorNotFound, "Element not found."},
    {kErrorNoSuchLogonSession, "A specified logon session does not exist. It may already have been terminated."},
    {kErrorInvalidWindowHandle, "Invalid window handle."},
    {kErrorInvalidHookHandle, "Invalid hook handle."},
    {kErrorClipboardNotOpen, "Thread does not have a clipboard open."},
    {kErrorInvalidThreadId, "Invalid thread identifier."},
    {kErrorBadUsername, "The specified username is invalid."},
    {kENoInterface, "No such interface supported"},
    {kEFail, "Unspecified error"},
    {kEInvalidArg, "The parameter is incorrect."},
    {kRpcEChangedMode, "Cannot change thread mode after it is set."},
    {kUiaEElementNotAvailable, "The element is not available."},
    {kENotFound, "Element not found."},
};

}  // namespace

std::string system_error_text(std::uint32_t code) {
  for (const auto& known : kKnownErrors) {
    if (known.code == code) {
      // HRESULTs are shown in hex, as the system does; error numbers in decimal.
      if (code >= 0x80000000u) return fmt::format("{} (0x{:08X})", known.text, code);
      // Code 5 gives "Access is denied. (os error 5)".
      return fmt::format("{} (os error {})", known.text, code);
    }
  }
  // The high bit marks a failure HRESULT: 0x80070002, which has no row, gives "HRESULT
  // 0x80070002".
  if (code >= 0x80000000u) return fmt::format("HRESULT 0x{:08X}", code);
  return fmt::format("Windows error code {} (os error {})", code, code);
}

}  // namespace voxella::platform::os
