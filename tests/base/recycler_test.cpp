#include "base/runtime/recycler.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime/channel.h"
#include "base/runtime/runtime.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

struct Buffer {
  explicit Buffer(int size, int* alive) : size(size), alive(alive) { ++*alive; }
  ~Buffer() { --*alive; }
  int size;
  int* alive;
  int resets = 0;
};

TEST(Recycler, AnObjectComesBackOnlyOnceItsLastOwnerIsGone) {
  int alive = 0;
  Recycler<Buffer> recycler;
  auto fits = [](int size) { return [size](const Buffer& b) { return b.size == size; }; };
  auto make = [&](int size) { return [&alive, size] { return new Buffer(size, &alive); }; };
  auto reset = [](Buffer& b) { ++b.resets; };

  std::shared_ptr<Buffer> first = recycler.take(fits(8), make(8), reset);
  std::shared_ptr<Buffer> copy = first;
  Buffer* const place = first.get();
  first.reset();
  std::shared_ptr<Buffer> second = recycler.take(fits(8), make(8), reset);
  EXPECT_NE(second.get(), place) << "a copy still held the first";
  EXPECT_EQ(recycler.made(), 2U);

  copy.reset();
  EXPECT_EQ(place->resets, 1) << "reset when it came back";
  std::shared_ptr<Buffer> third = recycler.take(fits(8), make(8), reset);
  EXPECT_EQ(third.get(), place);
  EXPECT_EQ(recycler.made(), 2U);

  // Another shape is made anew; the one that came back last is kept and the older deleted.
  third.reset();
  std::shared_ptr<Buffer> other = recycler.take(fits(16), make(16), reset);
  EXPECT_EQ(recycler.made(), 3U);
  second.reset();
  EXPECT_EQ(alive, 2) << "the kept 8 replaced by the later 8, the 16 in use";
  other.reset();
  EXPECT_EQ(alive, 1);

  // A recycler that goes first leaves its objects to be deleted by their last owner.
  std::shared_ptr<Buffer> outliving;
  {
    Recycler<Buffer> short_lived;
    outliving = short_lived.take(fits(4), make(4), reset);
  }
  EXPECT_EQ(alive, 2);
  outliving.reset();
  EXPECT_EQ(alive, 1);
}

// Channels reused after their ends are gone behave as new ones: nothing of the last one's values,
// closed state or drop counts carries over.
TEST(Recycler, AChannelOnReusedPlacesStartsAfresh) {
  ChannelPlaces<int> places;
  {
    auto [tx, rx] = make_channel<int>(4, places);
    ASSERT_TRUE(tx.try_send(1).sent());
    ASSERT_TRUE(tx.try_send(2).sent());
    tx.record_drop("test", 0, TrySendStatus::Full);
    EXPECT_EQ(rx.dropped(), 1U);
    tx.close();
  }
  {
    auto [tx, rx] = make_channel<int>(4, places);
    EXPECT_EQ(places.made(), 1U);
    EXPECT_EQ(rx.buffered(), 0U) << "the values left in the last channel are gone";
    EXPECT_EQ(rx.dropped(), 0U);
    EXPECT_TRUE(tx.try_send(3).sent()) << "not closed";
    Sender<int> copy = tx;
    EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
    // A receiver waiting on the reused places is woken as on new ones.
    Runtime rt(1, 1);
    auto reader = rt.spawn([](Receiver<int> r) -> boost::asio::awaitable<std::vector<int>> {
      std::vector<int> seen;
      while (auto v = co_await r.recv()) seen.push_back(*v);
      co_return seen;
    }(std::move(rx)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(copy.try_send(4).sent());
    copy.close();
    auto seen = reader.join();
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(*seen, std::vector<int>{4});
  }
  // Another capacity needs its own places; a channel whose receiver lives is not reused.
  auto [tx8, rx8] = make_channel<int>(8, places);
  auto [tx4, rx4] = make_channel<int>(4, places);
  auto [tx4b, rx4b] = make_channel<int>(4, places);
  EXPECT_EQ(places.made(), 3U);
}

}  // namespace
}  // namespace voxella::base
