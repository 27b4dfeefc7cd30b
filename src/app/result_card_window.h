#pragma once
// The result card's floating window: created hidden at start-up and kept for the whole process.
// Its page shows, hides and places it itself; the runtime finds it by its label.

#include <optional>

#include "framework/app.h"

namespace voxella::app {

// The window's settings: no frame, transparent, always on top, no taskbar button, no shadow,
// never taking the focus, hidden, the first click reaching the page.
framework::WindowOptions result_card_window_options();

// Its first top-left corner on a monitor: 24 px from the right edge and 120 px above the bottom
// of the monitor's full size in logical pixels, from the desktop's origin.
framework::LogicalPosition result_card_first_position(const framework::Monitor& monitor);

// Creates the window; a failure is written and start-up goes on without it.
void create_result_card_window(framework::App& app);

}  // namespace voxella::app
