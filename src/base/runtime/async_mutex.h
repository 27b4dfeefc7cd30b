#pragma once
// An asynchronous mutex for tasks on the runtime: it guards no data of its own, serves waiters
// strictly in arrival order and is released by its guard on every way out of the holder (return,
// exception, abort). A waiter that is aborted leaves the queue and the mutex stays usable.
//
// Ownership passes straight from the releasing guard to the first waiter, so no later arrival
// can slip in between. Waiters resume on their own executor.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace voxella::base {

class AsyncMutex {
  struct State;

 public:
  // Holding the mutex; dropping the guard releases it to the next waiter.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release() {
      if (auto s = std::move(state_)) s->unlock();
    }
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The mutex now, or none when it is held.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  bool locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  // Completion form of lock (the guard is made by lock()). Kept out of the coroutine for the
  // same reason as TaskHandle::async_wait: g++ 12 mishandles lambda temporaries in co_await.
  template <class Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Handler erased(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (!state->locked) {
            state->locked = true;
            lock.unlock();
            State::resume(Waiter{0, std::move(erased), ex}, {});
            return;
          }
          const std::uint64_t id = ++state->next_waiter;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
              if (auto s = weak.lock()) s->cancel_wait(id);
            });
          }
          state->waiters.push_back(Waiter{id, std::move(erased), ex});
        },
        token);
  }

  // Waits for the mutex on the calling thread: for blocking-pool jobs, never a runtime thread
  // (its wake-up runs on the system executor, not on the runtime).
  Guard lock_blocking() {
    std::promise<void> handed;
    std::future<void> done = handed.get_future();
    async_acquire([&handed](boost::system::error_code) { handed.set_value(); });
    done.wait();
    return Guard(state_);
  }

  // Waits for the mutex; aborting the waiting task ends the wait with operation_aborted.
  boost::asio::awaitable<Guard> lock() {
    auto state = state_;
    boost::system::error_code ec;
    co_await async_acquire(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(std::move(state));
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor executor;
  };

  struct State {
    mutable std::mutex mutex;
    bool locked = false;
    // A list, so removing one waiter never move-assigns another's handler.
    std::list<Waiter> waiters;
    std::uint64_t next_waiter = 0;

    // Hands the mutex to the first waiter, or frees it.
    void unlock() {
      std::optional<Waiter> next;
      {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
          locked = false;
          return;
        }
        next.emplace(std::move(waiters.front()));
        waiters.pop_front();
      }
      resume(std::move(*next), {});
    }

    // An aborted waiter leaves the queue; one already handed the mutex keeps it (its guard is
    // made when it resumes and released on its way out).
    void cancel_wait(std::uint64_t id) {
      std::optional<Waiter> found;
      {
        std::lock_guard lock(mutex);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id == id) {
            found.emplace(std::move(*it));
            waiters.erase(it);
            break;
          }
        }
      }
      if (found) resume(std::move(*found), boost::asio::error::operation_aborted);
    }

    static void resume(Waiter w, boost::system::error_code ec) {
      boost::asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace voxella::base
