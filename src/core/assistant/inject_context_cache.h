#pragma once
// InjectContextCache: the end of the text last pasted into each window, so that the next paste
// into the same window can be joined to it when UI Automation cannot read the text before the
// cursor. Keyed by the lower-cased, trimmed application name and the trimmed window title; holds
// at most 20 windows and forgets an entry after 300 s on the project's steady clock.
//
// No lock of its own: its owner (the runtime state) keeps it behind a mutex. Sensitive windows
// are never stored nor looked up.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime/clock.h"

namespace voxella::core {

inline constexpr std::size_t kInjectContextTailChars = 200;
inline constexpr std::size_t kInjectContextMaxEntries = 20;
inline constexpr auto kInjectContextLifetime = std::chrono::seconds{300};

class InjectContextCache {
 public:
  struct Entry {
    std::string tail;
    base::Clock::time_point stored_at;
    std::uint64_t order = 0;  // breaks ties of stored_at (a frozen clock): the earlier store is older
  };
  using Key = std::pair<std::string, std::string>;

  std::size_t size() const { return entries_.size(); }

 private:
  friend std::optional<std::string_view> lookup_inject_context(const InjectContextCache&, std::string_view,
                                                               std::string_view);
  friend void remember_inject_context(InjectContextCache&, std::string_view, std::string_view, std::string_view);

  std::map<Key, Entry> entries_;
  std::uint64_t next_order_ = 0;
};

// The tail remembered for the window, borrowed from the cache, when the entry is at most 300
// whole seconds old (fractions of the 301st second still count). Nothing for an empty key, a
// sensitive window or no entry. Leaves the cache unchanged.
std::optional<std::string_view> lookup_inject_context(const InjectContextCache& cache, std::string_view app_name,
                                                      std::string_view window_title);

// Remembers the last 200 scalars of `text` (untrimmed) for the window, replacing its entry; the
// earliest stored entry goes when the cache would exceed 20. Nothing is stored for an empty key,
// a blank text or a sensitive window.
void remember_inject_context(InjectContextCache& cache, std::string_view app_name, std::string_view window_title,
                             std::string_view text);

}  // namespace voxella::core
