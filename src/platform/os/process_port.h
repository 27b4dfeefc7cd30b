#pragma once
// Processes: the program's own executable path and process id, and starting a child program
// with null standard streams, polling it and killing it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/os_result.h"
#include "platform/os/window_port.h"

namespace voxella::platform::os {

// A started child process; the handles are closed when it is destroyed.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual ProcessId id() const = 0;
  // The exit code once the process has ended, nothing while it runs.
  virtual OsResult<std::optional<std::uint32_t>> try_wait() = 0;
  // TerminateProcess with `exit_code`, then wait for the end.
  virtual OsStatus kill(std::uint32_t exit_code) = 0;
};

class ProcessPort {
 public:
  virtual ~ProcessPort() = default;
  // GetModuleFileNameW(no module): the running executable's full path.
  virtual OsResult<std::u16string> current_exe() = 0;
  virtual ProcessId get_current_process_id() = 0;
  // CreateProcessW of `application` with `arguments` (quoted by the port), standard input,
  // output and error null. ERROR_FILE_NOT_FOUND when the program does not exist.
  virtual OsResult<std::unique_ptr<ChildProcess>> spawn(const std::u16string& application,
                                                        const std::vector<std::u16string>& arguments) = 0;
};

}  // namespace voxella::platform::os
