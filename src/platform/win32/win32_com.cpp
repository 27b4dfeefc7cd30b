/*
 * Starts and ends COM on the calling thread, returning the HRESULT's bits unchanged so S_FALSE
 * stays distinct from S_OK.
 */
#include "platform/win32/win32_com.h"

#include <windows.h>
#include <objbase.h>

namespace voxella::platform::win32 {

std::uint32_t Win32Com::co_initialize_ex(std::uint32_t coinit) {
  return static_cast<std::uint32_t>(CoInitializeEx(nullptr, coinit));
}

void Win32Com::co_uninitialize() { CoUninitialize(); }

}  // namespace voxella::platform::win32
