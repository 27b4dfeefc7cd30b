#pragma once
// The foreground window as a FocusSnapshot, a process's image path, and bringing a remembered
// window's program back to the front. Each call talks to the OS only through the window port,
// keeps no state and never waits, so it may run on any thread (the input hooks capture too).
// Every failing call ends in a default or in false, with a log line naming the call.

#include <optional>
#include <string>
#include <string_view>

#include "model/finished_task.h"
#include "platform/os/window_port.h"

namespace voxella::desktop {

// The application fields of a snapshot whose process could not be read.
inline constexpr std::string_view kUnknownApp = "unknown";

// The snapshot taken where no window could be read: "unknown", "unknown" and no title.
model::FocusSnapshot unknown_app_context();

// The foreground window's image file name, image path and title (at most 511 UTF-16 units).
// The title is read first, so an unreadable process keeps "unknown" beside the real title.
model::FocusSnapshot capture_focus_snapshot(platform::os::WindowPort& windows);

// The Win32 image path of `process` (at most 259 units), or nothing when the process cannot be
// opened or its path does not fit.
std::optional<std::string> query_process_image_path(platform::os::WindowPort& windows, platform::os::ProcessId process);

// Activates a visible top-level window of the target's executable (letter case ignored): one
// whose normalised title equals the target's first, then the others, each in z-order. True when
// one came to the front.
bool restore_foreground(platform::os::WindowPort& windows, const model::FocusSnapshot& target);

}  // namespace voxella::desktop
