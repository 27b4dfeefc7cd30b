#pragma once
// The one byte the trigger hooks read to know whether a task runs: 0 no task, 1 recording,
// 2 a task in any other state. Shared by reference count; the hooks only read it, without locking
// (a hook may see the previous value for a moment). Only the TaskCoordinator writes it.
//
// Header-only so the hooks in the desktop layer can hold it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace voxella::app::runtime {
// The one writer, in the runtime above; named here, never included.
class TaskCoordinator;
}  // namespace voxella::app::runtime

namespace voxella::model::runtime {

enum class CaptureState : std::uint8_t { NoTask = 0, Recording = 1, Busy = 2 };

// Defined only by test suites of the hooks, which play the runtime's part.
struct CaptureStateFlagTestAccess;

class CaptureStateFlag {
 public:
  CaptureStateFlag() : byte_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}

  CaptureState load() const { return static_cast<CaptureState>(byte_->load(std::memory_order_relaxed)); }
  std::uint8_t raw() const { return byte_->load(std::memory_order_relaxed); }

 private:
  friend class app::runtime::TaskCoordinator;
  friend struct CaptureStateFlagTestAccess;
// Defined only by test suites of the hooks, which play the runtime's part.
struct CaptureStateFlagTestAccess;
  void store(CaptureState s) const { byte_->store(static_cast<std::uint8_t>(s), std::memory_order_relaxed); }
  std::shared_ptr<std::atomic<std::uint8_t>> byte_;
};

}  // namespace voxella::model::runtime
