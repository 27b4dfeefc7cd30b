#pragma once
// The input device list of the settings page and the tray popup, and the default device's
// information. Both query the audio host on each call (nothing is cached) and block: they are
// meant for the blocking pool.
//
// Devices whose names differ only in letter case or surrounding white space share a key; each of
// them gets a four-digit hint from its id, so the page can tell them apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/audio_input_device.h"
#include "platform/os/audio_host_port.h"

namespace voxella::desktop {

inline constexpr std::string_view kUnknownDeviceName = "未知设备";
inline constexpr std::string_view kNoMicrophoneName = "未检测到麦克风";
inline constexpr std::string_view kEnumerationFailedError = "枚举设备失败: {}";

// Every input device, the default first, then by display name in lower case; or
// "枚举设备失败: {}" when the host cannot list them (never a partial list).
base::Result<std::vector<model::AudioInputDevice>> enumerate_audio_input_devices(platform::os::AudioHostPort& host);

// The default input device as the JSON object {"available","channels","name","sample_rate"};
// never fails.
std::string read_audio_device_info(platform::os::AudioHostPort& host);

// The low 16 bits of the 32-bit FNV-1a hash of `id`, as four upper-case hex digits.
std::string identity_hint(std::string_view id);

// The list's label of a connection type: "built_in", "usb", ...; none for an unknown type.
std::optional<std::string_view> interface_label(platform::os::DeviceConnection connection);

// "{name} ({manufacturer}) [{kind}] via {connection}", each part only when known, in the
// library's English words.
std::string description_display_text(const platform::os::DeviceDescription& description);

}  // namespace voxella::desktop
