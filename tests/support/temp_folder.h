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

// A folder from make_temp_folder, removed with everything in it when the test is done.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) : path_(make_temp_folder(prefix)) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace voxella::test_support
