#pragma once
// A fresh folder under the temporary directory, made the same way on Linux and Windows.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace voxella::test_support {

// Makes and returns a new folder named `prefix` and a random suffix. create_directory fails on a
// name that exists, so suites running at once never share a folder.
inline std::filesystem::path make_temp_folder(std::string_view prefix) {
  constexpr int kAttempts = 100;
  std::random_device entropy;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() /
                           (std::string(prefix) + std::to_string(entropy()) + "-" + std::to_string(entropy()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
  }
  throw std::runtime_error("no temporary folder could be made");
}

}  // namespace voxella::test_support
