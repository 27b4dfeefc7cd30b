#pragma once
// A semantic version (major.minor.patch with optional pre-release and build parts): the package
// version of the application context.

#include <compare>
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

// Precedence of two versions: numbers first, then a pre-release ranks below its release, and
// pre-release identifiers compare one by one (numeric ones by value and below alphanumeric ones,
// those in ASCII order, a shorter list below a longer one it begins). The build part is ignored,
// so two versions may be equivalent without being equal.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// The canonical text of `version`.
std::string to_string(const SemanticVersion& version);

}  // namespace voxella::main
