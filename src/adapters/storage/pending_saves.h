#pragma once
// The saves of finished tasks that failed for a reason that passes (a full disk, an I/O error, a
// read-only or busy database), kept in their order until the database takes writes again, so a
// full disk costs no history. Bounded, so a disk that never recovers costs memory only up to
// kMaxPendingSaves records; the records past the bound are counted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "model/finished_task.h"

namespace voxella::storage {

// About 100 dictations of a full disk; a record is a few kilobytes at most.
inline constexpr std::size_t kMaxPendingSaves = 100;

// One task whose history row, timing-trace row or both are still to be written.
struct PendingSave {
  model::TaskRecord record;
  bool row = false;
  bool trace = false;
};

struct PendingSaves {
  std::mutex mutex;  // held for a whole save, so saves reach the database in their order
  std::deque<PendingSave> entries;
  bool episode = false;       // saves have failed since the queue last drained (the user was told)
  std::uint64_t written = 0;  // queued saves written in this episode
  std::uint64_t dropped = 0;  // records past the bound in this episode
};

}  // namespace voxella::storage
