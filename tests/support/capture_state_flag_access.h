#pragma once
// The tests play the runtime's part in writing the capture state flag.

#include "model/runtime/capture_state_flag.h"

namespace voxella::model::runtime {
struct CaptureStateFlagTestAccess {
  static void store(const CaptureStateFlag& flag, CaptureState state) { flag.store(state); }
};
}  // namespace voxella::model::runtime
