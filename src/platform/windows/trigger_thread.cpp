/*
 * Names the calling thread through pthreads, and does nothing on Windows.
 */
#include "platform/windows/trigger_thread.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <string>

namespace voxella::platform::windows {

void name_current_thread(std::string_view name) {
#ifndef _WIN32
  constexpr std::size_t kLinuxThreadNameMax = 15;
  // pthread_setname_np refuses longer names, and a string_view need not end in zero.
  const std::string cut(name.substr(0, kLinuxThreadNameMax));
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace voxella::platform::windows
