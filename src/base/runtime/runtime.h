#pragma once
// The async runtime: an io_context run by a few worker threads, plus a blocking pool for
// database writes, UI Automation reads and command jobs.
//
// Every spawned task runs on its own strand, so its code never runs on two threads at once.
// A task is detached unless its handle is kept; aborting is explicit (abort()); joining an
// aborted task gives "task was cancelled", one that threw gives "task panicked: {what}".

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace voxella::base {

inline constexpr std::string_view kTaskCancelledText = "task was cancelled";
inline constexpr std::string_view kTaskPanickedPrefix = "task panicked: ";

namespace detail {

// Turns an exception that ended a task into its join text.
std::string describe_task_failure(std::exception_ptr e);

template <class T>
struct TaskState {
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
    boost::asio::any_io_executor executor;
  };

  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<T>> result;
  // Tasks waiting in TaskHandle::wait, all resumed at the end. A list, so removing one never
  // move-assigns the others: Boost 1.81's any_completion_handler move-assignment re-wraps the
  // handler and re-registers it with its cancellation slot.
  std::list<Waiter> waiters;
  std::uint64_t next_waiter = 0;
  boost::asio::cancellation_signal signal;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::atomic<bool> aborted{false};

  void finish(Result<T> r) {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(r));
      woken.swap(waiters);
    }
    done_cv.notify_all();
    for (auto& w : woken) resume(std::move(w), {});
  }

  // Called on the waiter's own executor when its task is aborted.
  void cancel_wait(std::uint64_t id) {
    std::optional<Waiter> found;
    {
      std::lock_guard lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          found = std::move(*it);
          waiters.erase(it);
          break;
        }
      }
    }
    if (found) resume(std::move(*found), boost::asio::error::operation_aborted);
  }

  // The waiter resumes on its own executor. Its cancellation handler stays in the slot until the
  // next operation replaces it; fired late, it finds no waiter and does nothing.
  static void resume(Waiter w, boost::system::error_code ec) {
    boost::asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  // The result for one more reader: copied while it can be, so several waiters each get it.
  Result<T> take_result() {
    std::lock_guard lock(mutex);
    if constexpr (std::is_copy_constructible_v<Result<T>>) {
      return *result;
    } else {
      return std::move(*result);
    }
  }
};

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task.
template <class T>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;

  // Asks the task to stop at its next wait; its join then gives "task was cancelled".
  void abort() {
    state_->aborted = true;
    if (state_->strand) {
      boost::asio::post(*state_->strand, [s = state_] { s->signal.emit(boost::asio::cancellation_type::terminal); });
    }
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  // Blocks until the task ends. Never call from a runtime worker thread.
  Result<T> join() {
    {
      std::unique_lock lock(state_->mutex);
      state_->done_cv.wait(lock, [&] { return state_->result.has_value(); });
    }
    return state_->take_result();
  }

  // Waits for the end from inside another task. Several tasks may wait on one handle; each gets
  // the result. Aborting the waiting task ends its wait (it then ends with "task was cancelled").
  boost::asio::awaitable<Result<T>> wait() {
    auto state = state_;
    boost::system::error_code ec;
    co_await async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
    co_return state->take_result();
  }

  // Completion form of wait: operation_aborted when the waiter's cancellation slot fires. Kept out
  // of the coroutine: g++ 12 destroys a lambda temporary inside a co_await expression twice,
  // which would drop the shared state's count below zero.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [state = state_](auto handler) {
          using State = detail::TaskState<T>;
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          typename State::WaitHandler erased(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (state->result) {
            lock.unlock();
            State::resume(typename State::Waiter{0, std::move(erased), ex}, {});
            return;
          }
          const std::uint64_t id = ++state->next_waiter;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
              if (auto s = weak.lock()) s->cancel_wait(id);
            });
          }
          state->waiters.push_back(typename State::Waiter{id, std::move(erased), ex});
        },
        token);
  }

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

class Runtime {
 public:
  // Starts `worker_threads` threads on the io_context and a blocking pool of `blocking_threads`.
  explicit Runtime(std::size_t worker_threads = 2, std::size_t blocking_threads = 4);
  // Stops the io_context and joins every thread; pending tasks are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on its own strand.
  template <class T>
  TaskHandle<T> spawn(boost::asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->strand.emplace(boost::asio::make_strand(executor()));
    auto body = [](std::shared_ptr<detail::TaskState<T>> s,
                   boost::asio::awaitable<T> inner) -> boost::asio::awaitable<T> {
      if (s->aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return co_await std::move(inner);
    };
    boost::asio::co_spawn(*state->strand, body(state, std::move(task)),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), Completion<T>{state}));
    return TaskHandle<T>(state);
  }

  // Runs `f` on the blocking pool; abort() only prevents a job that has not started.
  template <class F, class R = std::invoke_result_t<F&>>
  TaskHandle<R> spawn_blocking(F f) {
    auto state = std::make_shared<detail::TaskState<R>>();
    boost::asio::post(blocking_, [state, f = std::move(f)]() mutable {
      if (state->aborted) return state->finish(Err(std::string(kTaskCancelledText)));
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          state->finish(Ok());
        } else {
          state->finish(Result<R>(f()));
        }
      } catch (...) {
        state->finish(Err(detail::describe_task_failure(std::current_exception())));
      }
    });
    return TaskHandle<R>(state);
  }

  // From inside a task: runs `f` on the blocking pool and resumes with its value (exceptions
  // propagate to the awaiting task). Aborting the task skips a job that has not started; one that
  // has runs to its end, and the task stops at its next wait.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run_blocking(F f) {
    // The job is not handed the task's cancellation slot: Boost 1.81's co_spawn would forward an
    // abort to the pool through a pointer into that slot, which the task reuses or frees once the
    // job has ended (a use after free when the abort comes while the job runs). The abort only
    // sets a flag the job reads before it starts.
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    boost::asio::cancellation_state outer = co_await boost::asio::this_coro::cancellation_state;
    boost::asio::cancellation_slot slot = outer.slot();
    if (slot.is_connected()) slot.assign([aborted](boost::asio::cancellation_type) { *aborted = true; });
    // Named, not a temporary inside the co_await expression (see async_wait).
    auto job = [aborted, f = std::move(f)]() mutable -> boost::asio::awaitable<R> {
      if (*aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return f();
    };
    struct Release {
      boost::asio::cancellation_slot slot;
      ~Release() {
        if (slot.is_connected()) slot.clear();
      }
    } release{slot};
    auto unbound = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    co_return co_await boost::asio::co_spawn(blocking_, std::move(job), std::move(unbound));
  }

  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops accepting work and joins the threads (idempotent).
  void shutdown();

 private:
  template <class T>
  struct Completion {
    std::shared_ptr<detail::TaskState<T>> state;
    void operator()(std::exception_ptr e, T value) {
      if (e) return state->finish(Err(detail::describe_task_failure(e)));
      state->finish(Result<T>(std::move(value)));
    }
  };

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::once_flag shutdown_once_;
};

template <>
struct Runtime::Completion<void> {
  std::shared_ptr<detail::TaskState<void>> state;
  void operator()(std::exception_ptr e) {
    if (e) return state->finish(Err(detail::describe_task_failure(e)));
    state->finish(Ok());
  }
};

}  // namespace voxella::base
