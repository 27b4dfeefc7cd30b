/*
 * Reads environment variables as validated UTF-8 text, raw or trimmed.
 */
#include "core/backend/env_lookup.h"

#include <cstdlib>

#include "base/utf8.h"

namespace voxella::core {

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating NUL, which a string_view does not promise.
    const std::string key(name);
    const char* raw = std::getenv(key.c_str());
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (!base::utf8::is_valid(value)) return std::nullopt;
    return value;
  };
}

std::optional<std::string> value_or_env(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  const std::optional<std::string> raw = env(name);
  // Checked again because the lookup may be any callable, not just the one above.
  if (!raw || !base::utf8::is_valid(*raw)) return std::nullopt;
  const std::string_view trimmed = base::utf8::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace voxella::core
