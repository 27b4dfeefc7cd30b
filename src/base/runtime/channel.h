#pragma once
// A bounded multi-producer, single-consumer channel for the runtime.
//
// Promises:
// - FIFO: values are received in the order they were accepted; senders waiting for room are
//   admitted in the order they started waiting.
// - try_send never waits: when the buffer is full or the receiver is gone it hands the value back
//   (trigger hooks use it and drop with a log line). send waits for room (workers, commands).
// - The channel closes for the receiver when the last Sender is destroyed: recv drains what is
//   buffered, then yields nullopt. When the Receiver is destroyed, every send fails with
//   "channel closed" and waiting senders are woken with that error.
// - A waiting send or recv honours asio cancellation (an aborted task stops waiting).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace voxella::base {

inline constexpr std::string_view kChannelClosedText = "channel closed";

enum class TrySendStatus { Sent, Full, Closed };

// Outcome of try_send: when not sent, the value comes back untouched.
template <class T>
class [[nodiscard]] TrySendOutcome {
 public:
  explicit TrySendOutcome(TrySendStatus status, std::optional<T> value = std::nullopt)
      : status_(status), value_(std::move(value)) {}
  bool sent() const { return status_ == TrySendStatus::Sent; }
  TrySendStatus status() const { return status_; }
  // The value handed back (only when not sent).
  T take_value() { return std::move(*value_); }

 private:
  TrySendStatus status_;
  std::optional<T> value_;
};

namespace detail {

template <class T>
class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
 public:
  using SendHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using RecvHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)>;

  explicit ChannelCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::optional<RecvWaiter> wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0 || !recv_waiter_) return;
      wake = std::move(recv_waiter_);
      recv_waiter_.reset();
    }
    complete_recv(std::move(*wake), {}, std::nullopt);
  }

  void drop_receiver() {
    std::deque<SendWaiter> woken;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      buffer_.clear();
      woken.swap(send_waiters_);
    }
    for (auto& w : woken) complete_send(std::move(w), boost::asio::error::broken_pipe);
  }

  TrySendOutcome<T> try_send(T value) {
    std::optional<RecvWaiter> wake;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return TrySendOutcome<T>(TrySendStatus::Closed, std::move(value));
      if (recv_waiter_) {
        wake = std::move(recv_waiter_);
        recv_waiter_.reset();
      } else if (buffer_.size() >= capacity_ || !send_waiters_.empty()) {
        return TrySendOutcome<T>(TrySendStatus::Full, std::move(value));
      } else {
        buffer_.push_back(std::move(value));
        return TrySendOutcome<T>(TrySendStatus::Sent);
      }
    }
    complete_recv(std::move(*wake), {}, std::move(value));
    return TrySendOutcome<T>(TrySendStatus::Sent);
  }

  // The handler completes on its associated executor (the system executor when it has none).
  template <class Handler>
  void start_send(T value, Handler&& h) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    SendHandler handler(std::forward<Handler>(h));
    std::optional<RecvWaiter> wake;
    {
      std::unique_lock lock(mutex_);
      if (!receiver_alive_) {
        lock.unlock();
        complete_send(SendWaiter{0, std::nullopt, std::move(handler), ex}, boost::asio::error::broken_pipe);
        return;
      }
      if (recv_waiter_) {
        wake = std::move(recv_waiter_);
        recv_waiter_.reset();
      } else if (buffer_.size() < capacity_ && send_waiters_.empty()) {
        buffer_.push_back(std::move(value));
        lock.unlock();
        complete_send(SendWaiter{0, std::nullopt, std::move(handler), ex}, {});
        return;
      } else {
        const std::uint64_t id = ++next_id_;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        send_waiters_.push_back(SendWaiter{id, std::move(value), std::move(handler), ex});
        if (slot.is_connected()) {
          slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_send(id);
          });
        }
        return;
      }
    }
    complete_recv(std::move(*wake), {}, std::move(value));
    complete_send(SendWaiter{0, std::nullopt, std::move(handler), ex}, {});
  }

  template <class Handler>
  void start_recv(Handler&& h) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    RecvHandler handler(std::forward<Handler>(h));
    std::optional<T> value;
    std::optional<SendWaiter> admitted;
    {
      std::lock_guard lock(mutex_);
      if (recv_waiter_) throw std::logic_error("Receiver::recv called while another recv is waiting");
      if (take_locked(value, admitted)) {
        // a value is ready
      } else if (senders_ == 0) {
        // closed and drained: complete with nullopt below
      } else {
        const std::uint64_t id = ++next_id_;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        recv_waiter_.emplace(RecvWaiter{id, std::move(handler), ex});
        if (slot.is_connected()) {
          slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_recv(id);
          });
        }
        return;
      }
    }
    if (admitted) complete_send(std::move(*admitted), {});
    complete_recv(RecvWaiter{0, std::move(handler), ex}, {}, std::move(value));
  }

  std::optional<T> try_recv() {
    std::optional<T> value;
    std::optional<SendWaiter> admitted;
    {
      std::lock_guard lock(mutex_);
      take_locked(value, admitted);
    }
    if (admitted) complete_send(std::move(*admitted), {});
    return value;
  }

  std::size_t buffered() {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  std::size_t waiting_senders() {
    std::lock_guard lock(mutex_);
    return send_waiters_.size();
  }

 private:
  struct SendWaiter;

  // Under the lock: takes the oldest value, admitting the first waiting sender into the room it
  // frees. `admitted` is the sender to complete once the lock is released.
  bool take_locked(std::optional<T>& value, std::optional<SendWaiter>& admitted) {
    if (!buffer_.empty()) {
      value = std::move(buffer_.front());
      buffer_.pop_front();
      if (!send_waiters_.empty()) {
        admitted = std::move(send_waiters_.front());
        send_waiters_.pop_front();
        buffer_.push_back(std::move(*admitted->value));
      }
      return true;
    }
    if (!send_waiters_.empty()) {
      admitted = std::move(send_waiters_.front());
      send_waiters_.pop_front();
      value = std::move(admitted->value);
      return true;
    }
    return false;
  }

  struct SendWaiter {
    std::uint64_t id;
    std::optional<T> value;
    SendHandler handler;
    boost::asio::any_io_executor executor;
  };
  struct RecvWaiter {
    std::uint64_t id;
    RecvHandler handler;
    boost::asio::any_io_executor executor;
  };

  void cancel_send(std::uint64_t id) {
    std::optional<SendWaiter> found;
    {
      std::lock_guard lock(mutex_);
      for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
        if (it->id == id) {
          found = std::move(*it);
          send_waiters_.erase(it);
          break;
        }
      }
    }
    if (found) complete_send(std::move(*found), boost::asio::error::operation_aborted);
  }

  void cancel_recv(std::uint64_t id) {
    std::optional<RecvWaiter> found;
    {
      std::lock_guard lock(mutex_);
      if (recv_waiter_ && recv_waiter_->id == id) {
        found = std::move(recv_waiter_);
        recv_waiter_.reset();
      }
    }
    if (found) complete_recv(std::move(*found), boost::asio::error::operation_aborted, std::nullopt);
  }

  // Completions run on the handler's own executor, outside the lock; the cancellation slot is
  // cleared there too, on the same executor that may emit cancellation.
  static void complete_send(SendWaiter w, boost::system::error_code ec) {
    auto slot = boost::asio::get_associated_cancellation_slot(w.handler);
    boost::asio::post(w.executor, [h = std::move(w.handler), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  static void complete_recv(RecvWaiter w, boost::system::error_code ec, std::optional<T> value) {
    auto slot = boost::asio::get_associated_cancellation_slot(w.handler);
    boost::asio::post(w.executor, [h = std::move(w.handler), slot, ec, v = std::move(value)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(v));
    });
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  std::deque<SendWaiter> send_waiters_;
  std::optional<RecvWaiter> recv_waiter_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::uint64_t next_id_ = 0;
};

}  // namespace detail

template <class T>
class Receiver;

// A sending end; copy it to give another producer its own handle.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  // Never waits. Hands the value back when the channel is full or the receiver is gone.
  TrySendOutcome<T> try_send(T value) { return core_->try_send(std::move(value)); }

  // Waits for room; fails with "channel closed" when the receiver is gone.
  boost::asio::awaitable<Result<void>> send(T value) {
    auto [ec] = co_await async_send(std::move(value), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Err(std::string(kChannelClosedText));
    co_return Ok();
  }

  // For threads outside the async runtime (blocking pool, framework thread). Never call it from a
  // runtime worker thread: it blocks that thread until there is room.
  Result<void> send_blocking(T value) {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto result = done->get_future();
    core_->start_send(std::move(value), [done](boost::system::error_code ec) { done->set_value(ec); });
    if (result.get()) return Err(std::string(kChannelClosedText));
    return Ok();
  }

  // Completion form of send: the handler receives an error_code (broken_pipe when closed).
  template <class Token>
  auto async_send(T value, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler, T v) { core->start_send(std::move(v), std::move(handler)); }, token,
        std::move(value));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { core_->add_sender(); }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The one receiving end. Destroying it closes the channel for every sender.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or nullopt once every sender is gone and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto [ec, value] = co_await async_recv(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(value);
  }

  // Completion form of recv: (error_code, optional value).
  template <class Token>
  auto async_recv(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [core = core_](auto handler) { core->start_recv(std::move(handler)); }, token);
  }

  // Blocks the calling thread (tests and threads outside the runtime).
  std::optional<T> recv_blocking() {
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    auto result = done->get_future();
    core_->start_recv(
        [done](boost::system::error_code, std::optional<T> v) { done->set_value(std::move(v)); });
    return result.get();
  }

  // A buffered value if any, never waiting.
  std::optional<T> try_recv() { return core_->try_recv(); }
  std::size_t buffered() const { return core_->buffered(); }
  // Senders currently waiting for room (diagnostics and tests).
  std::size_t waiting_senders() const { return core_->waiting_senders(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void close() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace voxella::base
