#pragma once
// A bounded multi-producer queue in preallocated places, for real-time threads (input hooks, the
// audio callback): push and pop never lock, never wait and never allocate. A full queue refuses
// the value and hands it back.
//
// Each place carries a sequence number that says whose turn it is (a producer's or the
// consumer's), so producers claim places with one compare-and-swap and never see a half-written
// value.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace voxella::base {

template <class T>
class BoundedQueue {
 public:
  // Room for exactly `capacity` values (at least 1); the places are allocated here, once.
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        mask_(std::bit_ceil(capacity_ < 2 ? std::size_t{2} : capacity_) - 1),
        places_(std::make_unique<Place[]>(mask_ + 1)) {
    for (std::size_t i = 0; i <= mask_; ++i) places_[i].sequence.store(i, std::memory_order_relaxed);
  }
  ~BoundedQueue() {
    while (pop()) {
    }
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Enqueues `value` when a place is free; otherwise leaves it untouched and returns false.
  bool push(T& value) { return push_keeping(value, 0); }

  // Enqueues only while at least `keep_free` places stay free before this value: lower-priority
  // producers leave room for the others.
  bool push_keeping(T& value, std::size_t keep_free) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      // `pos` only grows and the head only follows it, so this never lets the queue exceed its room.
      const std::size_t used = occupied(pos);
      if (used >= capacity_ || capacity_ - used < keep_free) return false;
      Place& place = places_[pos & mask_];
      const std::size_t seq = place.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(place.storage)) T(std::move(value));
          place.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full: the place still holds a value the consumer has not taken
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // The oldest value, or nullopt when nothing is ready. Safe from several consumers, though the
  // runtime has one.
  std::optional<T> pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Place& place = places_[pos & mask_];
      const std::size_t seq = place.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* stored = std::launder(reinterpret_cast<T*>(place.storage));
          std::optional<T> value(std::move(*stored));
          stored->~T();
          place.sequence.store(pos + mask_ + 1, std::memory_order_release);
          return value;
        }
      } else if (diff < 0) {
        return std::nullopt;  // empty, or the next producer has not finished writing
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Places claimed by producers and not yet taken (a snapshot under concurrency).
  std::size_t size() const { return occupied(tail_.load(std::memory_order_acquire)); }
  bool empty() const { return size() == 0; }

 private:
  static constexpr std::size_t kCacheLine = 64;

  std::size_t occupied(std::size_t tail) const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    return tail >= head ? tail - head : 0;
  }

  struct Place {
    std::atomic<std::size_t> sequence{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  const std::size_t capacity_;
  const std::size_t mask_;
  std::unique_ptr<Place[]> places_;
  alignas(kCacheLine) std::atomic<std::size_t> tail_{0};
  alignas(kCacheLine) std::atomic<std::size_t> head_{0};
};

}  // namespace voxella::base
