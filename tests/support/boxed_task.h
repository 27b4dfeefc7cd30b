#pragma once
// Test helpers for tasks whose value has no default constructor (a Result): the runtime's tasks
// need one, so the value travels in an optional. The wait is bounded in real time, since a test
// must fail rather than hang when a call never ends.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/runtime/runtime.h"

namespace voxella::test_support {

template <class T>
using BoxedTask = base::TaskHandle<std::optional<T>>;

template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> call) {
  co_return co_await std::move(call);
}

// Spawns `call` on `runtime`; finish_boxed gives its value.
template <class T>
BoxedTask<T> spawn_boxed(base::Runtime& runtime, boost::asio::awaitable<T> call) {
  return runtime.spawn(boxed(std::move(call)));
}

// Waits up to `limit` of real time for the task's value; throws when it does not come.
template <class T>
T finish_boxed(BoxedTask<T>& task, std::chrono::milliseconds limit = std::chrono::seconds{20}) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the task did not end in time");
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  auto joined = task.join();
  if (!joined) throw std::runtime_error(joined.error());
  return std::move(*std::move(joined).value());
}

// Runs `task` on `runtime` and waits up to `limit` of real time for its value; a task still
// running then is aborted and the wait throws, as does a task that ended with an error.
template <class T>
T await_on(base::Runtime& runtime, boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds{20}) {
  auto handle = runtime.spawn(std::move(task));
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!handle.is_finished()) {
    if (std::chrono::steady_clock::now() > until) {
      handle.abort();
      (void)handle.join();
      throw std::runtime_error("task did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  auto result = handle.join();
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

}  // namespace voxella::test_support
