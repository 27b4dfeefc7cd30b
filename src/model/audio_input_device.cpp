/*
 * Turns microphone records into JSON, singly or as a list, with `write_json` fixing the keys and
 * their order.
 */
#include "model/audio_input_device.h"

#include "base/json/writer.h"
#include "model/command_answers.h"

namespace voxella::model {

void write_json(std::string& out, const AudioInputDevice& d) {
  base::json::ObjectWriter w(out);
  // Plain `field`, unlike `field_if_present`, keeps the keys of the three optional members when
  // they are empty.
  w.field("id", d.id)
      .field("name", d.name)
      .field("display_name", d.display_name)
      .field("manufacturer", d.manufacturer)
      .field("interface_type", d.interface_type)
      .field("is_default", d.is_default)
      .field("identity_hint", d.identity_hint);
  w.end();
}

std::string serialize_audio_input_device(const AudioInputDevice& device) { return base::json::to_json(device); }

base::Result<std::string> audio_devices_to_json(const std::vector<AudioInputDevice>& devices) {
  return to_json_answer(devices);
}

}  // namespace voxella::model
