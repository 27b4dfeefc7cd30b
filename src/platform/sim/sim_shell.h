#pragma once
// The shell of the simulated desktop: nothing is opened or started on this machine. Every action
// is recorded in order, zone marks are kept per path, and a fault switch makes an action fail
// with a chosen error number.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/shell_port.h"
#include "platform/sim/sim_support.h"

namespace voxella::platform::sim {

enum class ShellOp { OpenPath, RevealPath, OpenUrl, MarkDownloaded };

struct ShellCall {
  ShellOp op = ShellOp::OpenPath;
  std::u16string target;  // the path or the address, exactly as handed over
  friend bool operator==(const ShellCall&, const ShellCall&) = default;
};

// "open_path", "reveal_path", "open_url", "mark_downloaded".
std::string_view shell_op_name(ShellOp op);

class SimShell final : public os::ShellPort {
 public:
  os::OsStatus open_path(const std::u16string& path) override { return act(ShellOp::OpenPath, path); }
  os::OsStatus reveal_path(const std::u16string& path) override { return act(ShellOp::RevealPath, path); }
  os::OsStatus open_url(const std::u16string& url) override { return act(ShellOp::OpenUrl, url); }
  os::OsStatus mark_downloaded(const std::u16string& path) override;

  void set_fault(ShellOp op, std::optional<std::uint32_t> error);
  // Successful and failed calls alike, in call order.
  std::vector<ShellCall> calls() const;
  // The zone a path was marked with (3 for a download), nothing when it was never marked.
  std::optional<int> zone_of(const std::u16string& path) const;

 private:
  os::OsStatus act(ShellOp op, const std::u16string& target);

  mutable std::mutex mutex_;
  std::vector<ShellCall> calls_;
  std::map<std::u16string, int> zones_;
  FaultSwitches<ShellOp> faults_;
};

}  // namespace voxella::platform::sim
