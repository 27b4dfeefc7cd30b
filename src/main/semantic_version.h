#pragma once
// A semantic version (major.minor.patch with optional pre-release and build parts): the package
// version of the application context.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::main {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // "beta.1" in "1.0.0-beta.1"; empty when none
  std::string build;        // "sha.5114f85" in "1.0.0+sha.5114f85"; empty when none

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses the strict form: three numbers without leading zeros, then "-" and dot-separated
// identifiers of [0-9A-Za-z-] (numeric ones without leading zeros), then "+" and identifiers.
base::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The canonical text of `version`.
std::string to_string(const SemanticVersion& version);

}  // namespace voxella::main
