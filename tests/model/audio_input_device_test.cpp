/*
 * Pins the JSON text of an audio input device, alone and inside a list, so that key order, nulls
 * for unset texts and the list's use of the same per-device form cannot drift unnoticed.
 */
#include "model/audio_input_device.h"

#include <gtest/gtest.h>

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

TEST(AudioInputDevice, WritesEveryKeyInOrderWithNullForUnknowns) {
  AudioInputDevice bare;
  bare.id = "{0.0.1}";
  bare.name = "Mic";
  bare.display_name = "麦克风 (USB)";
  EXPECT_EQ(serialize_audio_input_device(bare),
            R"json({"id":"{0.0.1}","name":"Mic","display_name":"麦克风 (USB)","manufacturer":null,)json"
            R"("interface_type":null,"is_default":false,"identity_hint":null})");

  const AudioInputDevice full{.id = "d2",
                              .name = "Headset",
                              .display_name = "Headset",
                              .manufacturer = "Acme",
                              .interface_type = "bluetooth",
                              .is_default = true,
                              .identity_hint = "bt:00:11"};
  EXPECT_EQ(serialize_audio_input_device(full),
            R"({"id":"d2","name":"Headset","display_name":"Headset","manufacturer":"Acme",)"
            R"("interface_type":"bluetooth","is_default":true,"identity_hint":"bt:00:11"})");

  auto list = audio_devices_to_json({bare, full});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, "[" + serialize_audio_input_device(bare) + "," + serialize_audio_input_device(full) + "]");
  // No devices is still a successful answer and gives an empty array, not null.
  auto none = audio_devices_to_json({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "[]");
}

}  // namespace
}  // namespace voxella::model
