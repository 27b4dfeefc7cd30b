#pragma once

#include <condition_variable>
#include <mutex>

namespace voxella::test_support {

// Lets a set number of threads go at once. Built on a mutex and a condition variable: the cross
// build's std::latch (an atomic wait) can miss its wake-up under Wine and hang the suite.
class StartGate {
 public:
  explicit StartGate(int count) : waiting_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--waiting_ == 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_;
};

}  // namespace voxella::test_support
