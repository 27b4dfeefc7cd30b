#pragma once
// COM initialisation of the calling thread, needed before the UI Automation and audio-session
// ports are used on it.

#include <cstdint>

namespace voxella::platform::os {

// CoInitializeEx flags.
inline constexpr std::uint32_t kCoinitMultithreaded = 0x0;
inline constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;

class ComPort {
 public:
  virtual ~ComPort() = default;
  // CoInitializeEx on the calling thread: S_OK, S_FALSE (already initialised in the same
  // apartment kind) or RPC_E_CHANGED_MODE. Each S_OK or S_FALSE needs one co_uninitialize.
  virtual std::uint32_t co_initialize_ex(std::uint32_t coinit) = 0;
  virtual void co_uninitialize() = 0;
};

}  // namespace voxella::platform::os
