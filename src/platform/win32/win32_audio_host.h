#pragma once
// The audio host port on WASAPI: capture endpoints from the MMDevice enumerator, their endpoint
// id strings as the id texts, the friendly name as the description, the shared-mode mix format
// as the default configuration, and shared-mode, event-driven capture streams.
//
// A stream's thread waits on the client's event (and wakes every period regardless, since some
// drivers signal late), gathers the packets into blocks of the requested size (10 ms by default)
// and calls the data callback with them; a silent packet is delivered as zeros. An invalidated
// device reaches the error callback once as a loss, and no data follows. Every COM pointer and
// handle is held in RAII; each call initialises COM on its thread for its own duration.

#include "platform/os/audio_host_port.h"

namespace voxella::platform::win32 {

class Win32AudioHost final : public os::AudioHostPort {
 public:
  std::unique_ptr<os::AudioDevice> default_input_device() override;
  base::Result<std::vector<std::unique_ptr<os::AudioDevice>>> input_devices() override;
  // Endpoint ids have the form "{0.0.1.00000000}.{guid}"; only that form parses.
  base::Result<std::string> parse_device_id(std::string_view text) override;
};

}  // namespace voxella::platform::win32
