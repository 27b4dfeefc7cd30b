#pragma once
// A bounded multi-producer, single-consumer channel for the runtime.
//
// Promises:
// - FIFO: values are received in the order they were accepted; senders waiting for room are
//   admitted in the order they started waiting.
// - try_send never waits, takes no lock and allocates nothing (beyond resuming an idle receiver):
//   when the buffer is full or the receiver is gone it hands the value back (input hooks use it).
//   send waits for room (workers, commands); while senders wait, try_send reports full, so a
//   waiting send keeps its place ahead of later hook sends.
// - The channel closes for the receiver when the last Sender is destroyed, or when any Sender
//   calls close() (a producer that ends while a copy of its sender still lives elsewhere): recv
//   drains what is buffered, then yields nullopt, and later sends fail as closed. When the
//   Receiver is destroyed, every send fails with "channel closed" and waiting senders are woken
//   with that error.
// - A waiting send or recv honours asio cancellation (an aborted task stops waiting).

#include <atomic>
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
#include <list>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/runtime/bounded_queue.h"
#include "base/runtime/drop_ledger.h"
#include "base/runtime/recycler.h"

namespace voxella::base {

inline constexpr std::string_view kChannelClosedText = "channel closed";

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

// Every accepted value sits in one preallocated queue. try_send touches only atomics and that
// queue, so a hook thread never waits on a lock another thread holds. The mutex guards only the
// senders waiting for room; the receiver takes it to admit them, hooks never do.
//
// A receive with nothing to take parks its handler. Whoever flips `parked_` back to false owns
// the handler and resumes it: a sender that just enqueued, the last sender leaving, or the
// cancellation of the receiving task.
template <class T>
class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
 public:
  using SendHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using RecvHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)>;

  explicit ChannelCore(std::size_t capacity) : queue_(capacity) {}

  std::size_t capacity() const { return queue_.capacity(); }

  // Readies a core that nobody holds any more for a new pair of ends: what was left buffered
  // goes, and the ends' states and the drop counts start afresh.
  void recycle() {
    while (queue_.pop()) {
    }
    senders_.store(0);
    receiver_alive_.store(true);
    closed_.store(false);
    waiting_count_.store(0);
    send_waiters_.clear();
    parked_.store(false);
    parked_waiter_.reset();
    std::destroy_at(&drops_);
    std::construct_at(&drops_);
  }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }

  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    std::list<SendWaiter> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(send_waiters_);
      waiting_count_.store(0, std::memory_order_seq_cst);
    }
    for (auto& w : woken) complete_send(std::move(w), boost::asio::error::broken_pipe);
    wake_receiver();
  }

  bool receiver_alive() const { return receiver_alive_.load(std::memory_order_acquire); }

  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_receiver();
  }

  void drop_receiver() {
    receiver_alive_.store(false, std::memory_order_seq_cst);
    std::list<SendWaiter> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(send_waiters_);
      waiting_count_.store(0, std::memory_order_seq_cst);
    }
    for (auto& w : woken) complete_send(std::move(w), boost::asio::error::broken_pipe);
    while (queue_.pop()) {
    }
  }

  // `keep_free`: refuse unless at least that many places are free (lower-priority producers).
  TrySendOutcome<T> try_send(T value, std::size_t keep_free = 0) {
    if (!receiver_alive_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) {
      return TrySendOutcome<T>(TrySendStatus::Closed, std::move(value));
    }
    // Senders already waiting for room go first.
    if (waiting_count_.load(std::memory_order_seq_cst) > 0 || !queue_.push_keeping(value, keep_free)) {
      return TrySendOutcome<T>(TrySendStatus::Full, std::move(value));
    }
    wake_receiver();
    return TrySendOutcome<T>(TrySendStatus::Sent);
  }

  // The handler completes on its associated executor (the system executor when it has none).
  template <class Handler>
  void start_send(T value, Handler&& h) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    SendHandler handler(std::forward<Handler>(h));
    if (!receiver_alive_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) {
      complete_send(SendWaiter{0, std::nullopt, std::move(handler), ex}, boost::asio::error::broken_pipe);
      return;
    }
    {
      std::unique_lock lock(mutex_);
      if (send_waiters_.empty() && queue_.push(value)) {
        lock.unlock();
        complete_send(SendWaiter{0, std::nullopt, std::move(handler), ex}, {});
        wake_receiver();
        return;
      }
      const std::uint64_t id = ++next_id_;
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      send_waiters_.push_back(SendWaiter{id, std::move(value), std::move(handler), ex});
      waiting_count_.fetch_add(1, std::memory_order_seq_cst);
      if (slot.is_connected()) {
        slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
          if (auto self = weak.lock()) self->cancel_send(id);
        });
      }
    }
    // The receiver may have emptied the queue before it could see this waiter: then no later take
    // would admit it, so admit it here.
    if (queue_.size() < queue_.capacity() && admit_waiters()) wake_receiver();
  }

  template <class Handler>
  void start_recv(Handler&& h) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    RecvHandler handler(std::forward<Handler>(h));
    if (parked_.load(std::memory_order_acquire)) {
      throw std::logic_error("Receiver::recv called while another recv is waiting");
    }
    if (auto value = take()) {
      complete_recv(RecvWaiter{std::move(handler), ex}, {}, std::move(value));
      return;
    }
    if (ended()) {
      // A last sender enqueues before it leaves: look once more.
      complete_recv(RecvWaiter{std::move(handler), ex}, {}, take());
      return;
    }
    park(RecvWaiter{std::move(handler), ex});
  }

  std::optional<T> try_recv() { return take(); }

  std::size_t buffered() const { return queue_.size(); }

  std::size_t waiting_senders() {
    std::lock_guard lock(mutex_);
    return send_waiters_.size();
  }

  DropLedger& drops() { return drops_; }

 private:
  struct SendWaiter {
    std::uint64_t id;
    std::optional<T> value;
    SendHandler handler;
    boost::asio::any_io_executor executor;
  };
  struct RecvWaiter {
    RecvHandler handler;
    boost::asio::any_io_executor executor;
  };

  // No value can arrive any more: every sender left or one closed the channel.
  bool ended() const {
    return senders_.load(std::memory_order_seq_cst) == 0 || closed_.load(std::memory_order_seq_cst);
  }

  // The oldest value, admitting waiting senders into the room it frees.
  std::optional<T> take() {
    std::optional<T> value = queue_.pop();
    if (waiting_count_.load(std::memory_order_seq_cst) > 0) admit_waiters();
    if (!value) value = queue_.pop();
    return value;
  }

  // Moves waiting senders, oldest first, into free places; true when one was admitted.
  bool admit_waiters() {
    std::list<SendWaiter> admitted;
    {
      std::lock_guard lock(mutex_);
      while (!send_waiters_.empty() && queue_.push(*send_waiters_.front().value)) {
        admitted.push_back(std::move(send_waiters_.front()));
        send_waiters_.pop_front();
        waiting_count_.fetch_sub(1, std::memory_order_seq_cst);
      }
    }
    for (auto& w : admitted) complete_send(std::move(w), {});
    return !admitted.empty();
  }

  void park(RecvWaiter w) {
    auto slot = boost::asio::get_associated_cancellation_slot(w.handler);
    parked_waiter_.emplace(std::move(w));
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
        auto self = weak.lock();
        if (!self || !self->parked_.exchange(false, std::memory_order_acq_rel)) return;
        RecvWaiter parked = std::move(*self->parked_waiter_);
        self->parked_waiter_.reset();
        complete_recv(std::move(parked), boost::asio::error::operation_aborted, std::nullopt);
      });
    }
    parked_.store(true, std::memory_order_seq_cst);
    // Something may have arrived between the failed take and the park.
    if (!queue_.empty() || waiting_count_.load(std::memory_order_seq_cst) > 0 || ended()) {
      wake_receiver();
    }
  }

  void wake_receiver() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!parked_.load(std::memory_order_seq_cst) || !parked_.exchange(false, std::memory_order_acq_rel)) return;
    RecvWaiter parked = std::move(*parked_waiter_);
    parked_waiter_.reset();
    auto ex = parked.executor;
    boost::asio::post(ex, [self = this->shared_from_this(), parked = std::move(parked)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(parked.handler);
      if (slot.is_connected()) slot.clear();
      if (auto value = self->take()) return std::move(parked.handler)(boost::system::error_code{}, std::move(value));
      if (self->ended()) {
        return std::move(parked.handler)(boost::system::error_code{}, self->take());
      }
      self->park(std::move(parked));  // a value claimed but not yet written: its sender wakes us
    });
  }

  void cancel_send(std::uint64_t id) {
    std::optional<SendWaiter> found;
    {
      std::lock_guard lock(mutex_);
      for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
        if (it->id == id) {
          found = std::move(*it);
          send_waiters_.erase(it);
          waiting_count_.fetch_sub(1, std::memory_order_seq_cst);
          break;
        }
      }
    }
    if (found) complete_send(std::move(*found), boost::asio::error::operation_aborted);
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

  BoundedQueue<T> queue_;
  std::atomic<std::size_t> senders_{0};
  std::atomic<bool> receiver_alive_{true};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> waiting_count_{0};
  std::mutex mutex_;  // send_waiters_ and next_id_
  // A list, so cancelling one waiter never move-assigns the others (Boost 1.81's
  // any_completion_handler move-assignment re-registers the handler with its cancellation slot).
  std::list<SendWaiter> send_waiters_;
  std::uint64_t next_id_ = 0;
  std::atomic<bool> parked_{false};
  std::optional<RecvWaiter> parked_waiter_;  // owned by whoever turns parked_ from true to false
  DropLedger drops_;
};

}  // namespace detail

template <class T>
class Receiver;

// The places of channels that ended, kept for the next channel of the same capacity.
template <class T>
using ChannelPlaces = Recycler<detail::ChannelCore<T>>;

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

  // Never waits, locks or allocates. Hands the value back when the channel is full or the receiver
  // is gone; with `keep_free`, also when fewer than that many places are free.
  TrySendOutcome<T> try_send(T value, std::size_t keep_free = 0) {
    return core_->try_send(std::move(value), keep_free);
  }

  // Ends the channel for the receiver now, though other senders may live on: what is buffered is
  // still received, then recv yields nullopt; every later send fails as closed.
  void close() { core_->close(); }

  // The receiving end was destroyed: nothing sent from now on is read.
  bool receiver_gone() const { return !core_->receiver_alive(); }

  // Counts a value this sender dropped (see DropLedger::record); never waits or allocates.
  void record_drop(std::string_view tag, std::size_t kind, TrySendStatus why) { core_->drops().record(tag, kind, why); }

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
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, ChannelPlaces<U>& places);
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
    core_->start_recv([done](boost::system::error_code, std::optional<T> v) { done->set_value(std::move(v)); });
    return result.get();
  }

  // A buffered value if any, never waiting.
  std::optional<T> try_recv() { return core_->try_recv(); }
  std::size_t buffered() const { return core_->buffered(); }
  // Senders currently waiting for room (diagnostics and tests).
  std::size_t waiting_senders() const { return core_->waiting_senders(); }
  // Every value senders recorded as dropped.
  std::uint64_t dropped() const { return core_->drops().total(); }
  // Reports and resets the recorded drops: f(tag, kind, why, count).
  template <class F>
  void drain_drops(F&& f) {
    core_->drops().drain(std::forward<F>(f));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, ChannelPlaces<U>& places);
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

// The same, on the places of an earlier channel of this capacity when `places` keeps one whose
// ends are all gone; else on new ones, kept there once this channel's ends are gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, ChannelPlaces<T>& places) {
  const std::size_t room = capacity == 0 ? 1 : capacity;
  auto core = places.take([room](const detail::ChannelCore<T>& kept) { return kept.capacity() == room; },
                          [room] { return new detail::ChannelCore<T>(room); },
                          [](detail::ChannelCore<T>& ended) { ended.recycle(); });
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace voxella::base
