#pragma once
// The source tree the suites and benchmarks read shipped files from (configs/, src/, ui/), found
// at run time beside the running program: the build compiles in only the path from its build
// folder to the sources, never the clone's own folder, so clones share the compiled objects.

#include <filesystem>

#include "base/executable_path.h"

namespace voxella::test_support {

inline const std::filesystem::path& source_tree() {
  static const std::filesystem::path root = [] {
    const auto executable = base::current_executable_path();
    const std::filesystem::path build = executable ? executable->parent_path() : std::filesystem::current_path();
    return (build / VOXELLA_SOURCE_FROM_BUILD).lexically_normal();
  }();
  return root;
}

}  // namespace voxella::test_support
