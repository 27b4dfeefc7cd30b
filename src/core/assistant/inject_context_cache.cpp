/*
 * Remembers the end of a text under a normalised window key and hands it back on a later lookup
 * for the same window. Storing and looking up build their key through one helper, so a window that
 * the helper refuses can neither be written nor found. Expiry is checked only on lookup: a stale
 * entry is ignored there and stays in the map until a new store replaces it or the size limit
 * evicts it.
 */
#include "core/assistant/inject_context_cache.h"

#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "core/config/context_router.h"
#include "core/assistant/sensitive_window.h"

namespace voxella::core {
namespace {

// The lower-cased, trimmed name and the trimmed title; nothing when either is empty or the
// window is sensitive.
std::optional<InjectContextCache::Key> cache_key(std::string_view app_name, std::string_view window_title) {
  std::string name = lower_case(base::utf8::trim(app_name));
  const std::string_view title = base::utf8::trim(window_title);
  if (name.empty() || title.empty()) return std::nullopt;
  if (is_sensitive_app(name, title)) return std::nullopt;
  return InjectContextCache::Key{std::move(name), std::string(title)};
}

// Age in whole seconds, so 300.9 s is still 300.
bool is_fresh(base::Clock::time_point stored_at) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - stored_at);
  return age <= kInjectContextLifetime;
}

}  // namespace

std::optional<std::string_view> lookup_inject_context(const InjectContextCache& cache, std::string_view app_name,
                                                      std::string_view window_title) {
  const auto key = cache_key(app_name, window_title);
  if (!key) return std::nullopt;
  const auto found = cache.entries_.find(*key);
  if (found == cache.entries_.end() || !is_fresh(found->second.stored_at)) return std::nullopt;
  // The view points into the map's own string, so it holds only until this entry is replaced or
  // evicted.
  return std::string_view(found->second.tail);
}

void remember_inject_context(InjectContextCache& cache, std::string_view app_name, std::string_view window_title,
                             std::string_view text) {
  if (base::utf8::trim(text).empty()) return;
  auto key = cache_key(app_name, window_title);
  if (!key) return;
  const std::string_view tail = base::utf8::count_scalars(text) > kInjectContextTailChars
                                    ? base::utf8::last_scalars(text, kInjectContextTailChars)
                                    : text;
  // Storing again for a known window renews both its time and its order, which makes it the
  // youngest entry.
  cache.entries_.insert_or_assign(
      std::move(*key), InjectContextCache::Entry{std::string(tail), base::Clock::now(), cache.next_order_++});
  // One call adds at most one entry, so starting from 20 this evicts at most once.
  while (cache.entries_.size() > kInjectContextMaxEntries) {
    const auto oldest =
        std::min_element(cache.entries_.begin(), cache.entries_.end(), [](const auto& a, const auto& b) {
          return std::pair(a.second.stored_at, a.second.order) < std::pair(b.second.stored_at, b.second.order);
        });
    cache.entries_.erase(oldest);
  }
}

}  // namespace voxella::core
