#include "base/thread_name.h"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace voxella::base {
namespace {

constexpr std::size_t kLinuxThreadNameBytes = 15;

}  // namespace

void name_current_thread(std::string_view name) {
#ifdef _WIN32
  // Looked up at run time: the toolchain's headers may not declare it, and a system without it
  // simply keeps the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto set_description =
      kernel
          ? reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
          : nullptr;
  const std::wstring wide(name.begin(), name.end());
  if (set_description) (void)set_description(::GetCurrentThread(), wide.c_str());
#else
  const std::string cut(name.substr(0, kLinuxThreadNameBytes));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
#endif
}

}  // namespace voxella::base
