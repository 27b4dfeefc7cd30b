#pragma once
// Counts of values a never-waiting sender had to drop, kept so that an ordinary thread can report
// them later: the real-time thread that dropped them only bumps a counter (no lock, no
// allocation, no write). Drops are counted per (tag, kind, reason); a burst becomes one count.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace voxella::base {

enum class TrySendStatus { Sent, Full, Closed };

class DropLedger {
 public:
  static constexpr std::size_t kMaxTags = 8;
  static constexpr std::size_t kMaxKinds = 64;

  // Counts one drop. `tag` must outlive the ledger (a string literal); an empty tag, a kind out of
  // range or a ninth distinct tag still counts towards total() but is never reported.
  void record(std::string_view tag, std::size_t kind, TrySendStatus why) {
    total_.fetch_add(1, std::memory_order_relaxed);
    if (tag.empty() || kind >= kMaxKinds || why == TrySendStatus::Sent) return;
    const std::size_t slot = find_or_claim(tag);
    if (slot == kMaxTags) return;
    counts_[slot][kind][why == TrySendStatus::Full ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  }

  // Every drop since the ledger was made.
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

  // Calls f(tag, kind, why, count) once for every count since the last drain, and resets it.
  template <class F>
  void drain(F&& f) {
    for (std::size_t slot = 0; slot < kMaxTags; ++slot) {
      if (tags_[slot].state.load(std::memory_order_acquire) != kReady) continue;
      const std::string_view tag(tags_[slot].data, tags_[slot].size);
      for (std::size_t kind = 0; kind < kMaxKinds; ++kind) {
        for (std::size_t reason = 0; reason < 2; ++reason) {
          const std::uint32_t n = counts_[slot][kind][reason].exchange(0, std::memory_order_relaxed);
          if (n > 0) f(tag, kind, reason == 0 ? TrySendStatus::Full : TrySendStatus::Closed, n);
        }
      }
    }
  }

 private:
  enum : int { kEmpty = 0, kClaiming = 1, kReady = 2 };
  struct Tag {
    std::atomic<int> state{kEmpty};
    const char* data = nullptr;
    std::size_t size = 0;
  };

  std::size_t find_or_claim(std::string_view tag) {
    for (std::size_t slot = 0; slot < kMaxTags; ++slot) {
      Tag& t = tags_[slot];
      int state = t.state.load(std::memory_order_acquire);
      if (state == kEmpty) {
        if (t.state.compare_exchange_strong(state, kClaiming, std::memory_order_acquire)) {
          t.data = tag.data();
          t.size = tag.size();
          t.state.store(kReady, std::memory_order_release);
          return slot;
        }
      }
      // Another producer is writing this tag: its two stores take nanoseconds.
      while (state == kClaiming) state = t.state.load(std::memory_order_acquire);
      if (std::string_view(t.data, t.size) == tag) return slot;
    }
    return kMaxTags;
  }

  std::atomic<std::uint64_t> total_{0};
  std::array<Tag, kMaxTags> tags_{};
  std::array<std::array<std::array<std::atomic<std::uint32_t>, 2>, kMaxKinds>, kMaxTags> counts_{};
};

}  // namespace voxella::base
