/*
 * Resolves the /proc/self/exe link without throwing; an error or an empty target comes back as no
 * path.
 */
#include "base/executable_path.h"

#include <system_error>

namespace voxella::base {
namespace {

constexpr const char* kSelfLink = "/proc/self/exe";

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(kSelfLink, ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace voxella::base
