/*
 * Runs an asynchronous mutex and the time-limited receive of a one-shot channel on real worker
 * threads. The mutex tests take the lock on the test thread, queue coroutines behind it, poll
 * waiting() until they are parked, then drop the guard and look at the order in which they ran.
 * The one-shot tests move a FrozenClock by hand where the limit itself is checked, and leave it
 * out where a value races a timeout. Tasks are joined before their results are read.
 */
#include "base/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/clock.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/runtime.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

// Polls by yielding and gives up after kWait, so a condition that never comes true fails an
// assertion instead of hanging the suite.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Tasks on several workers append here, hence the mutex. The tests read seen without it, after
// joining the tasks that write.
struct Order {
  std::mutex mutex;
  std::vector<int> seen;
  void add(int i) {
    std::lock_guard lock(mutex);
    seen.push_back(i);
  }
};

// The guard lives until the coroutine ends, so add runs under the lock and the noted order is the
// order of acquisition.
boost::asio::awaitable<void> take_and_note(AsyncMutex& m, Order& order, int i) {
  auto guard = co_await m.lock();
  order.add(i);
}

TEST(AsyncMutex, WaitersResumeInArrivalOrder) {
  Runtime rt(4, 1);
  AsyncMutex m;
  Order order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  constexpr int kWaiters = 8;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(rt.spawn(take_and_note(m, order, i)));
    // Each waiter must be queued before the next is spawned, or the workers could reach lock() in
    // another order. For i = 2 the loop goes on once waiting() is 3.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& t : tasks) ASSERT_TRUE(t.join());
  EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(m.locked());
}

boost::asio::awaitable<void> hold_and_throw(AsyncMutex& m) {
  auto guard = co_await m.lock();
  throw std::runtime_error("body failed");
}

TEST(AsyncMutex, AnAbortedWaiterLeavesTheQueueAndAThrowingHolderReleases) {
  Runtime rt(2, 1);
  AsyncMutex m;
  Order order;
  auto held = m.try_lock();
  auto aborted = rt.spawn(take_and_note(m, order, 1));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  auto next = rt.spawn(take_and_note(m, order, 2));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  aborted.abort();
  auto joined = aborted.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), kTaskCancelledText);
  // Had the aborted waiter kept its place at the head, the release below could be handed to a task
  // that no longer runs, and the second waiter would sleep on.
  EXPECT_EQ(m.waiting(), 1u);
  held.reset();
  ASSERT_TRUE(next.join());
  EXPECT_EQ(order.seen, std::vector<int>{2});

  // The exception unwinds the coroutine and destroys its guard, which is what frees the mutex;
  // join reports the failure as an error.
  auto thrower = rt.spawn(hold_and_throw(m));
  EXPECT_FALSE(thrower.join());
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
}

// Three outcomes come back: an empty optional when the limit passes, an error inside it when the
// channel closes, and a value inside it otherwise. The receiver is taken by value, so the
// coroutine owns it.
boost::asio::awaitable<std::optional<Result<int>>> wait_within(OneShotReceiver<int> rx, Clock::duration limit) {
  co_return co_await rx.recv_within(limit);
}

constexpr int round_value = 41;
// Steps of 1ms add up to 10s of clock time, more than the 8s limit, so a timer armed after the
// first advance still runs out.
constexpr int kMaxExtraSteps = 10'000;
constexpr auto kLetTheWaiterArm = std::chrono::milliseconds(20);

TEST(OneShotWithin, TheValueBeforeTheLimitAndNoneAfterIt) {
  Runtime rt(2, 1);
  FrozenClock clock;
  constexpr auto kLimit = 8s;
  {
    auto [tx, rx] = make_oneshot<int>();
    ASSERT_TRUE(std::move(tx).send(7));
    auto got = rt.spawn(wait_within(std::move(rx), kLimit)).join();
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto waiting = rt.spawn(wait_within(std::move(rx), kLimit));
    std::this_thread::sleep_for(kLetTheWaiterArm);
    clock.advance(kLimit - 1ms);
    std::this_thread::sleep_for(kLetTheWaiterArm);
    EXPECT_FALSE(waiting.is_finished()) << "nothing ends the wait before its limit";
    // The waiter may have armed its timer a little after the first advance: step on until it ends.
    for (int step = 0; step < kMaxExtraSteps && !waiting.is_finished(); ++step) {
      clock.advance(1ms);
      std::this_thread::sleep_for(1ms);
    }
    auto got = waiting.join();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << "the wait ends at the limit with nothing";
    EXPECT_FALSE(std::move(tx).send(1)) << "a late value finds no receiver";
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto waiting = rt.spawn(wait_within(std::move(rx), kLimit));
    { auto dropped = std::move(tx); }
    // The clock stands still in this block, so the dropped sender ends the wait, not the limit.
    auto got = waiting.join();
    ASSERT_TRUE(got && *got);
    ASSERT_FALSE(**got);
    EXPECT_EQ((*got)->error(), kChannelClosedText);
  }
}

// The wait is spawned straight onto the io_context, not onto a strand of its own, so the timer,
// the waiting coroutine and the sender each run on whichever worker thread picks them up.
TEST(OneShotWithin, ATimeoutRacingTheValueOnAnUnstrandedExecutorEndsEveryWaitOnce) {
  Runtime rt(4, 1);
  constexpr int kRounds = 300;
  int delivered = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    std::promise<std::optional<Result<int>>> done;
    auto got = done.get_future();
    // Even rounds wait 1ms and odd rounds 0ms, so the timeout falls at different points around the
    // send.
    boost::asio::co_spawn(rt.io(), wait_within(std::move(rx), round % 2 ? 0ms : 1ms),
                          [&done](std::exception_ptr e, std::optional<Result<int>> v) {
                            if (e) return done.set_exception(e);
                            done.set_value(std::move(v));
                          });
    std::thread sender([tx = std::move(tx)]() mutable { (void)std::move(tx).send(round_value); });
    sender.join();
    ASSERT_EQ(got.wait_for(kWait), std::future_status::ready) << "round " << round << " never ended";
    auto v = got.get();
    if (v) {
      ASSERT_TRUE(*v) << "a value that won the race arrives whole";
      EXPECT_EQ(**v, round_value);
      ++delivered;
    }
  }
  // The count depends on timing, so it is recorded and not asserted.
  RecordProperty("delivered", delivered);
}

// armed is set before the receive suspends, so it shows only that the task has started; the caller
// sleeps a little longer to let the wait begin.
boost::asio::awaitable<void> wait_forever_within(OneShotReceiver<int>& rx, std::atomic<bool>& armed) {
  armed = true;
  (void)co_await rx.recv_within(600s);
}

TEST(OneShotWithin, AbortingTheWaitingTaskEndsTheWait) {
  Runtime rt(2, 1);
  FrozenClock clock;
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> armed{false};
  auto waiting = rt.spawn(wait_forever_within(rx, armed));
  ASSERT_TRUE(eventually([&] { return armed.load(); }));
  std::this_thread::sleep_for(kLetTheWaiterArm);
  waiting.abort();
  auto joined = waiting.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), kTaskCancelledText);
}

}  // namespace
}  // namespace voxella::base
