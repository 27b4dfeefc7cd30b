#pragma once
// A one-shot reply: one value from one sender to one receiver. Sending consumes the sender, so a
// second reply cannot be written; calling send on a moved-from sender is a programmer error.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <utility>

#include "base/runtime/channel.h"
#include "base/runtime/clock.h"

namespace voxella::base {

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;

  // Delivers the value; fails with "channel closed" when the receiver is gone.
  Result<void> send(T value) && {
    if (!sender_) throw std::logic_error("OneShotSender::send called twice");
    Sender<T> sender = std::move(*sender_);
    sender_.reset();
    if (!sender.try_send(std::move(value)).sent()) return Err(std::string(kChannelClosedText));
    return Ok();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(Sender<T> s) : sender_(std::move(s)) {}
  std::optional<Sender<T>> sender_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;

  // The value, or "channel closed" when the sender was dropped without sending.
  boost::asio::awaitable<Result<T>> recv() {
    auto v = co_await receiver_.recv();
    if (!v) co_return Err(std::string(kChannelClosedText));
    co_return std::move(*v);
  }
  // As recv, but gives up once `limit` has passed on the project clock: none then. The value
  // sent after a timeout is dropped with the receiver.
  boost::asio::awaitable<std::optional<Result<T>>> recv_within(Clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    Timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(limit);
    auto first = co_await (recv() || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::nullopt;
  }
  Result<T> recv_blocking() {
    auto v = receiver_.recv_blocking();
    if (!v) return Err(std::string(kChannelClosedText));
    return std::move(*v);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(Receiver<T> r) : receiver_(std::move(r)) {}
  Receiver<T> receiver_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto [tx, rx] = make_channel<T>(1);
  return {OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

}  // namespace voxella::base
