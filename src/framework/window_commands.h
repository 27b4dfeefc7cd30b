#pragma once
// The window plugin's commands the capability table grants: the queries of the default list and
// the operations the floating pages use on their own window. Each acts on the calling window only, whatever label the arguments name, so a page can never
// steer another window; the capability table decides which windows may call them.

namespace voxella::framework {

class App;

void register_window_commands(App& app);

}  // namespace voxella::framework
