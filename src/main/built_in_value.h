#pragma once
// Unwrapping the few built-in values that are parsed while the application context is built.
// They always parse; one that does not is a programmer error that must stop start-up loudly.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace voxella::main {

// Message of a built-in value that failed to parse; ": " and the parse error follow.
inline constexpr std::string_view kBuiltInParseFailure = "called `Result::unwrap()` on an `Err` value";

// The value of `result`, or std::logic_error("called `Result::unwrap()` on an `Err` value: Error(\"...\")").
template <class T>
T expect_built_in(base::Result<T> result) {
  if (!result.ok()) {
    throw std::logic_error(std::string(kBuiltInParseFailure) + ": Error(\"" + result.error() + "\")");
  }
  return std::move(result).value();
}

}  // namespace voxella::main
