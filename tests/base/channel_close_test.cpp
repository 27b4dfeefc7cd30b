/*
 * Checks that close() on one sender ends the channel for everyone, even while a copy of that
 * sender is alive. Values queued before the close must still reach the receiver, and a send still
 * waiting for room must fail instead of sleeping on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime/channel.h"
#include "base/runtime/runtime.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(ChannelClose, EndsTheChannelForTheReceiverWhileAnotherSenderLives) {
  struct Case {
    const char* what;
    bool receiver_waiting;  // close while a recv is parked, or before it starts
  };
  for (const Case c : {Case{"receiver already waiting", true}, Case{"receiver comes later", false}}) {
    Runtime rt(1, 1);
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> other = tx;  // the copy a stream callback would still hold
    std::optional<TaskHandle<std::vector<int>>> reader;
    // The receiver is a parameter, not a capture, so it lives in the coroutine's own frame and
    // does not depend on the lambda object.
    auto read_all = [](Receiver<int> r) -> boost::asio::awaitable<std::vector<int>> {
      std::vector<int> seen;
      while (auto v = co_await r.recv()) seen.push_back(*v);
      co_return seen;
    };
    if (c.receiver_waiting) {
      reader.emplace(rt.spawn(read_all(std::move(rx))));
      std::this_thread::sleep_for(20ms);  // let it park in recv
      ASSERT_TRUE(tx.try_send(1).sent()) << c.what;
      ASSERT_TRUE(tx.try_send(2).sent()) << c.what;
      tx.close();
    } else {
      ASSERT_TRUE(tx.try_send(1).sent()) << c.what;
      ASSERT_TRUE(tx.try_send(2).sent()) << c.what;
      tx.close();
      reader.emplace(rt.spawn(read_all(std::move(rx))));
    }
    auto seen = reader->join();
    ASSERT_TRUE(seen.ok()) << c.what;
    // Some values may have been read before the close; none is lost and the recv ends.
    EXPECT_EQ(*seen, (std::vector<int>{1, 2})) << c.what;
    EXPECT_EQ(other.try_send(3).status(), TrySendStatus::Closed) << c.what;
  }
}

TEST(ChannelClose, WakesASenderWaitingForRoom) {
  Runtime rt(1, 1);
  auto [tx, rx] = make_channel<int>(1);
  // Fills the single slot, so the next send has to wait.
  ASSERT_TRUE(tx.try_send(1).sent());
  Sender<int> waiting_sender = tx;
  auto waiting = rt.spawn(
      [](Sender<int> s) -> boost::asio::awaitable<Result<void>> { co_return co_await s.send(2); }(waiting_sender));
  ASSERT_TRUE([&] {
    // Polls for about a second at most until the send is parked; closing earlier would test a send
    // on a closed channel instead.
    for (int i = 0; i < 500 && rx.waiting_senders() == 0; ++i) std::this_thread::sleep_for(2ms);
    return rx.waiting_senders() == 1;
  }());
  tx.close();
  auto result = waiting.join();
  // The outer result says the task ran to its end; the inner one is the answer of send.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->error(), "channel closed");
  // The 1 queued before the close is still delivered, and the refused 2 never entered the queue.
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_FALSE(rx.recv_blocking().has_value());
}

}  // namespace
}  // namespace voxella::base
