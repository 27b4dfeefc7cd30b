#pragma once
// The command vocabulary the runtime receives. Its senders (the triggers and the workers) sit
// below the application, so it is declared in model/runtime; the loop and its stages name those
// types as their own.

#include "model/runtime/capture_state_flag.h"
#include "model/runtime/runtime_command.h"
#include "model/runtime/runtime_records.h"

namespace voxella::app::runtime {
using namespace model::runtime;
}  // namespace voxella::app::runtime
