#include "core/backend/proxy_user_token.h"

#include "base/utf8.h"

namespace voxella::core {

void ProxyUserTokenStore::store(std::optional<std::string_view> token) {
  std::optional<std::string> kept;
  if (token) {
    const std::string_view trimmed = base::utf8::trim(*token);
    if (!trimmed.empty()) kept = std::string(trimmed);
  }
  voice_gate_authed_.exchange(kept.has_value(), std::memory_order_seq_cst);
  auto guard = token_.write();
  if (!guard) return;
  **guard = std::move(kept);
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
