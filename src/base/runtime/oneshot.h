#pragma once
// A one-shot reply: one value from one sender to one receiver. Sending consumes the sender, so a
// second reply cannot be written; calling send on a moved-from sender is a programmer error.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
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
  // after the timeout is dropped with the receiver. Aborting the waiting task ends the wait too.
  boost::asio::awaitable<std::optional<Result<T>>> recv_within(Clock::duration limit) {
    auto [ec, value, timed_out] =
        co_await async_recv_within(limit, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (timed_out) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    if (!value) co_return Result<T>(Err(std::string(kChannelClosedText)));
    co_return Result<T>(std::move(*value));
  }

  // Completion form of recv_within: (error, the value or none when closed, timed out). The timer,
  // the receive, its cancellation and the caller's own cancellation all run on one strand, so a
  // timeout can never be emitted while the receive is still registering, whatever executor the
  // caller runs on.
  template <class Token>
  auto async_recv_within(Clock::duration limit, Token&& token) {
    using Signature = void(boost::system::error_code, std::optional<T>, bool);
    return boost::asio::async_initiate<Token, Signature>(
        [this, limit](auto handler) {
          using Handler = decltype(handler);
          auto outer_ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto strand = boost::asio::make_strand(boost::asio::any_io_executor(outer_ex));
          struct Race {
            Race(boost::asio::strand<boost::asio::any_io_executor> s, Handler h)
                : strand(s), timer(s), handler(std::move(h)) {}
            boost::asio::strand<boost::asio::any_io_executor> strand;
            Timer timer;
            boost::asio::cancellation_signal stop_recv;
            std::optional<Handler> handler;
            bool timed_out = false;
            bool received = false;
          };
          auto race = std::make_shared<Race>(strand, std::move(handler));
          auto outer_slot = boost::asio::get_associated_cancellation_slot(*race->handler);
          if (outer_slot.is_connected()) {
            outer_slot.assign([weak = std::weak_ptr<Race>(race)](boost::asio::cancellation_type type) {
              auto r = weak.lock();
              if (!r) return;
              boost::asio::post(r->strand, [r, type] {
                if (!r->received) r->stop_recv.emit(type);
              });
            });
          }
          boost::asio::post(strand, [this, race, limit] {
            receiver_.async_recv(boost::asio::bind_cancellation_slot(
                race->stop_recv.slot(),
                boost::asio::bind_executor(race->strand, [race](boost::system::error_code ec, std::optional<T> v) {
                  race->received = true;
                  race->timer.cancel();
                  auto h = std::move(*race->handler);
                  race->handler.reset();
                  // A value that raced the timer is still handed over, never dropped.
                  const bool timed_out = race->timed_out && ec == boost::asio::error::operation_aborted;
                  auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
                  // The caller's slot is cleared on the caller's executor, where it is emitted.
                  boost::asio::post(ex, [h = std::move(h), ec, v = std::move(v), timed_out]() mutable {
                    auto slot = boost::asio::get_associated_cancellation_slot(h);
                    if (slot.is_connected()) slot.clear();
                    std::move(h)(timed_out ? boost::system::error_code{} : ec, std::move(v), timed_out);
                  });
                })));
            // Armed after the receive is registered, on the same strand: the emit below always
            // finds it (or finds it already completed).
            race->timer.expires_after(limit);
            race->timer.async_wait([race](boost::system::error_code ec) {
              if (ec || race->received) return;
              race->timed_out = true;
              race->stop_recv.emit(boost::asio::cancellation_type::terminal);
            });
          });
        },
        token);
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
