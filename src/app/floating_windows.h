#pragma once
// The three floating windows the shell creates at start-up (capsule, result card, agent card):
// one creation routine over a row per window. They start hidden, live for the whole process and
// are shown, moved and sized later by their own pages and by the runtime.

#include <optional>
#include <string_view>

#include "framework/app.h"

namespace voxella::app {

enum class FloatingWindow { Capsule, ResultCard, AgentCard };

// The window's settings: label, page, title, size and the chrome each row sets.
framework::WindowOptions floating_window_options(FloatingWindow which);

// The placement area of a monitor: its full physical size over its scale, from the desktop's
// origin (0, 0) whatever the monitor's own position; its work area is not used.
framework::LogicalSize placement_area(const framework::Monitor& monitor);

// The first top-left corner in that area, in logical pixels, unrounded.
framework::LogicalPosition first_position(FloatingWindow which, framework::LogicalSize area);

// Builds, places and sets up one window; every failure is a line and start-up goes on.
void create_floating_window(framework::App& app, FloatingWindow which);

void create_capsule_window(framework::App& app);
void create_result_card_window(framework::App& app);
void create_agent_card_window(framework::App& app);

}  // namespace voxella::app
