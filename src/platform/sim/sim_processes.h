#pragma once
// Processes of the simulated desktop. Nothing is executed on this machine: a test installs a
// program under a Win32 path with a behaviour that runs when it is spawned (writing the files it
// would write) and says whether it exits or runs until killed. Every spawn and kill is recorded.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process_port.h"

namespace voxella::platform::sim {

// What an installed program does when started: its exit code, or nothing to keep running until
// it is killed.
using SimProgram = std::function<std::optional<std::uint32_t>(const std::vector<std::u16string>& arguments)>;

struct SpawnRecord {
  std::u16string application;
  std::vector<std::u16string> arguments;
};

class SimChild;

class SimProcesses final : public os::ProcessPort {
 public:
  SimProcesses(std::u16string exe_path, os::ProcessId self_pid) : exe_(std::move(exe_path)), self_pid_(self_pid) {}

  os::OsResult<std::u16string> current_exe() override;
  os::ProcessId get_current_process_id() override { return self_pid_; }
  os::OsResult<std::unique_ptr<os::ChildProcess>> spawn(const std::u16string& application,
                                                        const std::vector<std::u16string>& arguments) override;

  void install_program(const std::u16string& path, SimProgram program);
  void set_current_exe(std::optional<std::u16string> path);  // nothing: the path cannot be read
  std::vector<SpawnRecord> spawned() const;
  // The ids of the children killed while they still ran, in kill order.
  std::vector<os::ProcessId> killed() const;

 private:
  friend class SimChild;

  mutable std::mutex mutex_;
  std::optional<std::u16string> exe_;
  os::ProcessId self_pid_;
  os::ProcessId next_pid_ = 50000;
  std::map<std::u16string, SimProgram> programs_;  // folded paths
  std::vector<SpawnRecord> spawned_;
  // Shared with the children, which may outlive this object.
  struct KillLog {
    std::mutex mutex;
    std::vector<os::ProcessId> pids;
  };
  std::shared_ptr<KillLog> kills_ = std::make_shared<KillLog>();
};

}  // namespace voxella::platform::sim
