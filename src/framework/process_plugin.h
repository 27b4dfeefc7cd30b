#pragma once
// The process plugin: "plugin:process|exit" {code?} ends the event loop with that exit code (0
// when none is given); "plugin:process|restart" ends it asking the shell to start the program
// again. Both answer before the loop ends.

#include "framework/app.h"

namespace voxella::framework {

void register_process_plugin(App& app);

}  // namespace voxella::framework
