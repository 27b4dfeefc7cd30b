#pragma once
// One image of an icon file, chosen as the system chooses: the directory handed to
// LookupIconIdFromDirectoryEx in the layout of an icon group resource, the entry it picks then
// found in the file. The window chrome and the tray make their icons from what it answers.

#include <cstddef>
#include <optional>
#include <span>

#include "platform/os/window_chrome_port.h"

namespace voxella::framework {

// The bytes of the image the system picks for `px` x `px`, or none when the file has no whole
// directory, the system picks nothing, or the entry it picks does not lie inside the file.
std::optional<std::span<const std::byte>> best_icon_image(platform::os::WindowChromePort& chrome,
                                                          std::span<const std::byte> file, int px);

}  // namespace voxella::framework
