#pragma once
// The COM port on Win32: CoInitializeEx and CoUninitialize of the calling thread.

#include "platform/os/com_port.h"

namespace voxella::platform::win32 {

class Win32Com final : public os::ComPort {
 public:
  std::uint32_t co_initialize_ex(std::uint32_t coinit) override;
  void co_uninitialize() override;
};

}  // namespace voxella::platform::win32
