// The task semaphore on the frozen project clock: a permit travels to another thread and comes
// back when it is released there; waiters are served oldest first, give up at their limit, and
// end at once when the semaphore closes. A permit handed to a waiter that just gave up is not lost.

#include "base/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime/runtime.h"
#include "support/boxed_task.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using Outcome = Semaphore::Outcome;

boost::asio::awaitable<Semaphore::Acquisition> acquire(Semaphore& s, milliseconds limit) {
  co_return co_await s.acquire_within(limit);
}

// Advances the frozen clock by 1 ms steps until `task` ends (bounded).
template <class T>
void advance_until_done(FrozenClock& clock, test_support::BoxedTask<T>& task) {
  for (int i = 0; i < 5000 && !task.is_finished(); ++i) {
    clock.advance(milliseconds{1});
    std::this_thread::sleep_for(milliseconds{1});
  }
}

void settle() { std::this_thread::sleep_for(milliseconds{30}); }

TEST(Semaphore, APermitReleasedOnAnotherThreadServesTheOldestWaiter) {
  FrozenClock clock;
  Runtime runtime(2, 1);
  Semaphore permits(1);
  auto held = test_support::await_on(runtime, acquire(permits, milliseconds{30}));
  ASSERT_EQ(held.outcome, Outcome::Acquired);
  EXPECT_EQ(permits.available(), 0u);

  auto first = test_support::spawn_boxed(runtime, acquire(permits, milliseconds{1000}));
  settle();
  auto second = test_support::spawn_boxed(runtime, acquire(permits, milliseconds{1000}));
  settle();
  std::thread([permit = std::move(*held.permit)]() mutable { permit.release(); }).join();
  auto got = test_support::finish_boxed(first);
  ASSERT_EQ(got.outcome, Outcome::Acquired);
  settle();
  EXPECT_FALSE(second.is_finished());  // one permit: the second still waits
  got.permit.reset();                  // dropping a permit gives it back too
  EXPECT_EQ(test_support::finish_boxed(second).outcome, Outcome::Acquired);
  EXPECT_EQ(permits.available(), 1u);
}

TEST(Semaphore, AWaiterGivesUpAtItsLimitAndCloseEndsTheOthers) {
  FrozenClock clock;
  Runtime runtime(2, 1);
  Semaphore permits(1);
  auto held = test_support::await_on(runtime, acquire(permits, milliseconds{30}));
  ASSERT_EQ(held.outcome, Outcome::Acquired);

  auto timed = test_support::spawn_boxed(runtime, acquire(permits, milliseconds{30}));
  settle();
  clock.advance(milliseconds{29});
  settle();
  EXPECT_FALSE(timed.is_finished());
  advance_until_done(clock, timed);
  EXPECT_EQ(test_support::finish_boxed(timed).outcome, Outcome::TimedOut);

  auto waiting = test_support::spawn_boxed(runtime, acquire(permits, milliseconds{60000}));
  settle();
  permits.close();
  EXPECT_EQ(test_support::finish_boxed(waiting).outcome, Outcome::Closed);
  EXPECT_EQ(test_support::await_on(runtime, acquire(permits, milliseconds{30})).outcome, Outcome::Closed);
}

TEST(Semaphore, APermitRacingAWaitersTimeoutIsNeverLost) {
  FrozenClock clock;
  Runtime runtime(2, 1);
  Semaphore permits(1);
  for (int round = 0; round < 50; ++round) {
    auto held = test_support::await_on(runtime, acquire(permits, milliseconds{30}));
    ASSERT_EQ(held.outcome, Outcome::Acquired) << round;
    auto waiter = test_support::spawn_boxed(runtime, acquire(permits, milliseconds{1}));
    std::this_thread::sleep_for(milliseconds{round % 3});
    // The release and the waiter's time-out race on two threads.
    std::thread releaser([permit = std::move(*held.permit)]() mutable { permit.release(); });
    clock.advance(milliseconds{1});
    releaser.join();
    advance_until_done(clock, waiter);
    (void)test_support::finish_boxed(waiter);  // acquired or timed out: either way the permit comes back
    for (int i = 0; i < 1000 && permits.available() == 0; ++i) std::this_thread::sleep_for(milliseconds{1});
    ASSERT_EQ(permits.available(), 1u) << round;
  }
}

}  // namespace
}  // namespace voxella::base
