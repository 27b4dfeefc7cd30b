#include "base/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/runtime/oneshot.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto kWait = 10s;  // upper bound for "soon" in real time; tests never sleep

// Polls the frozen clock's waiters until `pred` holds (bounded by kWait of real time).
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Channel, TrySendHandsBackTheValueWhenFull) {
  auto [tx, rx] = make_channel<std::string>(32);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(tx.try_send("cmd-" + std::to_string(i)).sent());
  auto outcome = tx.try_send("cmd-32");
  ASSERT_FALSE(outcome.sent());
  EXPECT_EQ(outcome.status(), TrySendStatus::Full);
  EXPECT_EQ(outcome.take_value(), "cmd-32");
  EXPECT_EQ(*rx.try_recv(), "cmd-0");
  EXPECT_TRUE(tx.try_send("cmd-32").sent());
}

TEST(Channel, WaitingSendCompletesAfterOneRecvAndWaitersKeepFifoOrder) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).sent());
  std::vector<TaskHandle<Result<void>>> senders;
  // Start the waiters one after another so their waiting order is known.
  for (int i = 1; i <= 3; ++i) {
    senders.push_back(
        rt.spawn([](Sender<int> s, int v) -> asio::awaitable<Result<void>> { co_return co_await s.send(v); }(tx, i)));
    ASSERT_TRUE(eventually([&, i] { return rx.waiting_senders() == static_cast<std::size_t>(i); })) << i;
  }
  EXPECT_FALSE(senders[0].is_finished());
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(*rx.recv_blocking());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  for (auto& h : senders) EXPECT_TRUE(h.join().value().ok());
}

TEST(Channel, SendAfterReceiverIsGoneFails) {
  Runtime rt(1, 1);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).sent());
  auto waiting = rt.spawn([](Sender<int> s) -> asio::awaitable<Result<void>> { co_return co_await s.send(2); }(tx));
  { auto drop = std::move(rx); }
  EXPECT_EQ(waiting.join()->error(), "channel closed");
  EXPECT_EQ(tx.try_send(3).status(), TrySendStatus::Closed);
  EXPECT_EQ(tx.send_blocking(4).error(), "channel closed");
}

TEST(Channel, ClosesForTheReceiverAfterTheLastSenderDrainsTheBuffer) {
  auto [tx, rx] = make_channel<int>(4);
  {
    Sender<int> clone = tx;
    ASSERT_TRUE(clone.try_send(1).sent());
  }
  ASSERT_TRUE(tx.try_send(2).sent());
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

asio::awaitable<void> recv_once(Receiver<int>& rx) { (void)co_await rx.recv(); }
asio::awaitable<void> send_one(Sender<int>& tx) { (void)co_await tx.send(1); }
asio::awaitable<void> sleep_long() { co_await sleep_for(600s); }
asio::awaitable<void> wait_on(TaskHandle<int>& task) { (void)co_await task.wait(); }

// Holds `held` across a wait that is under way before the test aborts it. The flag is set on the
// task's strand just before it suspends; abort() emits on that same strand, so the cancellation
// arrives only once the task is really suspended.
asio::awaitable<int> hold_across(std::shared_ptr<int> held, std::atomic<bool>& suspended,
                                 std::function<asio::awaitable<void>()> wait) {
  auto pending = wait();
  suspended = true;
  co_await std::move(pending);
  co_return *held;
}

TEST(Runtime, AbortEndsTasksReallySuspendedInEachKindOfWait) {
  FrozenClock clock;
  Runtime rt(2, 1);
  auto [idle_tx, idle_rx] = make_channel<int>(1);  // nothing ever arrives
  auto [full_tx, full_rx] = make_channel<int>(1);
  ASSERT_TRUE(full_tx.try_send(0).sent());  // full, so a send must wait
  auto forever = rt.spawn([]() -> asio::awaitable<int> {
    co_await sleep_for(3600s);
    co_return 0;
  }());

  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> wait;
  };
  const Case cases[] = {
      {"recv", [&] { return recv_once(idle_rx); }},
      {"600 s timer on the frozen clock", [] { return sleep_long(); }},
      {"waiting send", [&] { return send_one(full_tx); }},
      {"wait on another task", [&] { return wait_on(forever); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(1);
    std::atomic<bool> suspended{false};
    auto task = rt.spawn(hold_across(held, suspended, c.wait));
    ASSERT_TRUE(eventually([&] { return suspended.load(); }));
    task.abort();
    EXPECT_EQ(task.join().error(), "task was cancelled");
    EXPECT_TRUE(eventually([&] { return held.use_count() == 1; })) << "the aborted task still holds its state";
  }
  // The aborted send left the queue alone and is no longer waiting.
  EXPECT_EQ(full_rx.waiting_senders(), 0U);
  EXPECT_EQ(full_rx.try_recv(), 0);
  EXPECT_EQ(full_rx.try_recv(), std::nullopt);
  // The channels still work after the cancelled waits.
  ASSERT_TRUE(idle_tx.try_send(7).sent());
  EXPECT_EQ(idle_rx.recv_blocking(), 7);
  EXPECT_FALSE(forever.is_finished());
  forever.abort();
}

TEST(Runtime, EveryWaiterResumesAndAnAbortedWaiterEndsCancelled) {
  Runtime rt(2, 1);
  auto [gate_tx, gate_rx] = make_channel<int>(1);
  auto target = rt.spawn([](Receiver<int>& gate) -> asio::awaitable<int> { co_return *co_await gate.recv(); }(gate_rx));

  std::vector<TaskHandle<int>> waiters;
  std::vector<std::unique_ptr<std::atomic<bool>>> suspended;
  for (int i = 0; i < 3; ++i) {
    suspended.push_back(std::make_unique<std::atomic<bool>>(false));
    waiters.push_back(rt.spawn([](TaskHandle<int>& t, std::atomic<bool>& flag) -> asio::awaitable<int> {
      auto pending = t.wait();
      flag = true;
      auto r = co_await std::move(pending);
      co_return r.value() + 1;
    }(target, *suspended.back())));
  }
  for (auto& flag : suspended) ASSERT_TRUE(eventually([&] { return flag->load(); }));

  waiters[2].abort();
  EXPECT_EQ(waiters[2].join().error(), "task was cancelled");
  EXPECT_FALSE(target.is_finished());

  ASSERT_TRUE(gate_tx.try_send(41).sent());
  EXPECT_EQ(waiters[0].join().value(), 42);
  EXPECT_EQ(waiters[1].join().value(), 42);
  EXPECT_EQ(target.join().value(), 41);
}

TEST(Timer, LongTimeoutFiresAfterAdvancingTheFrozenClock) {
  FrozenClock clock;
  Runtime rt(1, 1);
  // An absolute deadline: the task may start its wait after the first advance.
  const Clock::time_point deadline = Clock::now() + 600s;
  auto h = rt.spawn([](Clock::time_point at) -> asio::awaitable<int> {
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  }(deadline));
  clock.advance(599s);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  EXPECT_EQ(h.join().value(), 1);
}

TEST(Runtime, JoinReportsFailuresAsText) {
  Runtime rt(2, 2);
  auto thrown = rt.spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  EXPECT_EQ(thrown.join().error(), "task panicked: boom");
  auto blocking = rt.spawn_blocking([] { return std::string("done"); });
  EXPECT_EQ(blocking.join().value(), "done");
  auto blocking_throw = rt.spawn_blocking([]() -> int { throw std::runtime_error("db gone"); });
  EXPECT_EQ(blocking_throw.join().error(), "task panicked: db gone");
}

TEST(Runtime, RunBlockingResumesTheTaskWithTheValue) {
  Runtime rt(1, 1);
  auto h = rt.spawn([](Runtime& r) -> asio::awaitable<std::string> {
    const auto caller = std::this_thread::get_id();
    auto id = co_await r.run_blocking([] { return std::this_thread::get_id(); });
    co_return id != caller ? "pool" : "same";
  }(rt));
  EXPECT_EQ(h.join().value(), "pool");
  auto outer = rt.spawn([](Runtime& r) -> asio::awaitable<int> {
    auto inner = r.spawn([]() -> asio::awaitable<int> { co_return 41; }());
    auto v = co_await inner.wait();
    co_return *v + 1;
  }(rt));
  EXPECT_EQ(outer.join().value(), 42);
}

// Runs on the single worker thread after everything posted to it before.
void drain_worker(Runtime& rt) {
  auto reached = std::make_shared<std::promise<void>>();
  auto done = reached->get_future();
  asio::post(rt.io(), [reached] { reached->set_value(); });
  done.wait();
}

// Sets `entered`, then runs a job that sets `started` and returns 7 once `go` is ready. The job is
// queued in the same turn of the task that sets `entered`.
asio::awaitable<int> run_job(Runtime& r, std::atomic<bool>& entered, std::shared_future<void> go,
                             std::atomic<bool>& started) {
  entered = true;
  // Named, not a temporary inside the co_await expression (g++ 12 would destroy it twice).
  auto job = [go, &started] {
    started = true;
    go.wait();
    return 7;
  };
  co_return co_await r.run_blocking(std::move(job));
}

TEST(Runtime, AbortingATaskInRunBlockingSkipsAJobNotStartedAndLetsARunningOneEnd) {
  Runtime rt(1, 1);  // one pool thread: jobs run in the order queued

  // Aborted while its job runs: the job runs to its end and the task ends with its value.
  std::promise<void> job_go;
  std::atomic<bool> running_entered{false}, job_started{false};
  auto running = rt.spawn(run_job(rt, running_entered, job_go.get_future().share(), job_started));
  ASSERT_TRUE(eventually([&] { return job_started.load(); }));
  running.abort();
  drain_worker(rt);  // the abort has reached the task
  job_go.set_value();
  EXPECT_EQ(running.join().value(), 7);

  // Aborted before its job has left the pool's queue (behind another job): the job never runs.
  std::promise<void> hold_go;
  auto hold = rt.spawn_blocking([go = hold_go.get_future().share()] {
    go.wait();
    return 0;
  });
  std::promise<void> ready;
  ready.set_value();
  std::atomic<bool> waiting_entered{false}, skipped_started{false};
  auto waiting = rt.spawn(run_job(rt, waiting_entered, ready.get_future().share(), skipped_started));
  ASSERT_TRUE(eventually([&] { return waiting_entered.load(); }));
  drain_worker(rt);  // its job is queued behind the other
  waiting.abort();
  drain_worker(rt);
  hold_go.set_value();
  auto ended = waiting.join();
  ASSERT_FALSE(ended.ok()) << "the job ran and gave " << ended.value();
  EXPECT_EQ(ended.error(), "task was cancelled");
  EXPECT_TRUE(hold.join().ok());
  EXPECT_FALSE(skipped_started.load());
}

// Tasks aborted at every moment around their job's end, their handles dropped, so a task's state
// is freed as soon as it ends: an abort handed on to the pool by pointer then touches freed memory,
// which the sanitizer build reports.
TEST(Runtime, AbortsRacingABlockingJobsEndTouchNothingFreed) {
  Runtime rt(2, 2);
  auto alive = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 3000; ++round) {
    auto task = rt.spawn([](Runtime& r, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<int> {
      ++*count;
      struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
      } leave{*count};
      auto job = [] { return 1; };
      co_return co_await r.run_blocking(std::move(job));
    }(rt, alive));
    for (int spin = 0; spin < round % 40; ++spin) std::this_thread::yield();
    task.abort();
  }
  EXPECT_TRUE(eventually([&] { return alive->load() == 0 && alive.use_count() == 1; }));
}

TEST(OneShot, DeliversOnceAndReportsADroppedSender) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(std::move(tx).send(5).ok());
  EXPECT_EQ(rx.recv_blocking().value(), 5);

  auto [tx2, rx2] = make_oneshot<int>();
  { auto drop = std::move(tx2); }
  EXPECT_EQ(rx2.recv_blocking().error(), "channel closed");

  auto [tx3, rx3] = make_oneshot<int>();
  { auto drop = std::move(rx3); }
  EXPECT_EQ(std::move(tx3).send(1).error(), "channel closed");
}

}  // namespace
}  // namespace voxella::base
