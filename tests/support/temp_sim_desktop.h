#pragma once
// A simulated desktop over a folder of its own under the temporary directory, removed again when
// the desktop goes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/sim/desktop.h"

namespace voxella::testing {

class TempSimDesktop {
 public:
  // `prefix` names the folder; the object's address keeps two live desktops apart.
  explicit TempSimDesktop(const std::string& prefix)
      : root_(std::filesystem::temp_directory_path() /
              (prefix + std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
        desktop_(platform::sim::DesktopOptions{root_}) {}
  ~TempSimDesktop() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempSimDesktop(const TempSimDesktop&) = delete;
  TempSimDesktop& operator=(const TempSimDesktop&) = delete;

  platform::sim::SimDesktop& operator*() { return desktop_; }
  platform::sim::SimDesktop* operator->() { return &desktop_; }

 private:
  std::filesystem::path root_;
  platform::sim::SimDesktop desktop_;
};

}  // namespace voxella::testing
