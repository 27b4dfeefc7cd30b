#pragma once
// A throw-away folder tree for the configuration tests, removed when the fixture goes.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/temp_folder.h"

namespace voxella::core::testing {

class TempTree {
 public:
  const std::filesystem::path& root() const { return folder_.path(); }
  // `relative` uses '/'; the path comes back in the platform's own form, as the code under test
  // builds and prints its paths.
  std::filesystem::path operator/(std::string_view relative) const {
    return (root() / std::filesystem::path(relative)).make_preferred();
  }

  std::filesystem::path dir(std::string_view relative) const {
    const auto path = *this / relative;
    std::filesystem::create_directories(path);
    return path;
  }
  std::filesystem::path file(std::string_view relative, std::string_view content = "") const {
    const auto path = *this / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  test_support::TempFolder folder_{"voxella-config-"};
};

}  // namespace voxella::core::testing
