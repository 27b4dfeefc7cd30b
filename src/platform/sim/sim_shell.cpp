/*
 * Stands in for the desktop shell by recording what callers ask of it. The port calls go through
 * act(), which logs the request and then answers the fault set for that operation, or success.
 * mark_downloaded() goes on to store a zone, which zone_of() reads back. One mutex guards the log,
 * the zones and the faults.
 */
#include "platform/sim/sim_shell.h"

namespace voxella::platform::sim {
namespace {

constexpr int kInternetZone = 3;

}  // namespace

std::string_view shell_op_name(ShellOp op) {
  switch (op) {
    case ShellOp::OpenPath:
      return "open_path";
    case ShellOp::RevealPath:
      return "reveal_path";
    case ShellOp::OpenUrl:
      return "open_url";
    case ShellOp::MarkDownloaded:
      return "mark_downloaded";
  }
  return "unknown";
}

os::OsStatus SimShell::act(ShellOp op, const std::u16string& target) {
  std::lock_guard lock(mutex_);
  calls_.push_back(ShellCall{op, target});
  if (auto error = faults_.get(op)) return os::os_error(*error);
  return os::os_ok();
}

os::OsStatus SimShell::mark_downloaded(const std::u16string& path) {
  // act() takes the mutex itself, so the lock here waits until it has returned. A failed mark is
  // logged but leaves the zone unchanged.
  if (auto done = act(ShellOp::MarkDownloaded, path); !done) return done;
  std::lock_guard lock(mutex_);
  zones_[path] = kInternetZone;
  return os::os_ok();
}

void SimShell::set_fault(ShellOp op, std::optional<std::uint32_t> error) {
  std::lock_guard lock(mutex_);
  faults_.set(op, error);
}

std::vector<ShellCall> SimShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<int> SimShell::zone_of(const std::u16string& path) const {
  std::lock_guard lock(mutex_);
  auto it = zones_.find(path);
  if (it == zones_.end()) return std::nullopt;
  return it->second;
}

}  // namespace voxella::platform::sim
