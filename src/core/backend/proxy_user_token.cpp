/*
 * Keeps the user token and the gate flag in step: writers are serialised by one mutex, while
 * readers take only the token's own lock and may run between a writer's two steps.
 */
#include "core/backend/proxy_user_token.h"

#include "base/utf8.h"

namespace voxella::core {

void ProxyUserTokenStore::store(std::optional<std::string_view> token) {
  std::optional<std::string> kept;
  if (token) {
    const std::string_view trimmed = base::utf8::trim(*token);
    if (!trimmed.empty()) kept = std::string(trimmed);
  }
  const auto replace = [this](std::optional<std::string> value) {
    auto guard = token_.write();
    if (!guard) return false;
    **guard = std::move(value);
    return true;
  };
  const auto pause = [this] {
    if (between_steps_) between_steps_();
  };
  // Held through the hook as well, so a hook that calls store() would lock this mutex twice.
  std::lock_guard storing(storing_);
  if (kept) {
    const bool held = replace(std::move(kept));
    pause();
    // Raises the flag only if the token was really written.
    voice_gate_authed_.exchange(held, std::memory_order_seq_cst);
    return;
  }
  voice_gate_authed_.exchange(false, std::memory_order_seq_cst);
  pause();
  replace(std::nullopt);
}

std::optional<std::string> ProxyUserTokenStore::get() {
  auto guard = token_.read();
  if (!guard) return std::nullopt;
  return **guard;
}

ProxyUserTokenStore& proxy_user_token_store() {
  static ProxyUserTokenStore store;
  return store;
}

}  // namespace voxella::core
