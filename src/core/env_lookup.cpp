/*
 * Reads settings through a caller-supplied function and reduces unset, malformed and, for
 * value_or_env, blank values to nullopt.
 */
#include "core/env_lookup.h"

#include "base/environment.h"
#include "base/utf8.h"

namespace voxella::core {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> { return base::environment_variable(name); };
}

std::optional<std::string> read_switch(const EnvLookup& env, std::string_view name) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(name);
  if (!value || !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> value_or_env(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> raw = read_switch(env, name);
  if (!raw) return std::nullopt;
  const std::string_view trimmed = base::utf8::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  // The view points into raw, a local, so the text is copied out before returning.
  return std::string(trimmed);
}

}  // namespace voxella::core
