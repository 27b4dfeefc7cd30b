/*
 * Backs the 32-bit and 64-bit overloads with one pair of templates, over WaitOnAddress on Windows
 * and the standard atomic wait and notify elsewhere. A waker must change the counter before it
 * wakes, or a waiter can see the old value and sleep again.
 */
#include "base/runtime/address_wait.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace voxella::base {
namespace {

template <typename T>
void wait_on(const std::atomic<T>& counter, T seen) noexcept {
#ifdef _WIN32
  // WaitOnAddress compares raw memory, so the atomic must be exactly its value, with no lock or
  // padding beside it.
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free);
  if (counter.load() != seen) return;
  WaitOnAddress(const_cast<std::atomic<T>*>(&counter), &seen, sizeof(T), INFINITE);
#else
  counter.wait(seen);
#endif
}

template <typename T>
void wake_on(std::atomic<T>& counter) noexcept {
#ifdef _WIN32
  WakeByAddressAll(&counter);
#else
  counter.notify_all();
#endif
}

}  // namespace

void wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen) noexcept { wait_on(counter, seen); }
void wait_for_change(const std::atomic<std::uint64_t>& counter, std::uint64_t seen) noexcept { wait_on(counter, seen); }
void wake_all_waiters(std::atomic<std::uint32_t>& counter) noexcept { wake_on(counter); }
void wake_all_waiters(std::atomic<std::uint64_t>& counter) noexcept { wake_on(counter); }

}  // namespace voxella::base
