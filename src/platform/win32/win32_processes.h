#pragma once
// The process port on Win32: the running executable, CreateProcessW with null standard streams,
// and a child whose process and thread handles close with it.

#include "platform/os/process_port.h"

namespace voxella::platform::win32 {

// The command line CreateProcessW parses back into `application` and `arguments`: each quoted
// where needed, backslashes before a quote doubled, as the C runtime's parser expects.
std::u16string quote_command_line(const std::u16string& application, const std::vector<std::u16string>& arguments);

class Win32Processes final : public os::ProcessPort {
 public:
  os::OsResult<std::u16string> current_exe() override;
  os::ProcessId get_current_process_id() override;
  os::OsResult<std::unique_ptr<os::ChildProcess>> spawn(const std::u16string& application,
                                                        const std::vector<std::u16string>& arguments) override;
};

}  // namespace voxella::platform::win32
