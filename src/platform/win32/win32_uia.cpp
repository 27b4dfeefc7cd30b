#include "platform/win32/win32_uia.h"

#include <windows.h>
#include <objbase.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

// The automation class as the registry names it.
constexpr wchar_t kAutomationClass[] = L"{ff48dba4-60ef-4201-aa87-54103eef594e}";

}  // namespace

os::OsResult<std::unique_ptr<os::UiaAutomation>> Win32Uia::create_automation() {
  CLSID clsid{};
  if (HRESULT hr = CLSIDFromString(kAutomationClass, &clsid); FAILED(hr)) return hresult_error(hr);
  ComPtr<IUnknown> automation;
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, automation.put_void());
  if (FAILED(hr)) return hresult_error(hr);
  return os::os_error(os::kENoInterface);
}

}  // namespace voxella::platform::win32
