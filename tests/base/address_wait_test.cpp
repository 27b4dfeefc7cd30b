#include "base/runtime/address_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

// Two threads hand a turn back and forth through two counters, each sleeping until the other
// moves its counter. A lost wake-up leaves both asleep, so the suite hangs instead of passing.
template <typename T>
void ping_pong(int rounds) {
  std::atomic<T> ping{0};
  std::atomic<T> pong{0};
  std::thread other([&] {
    for (T seen = 0; seen < static_cast<T>(rounds);) {
      wait_for_change(ping, seen);
      if (ping.load() == seen) continue;  // spurious return
      seen = ping.load();
      pong.store(seen);
      wake_all_waiters(pong);
    }
  });
  for (T turn = 1; turn <= static_cast<T>(rounds); ++turn) {
    ping.store(turn);
    wake_all_waiters(ping);
    for (T seen = pong.load(); seen < turn; seen = pong.load()) wait_for_change(pong, seen);
  }
  other.join();
  EXPECT_EQ(pong.load(), static_cast<T>(rounds));
}

TEST(AddressWait, EveryMoveWakesTheSleeper) {
  ping_pong<std::uint32_t>(20000);
  ping_pong<std::uint64_t>(20000);
}

TEST(AddressWait, ReturnsAtOnceWhenTheValueAlreadyMoved) {
  std::atomic<std::uint64_t> counter{5};
  wait_for_change(counter, 4);  // would sleep for good if it compared after the fact
  SUCCEED();
}

}  // namespace
}  // namespace voxella::base
