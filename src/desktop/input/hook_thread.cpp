/*
 * Installs and removes a low-level keyboard hook and names the calling thread, with 0 standing for
 * no hook both as the result of a failed install and as input to removal.
 */
#include "desktop/input/hook_thread.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <fmt/format.h>

#include <string>

#include "base/log.h"
#include "platform/os/os_result.h"

namespace voxella::desktop {

platform::os::Hhook install_keyboard_hook(platform::os::InputPort& input, platform::os::KeyboardHookProc proc,
                                          std::string_view failed_line, std::string_view installed_line) {
  auto hook = input.set_keyboard_hook(std::move(proc));
  if (!hook) {
    base::log_linef_realtime(fmt::runtime(failed_line), platform::os::system_error_text(hook.error()));
    return 0;
  }
  base::log_line_realtime(installed_line);
  return *hook;
}

void remove_hook(platform::os::InputPort& input, platform::os::Hhook& hook) {
  if (hook == 0) return;
  (void)input.unhook_windows_hook_ex(hook);
  // Clearing the handle turns a second call into a no-op.
  hook = 0;
}

void name_current_thread(std::string_view name) {
#ifndef _WIN32
  constexpr std::size_t kLinuxThreadNameMax = 15;
  // pthread_setname_np rejects a longer name instead of cutting it, and the copy adds the
  // terminating null a string_view may lack.
  const std::string cut(name.substr(0, kLinuxThreadNameMax));
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace voxella::desktop
