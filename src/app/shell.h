#pragma once
// The application shell: start-up in its fixed order, then the event loop, then bounded shutdown.

namespace voxella::app {

// Runs the program; returns the process exit code.
int run(int argc, char** argv);

}  // namespace voxella::app
