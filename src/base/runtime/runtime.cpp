/*
 * Starts the worker threads that run the io_context, turns task exceptions into join text, and
 * takes everything down in shutdown. Workers stay inside run() while the work guard is held.
 * Shutdown drops the guard, stops the io_context and joins the workers, and only then stops and
 * joins the blocking pool.
 */
#include "base/runtime/runtime.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"

namespace voxella::base {

std::string detail::describe_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // Caught ahead of std::exception, its base class, or an aborted task would read as a panic.
    if (err.code() == boost::asio::error::operation_aborted) return std::string(kTaskCancelledText);
    return std::string(kTaskPanickedPrefix) + err.what();
  } catch (const std::exception& err) {
    return std::string(kTaskPanickedPrefix) + err.what();
  } catch (...) {
    return std::string(kTaskPanickedPrefix) + "unknown exception";
  }
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (worker_threads == 0) worker_threads = 1;
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      // A task's own exceptions end only that task; anything reaching here is a bug in a handler.
      for (;;) {
        // run() may be called again after a handler throws, without restart(), so the worker
        // carries on.
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log_linef("[runtime] 未捕获的任务异常: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
  });
}

}  // namespace voxella::base
