#pragma once
// The shell's handler of every window's events, registered once on the application so it runs
// before any other handler: it approves dropped files for the context-file commands, turns
// closing the main window into hiding it to the tray, and closing the agent card into hiding it.

#include "app/runtime/loop/runtime_events.h"
#include "framework/app.h"

namespace voxella::app {

void on_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event);

}  // namespace voxella::app
