#pragma once
// The fake microphone of the capture and probe suites.

#include <string>
#include <utility>

#include "platform/sim/fake_audio_host.h"

namespace voxella::platform::testing {

// A device called `name` playing `feed` (a 440 Hz tone at half scale unless told).
inline sim::FakeDeviceSetup device(std::string name, sim::FakeFeed feed = sim::FakeFeed::tone(440, 0.5)) {
  sim::FakeDeviceSetup setup;
  setup.name = std::move(name);
  setup.feed = std::move(feed);
  return setup;
}

}  // namespace voxella::platform::testing
