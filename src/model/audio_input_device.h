#pragma once
// One microphone as the settings page lists it (the answer of list_audio_input_devices is a list
// of these). The audio layer fills it; this component fixes its JSON form.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace voxella::model {

struct AudioInputDevice {
  std::string id;  // what the "mic_device_id" preference stores
  std::string name;
  std::string display_name;
  std::optional<std::string> manufacturer;    // null when unknown
  std::optional<std::string> interface_type;  // "built_in", "usb", "bluetooth", ...; null when unknown
  bool is_default = false;                    // the system's default input
  std::optional<std::string> identity_hint;   // null when the audio layer reports none

  friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

// Every key always written, absent values as null.
void write_json(std::string& out, const AudioInputDevice& device);
std::string serialize_audio_input_device(const AudioInputDevice& device);
// The answer of list_audio_input_devices, in the order given.
base::Result<std::string> audio_devices_to_json(const std::vector<AudioInputDevice>& devices);

}  // namespace voxella::model
