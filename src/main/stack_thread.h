#pragma once
// A joinable thread with a chosen stack size and name. std::thread cannot set a stack size, and the
// application context is built in one deep frame that needs more than some platforms give a thread
// by default.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace voxella::main {

class StackThread {
 public:
  // Starts `body` on a new thread with a stack of at least `stack_bytes` and the thread name `name`
  // (cut to the 15 bytes the OS keeps). Fails with the OS error text when the thread cannot be made.
  static base::Result<StackThread> start(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&&) = delete;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  // Joins a thread that was never joined, so the body never outlives what it captured.
  ~StackThread();

  // Waits for the body to end. An exception that ended it comes back as its text; the body's own
  // results travel through what it captured. Joining twice is a programmer error.
  base::Result<void> join();

 private:
  struct State;
  explicit StackThread(std::unique_ptr<State> state);
  static void* entry(void* raw) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace voxella::main
