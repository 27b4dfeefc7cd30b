#pragma once
// The signed-in user's proxy token and the voice gate flag.
//
// The sign-in pages hand the token over (set_proxy_user_token); every backend request then sends
// it as "Authorization: Bearer …". It lives only in memory and is never logged. The
// `voice_gate_authed` flag says whether a user token is present; the runtime reads it before a
// recording starts and the voice-gate command may set it too.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace voxella::core {

class ProxyUserTokenStore {
 public:
  ProxyUserTokenStore() = default;
  ProxyUserTokenStore(const ProxyUserTokenStore&) = delete;
  ProxyUserTokenStore& operator=(const ProxyUserTokenStore&) = delete;

  // Stores the trimmed token; nothing or a blank text clears it. The gate is never open without a
  // token: a new token is in place before the flag is raised, and the flag is lowered before a
  // token is cleared. Stores are serialised, so a set and a clear never interleave their steps. A
  // poisoned lock drops the new value and leaves the flag lowered (get() answers nothing then).
  void store(std::optional<std::string_view> token);
  // A copy of the stored token; nothing when none is stored or the lock is poisoned.
  std::optional<std::string> get();

  std::atomic<bool>& voice_gate_authed() { return voice_gate_authed_; }

  // Test hook: runs inside every store, between its two steps (the token and the flag).
  void set_between_steps_hook(std::function<void()> hook) { between_steps_ = std::move(hook); }

 private:
  std::atomic<bool> voice_gate_authed_{false};
  std::mutex storing_;
  std::function<void()> between_steps_;
  base::RwLock<std::optional<std::string>> token_;
};

// The process-wide store.
ProxyUserTokenStore& proxy_user_token_store();

}  // namespace voxella::core
