#pragma once
// Counts every heap allocation of the bench program, so a bench can read the count around the
// calls it times (the hook paths' goal is none). Replaces the global operator new and delete:
// include it from exactly one file of a bench program.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace voxella::bench {
inline std::atomic<std::uint64_t> g_allocations{0};
}  // namespace voxella::bench

// g++ 12 takes the replaced pair for a mismatch of new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  voxella::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
