#pragma once
// The async runtime: an io_context run by a few worker threads, plus a blocking pool for
// database writes, UI Automation reads and command jobs.
//
// Every spawned task runs on its own strand, so its code never runs on two threads at once.
// A task is detached unless its handle is kept; aborting is explicit (abort()); joining an
// aborted task gives "task was cancelled", one that threw gives "task panicked: {what}".

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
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
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<T>> result;
  std::function<void()> on_done;  // async joiner, called once outside the lock
  boost::asio::cancellation_signal signal;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::atomic<bool> aborted{false};

  void finish(Result<T> r) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(r));
      notify = std::move(on_done);
    }
    done_cv.notify_all();
    if (notify) notify();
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
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }

  // Waits for the end from inside another task.
  boost::asio::awaitable<Result<T>> wait() {
    auto state = state_;
    co_await async_wait(boost::asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->result);
  }

  // Completion form of wait. Kept out of the coroutine: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice, which would drop the shared state's count below zero.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [state = state_](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [ex, shared] { boost::asio::post(ex, [shared] { std::move (*shared)(); }); };
          std::unique_lock lock(state->mutex);
          if (state->result) {
            lock.unlock();
            resume();
          } else {
            state->on_done = resume;
          }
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
    auto body = [](std::shared_ptr<detail::TaskState<T>> s, boost::asio::awaitable<T> inner) -> boost::asio::awaitable<T> {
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
  // propagate to the awaiting task).
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run_blocking(F f) {
    // Named, not a temporary inside the co_await expression (see async_wait).
    auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
    co_return co_await boost::asio::co_spawn(blocking_, std::move(job), boost::asio::use_awaitable);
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
