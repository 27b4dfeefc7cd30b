#pragma once
// Known folders of the simulated desktop: every folder lies under one root directory that the
// test or the program chooses, and is created on first use. A fault switch makes a folder
// unavailable with a chosen HRESULT.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/os/known_folder_port.h"
#include "platform/sim/sim_support.h"

namespace voxella::platform::sim {

class SimKnownFolders final : public os::KnownFolderPort {
 public:
  explicit SimKnownFolders(std::filesystem::path root) : root_(std::move(root)) {}

  os::OsResult<std::filesystem::path> sh_get_known_folder_path(os::KnownFolder folder) override;
  os::OsResult<std::filesystem::path> get_temp_path() override;

  const std::filesystem::path& root() const { return root_; }
  void set_fault(os::KnownFolder folder, std::optional<std::uint32_t> hresult);

 private:
  os::OsResult<std::filesystem::path> ensure(const std::filesystem::path& relative);

  std::filesystem::path root_;
  std::mutex mutex_;
  FaultSwitches<os::KnownFolder> faults_;
};

// The root the running program's simulated desktop uses: $XDG_DATA_HOME/voxella-sim, else
// ~/.local/share/voxella-sim.
std::filesystem::path default_sim_root();

}  // namespace voxella::platform::sim
