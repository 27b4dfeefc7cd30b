/*
 * Plays out process creation without starting anything. spawn looks up the installed behaviour by
 * folded path, runs it at once on the calling thread and wraps its answer in a SimChild. The child
 * then keeps its own exit state, and reports kills to a log it shares with SimProcesses.
 */
#include "platform/sim/sim_processes.h"

namespace voxella::platform::sim {
namespace {

// Makes paths comparable as map keys: "C:/Tools/App.EXE" becomes "c:\tools\app.exe". Only ASCII
// letters are lowered, and "." or ".." segments are left as they are.
std::u16string fold(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c == u'/') c = u'\\';
  }
  return out;
}

}  // namespace

// An empty exit code means still running. A child whose program returned a code has therefore
// already ended when the caller receives it.
class SimChild final : public os::ChildProcess {
 public:
  SimChild(os::ProcessId pid, std::optional<std::uint32_t> exit_code, std::shared_ptr<SimProcesses::KillLog> kills)
      : pid_(pid), exit_code_(exit_code), kills_(std::move(kills)) {}
  os::ProcessId id() const override { return pid_; }
  os::OsResult<std::optional<std::uint32_t>> try_wait() override {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  os::OsStatus kill(std::uint32_t exit_code) override {
    std::lock_guard lock(mutex_);
    if (exit_code_) return os::os_error(os::kErrorAccessDenied);  // TerminateProcess on an ended process
    exit_code_ = exit_code;
    // Taken while mutex_ is held. killed() takes only the log's lock, so the two orders cannot
    // clash.
    std::lock_guard log_lock(kills_->mutex);
    kills_->pids.push_back(pid_);
    return os::os_ok();
  }

 private:
  std::mutex mutex_;
  os::ProcessId pid_;
  std::optional<std::uint32_t> exit_code_;
  std::shared_ptr<SimProcesses::KillLog> kills_;
};

os::OsResult<std::u16string> SimProcesses::current_exe() {
  std::lock_guard lock(mutex_);
  if (!exe_) return os::os_error(os::kErrorInsufficientBuffer);
  return *exe_;
}

void SimProcesses::set_current_exe(std::optional<std::u16string> path) {
  std::lock_guard lock(mutex_);
  exe_ = std::move(path);
}

os::OsResult<std::unique_ptr<os::ChildProcess>> SimProcesses::spawn(const std::u16string& application,
                                                                    const std::vector<std::u16string>& arguments) {
  SimProgram program;
  os::ProcessId pid = 0;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so an attempt to start an unknown program is listed too.
    spawned_.push_back(SpawnRecord{application, arguments});
    auto it = programs_.find(fold(application));
    if (it == programs_.end()) return os::os_error(os::kErrorFileNotFound);
    program = it->second;
    pid = next_pid_;
    // Ids run 50000, 50004, 50008; a failed lookup uses none up.
    next_pid_ += 4;
  }
  // The behaviour runs outside the lock: it may spawn or inspect other programs.
  std::optional<std::uint32_t> exit_code = program(arguments);
  return std::unique_ptr<os::ChildProcess>(std::make_unique<SimChild>(pid, exit_code, kills_));
}

void SimProcesses::install_program(const std::u16string& path, SimProgram program) {
  std::lock_guard lock(mutex_);
  programs_[fold(path)] = std::move(program);
}

std::vector<os::ProcessId> SimProcesses::killed() const {
  std::lock_guard lock(kills_->mutex);
  return kills_->pids;
}

std::vector<SpawnRecord> SimProcesses::spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

}  // namespace voxella::platform::sim
