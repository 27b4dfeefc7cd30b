#pragma once
// A one-shot reply: one value from one sender to one receiver. Sending consumes the sender, so a
// second reply cannot be written; calling send on a moved-from sender is a programmer error.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
  // As recv, but gives up once `limit` has passed on the project clock: none then. A value sent
  // after the timeout is dropped with the receiver.
  boost::asio::awaitable<std::optional<Result<T>>> recv_within(Clock::duration limit) {
    // Shared with the timer's handler, which may run after this frame is gone.
    struct Race {
      explicit Race(const boost::asio::any_io_executor& ex) : timer(ex) {}
      Timer timer;
      boost::asio::cancellation_signal stop_recv;
      bool timed_out = false;
    };
    auto race = std::make_shared<Race>(co_await boost::asio::this_coro::executor);
    race->timer.expires_after(limit);
    race->timer.async_wait([race](boost::system::error_code ec) {
      if (ec) return;
      race->timed_out = true;
      race->stop_recv.emit(boost::asio::cancellation_type::terminal);
    });
    auto token = boost::asio::bind_cancellation_slot(race->stop_recv.slot(),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    auto receiving = receiver_.async_recv(std::move(token));
    auto [ec, value] = co_await std::move(receiving);
    race->timer.cancel();
    if (race->timed_out) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    if (!value) co_return Result<T>(Err(std::string(kChannelClosedText)));
    co_return Result<T>(std::move(*value));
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
