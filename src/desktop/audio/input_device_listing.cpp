/*
 * Builds the sorted microphone list, and a JSON summary of the default input device, from what the
 * audio host reports. The listing turns each device into a Listed entry, counts how many entries
 * share a key, and lets that count decide which display names need a hint hashed from the id. It
 * then sorts positions instead of devices and moves the devices out in that order. The summary
 * takes a separate, shorter path from the host straight to the JSON text.
 */
#include "desktop/audio/input_device_listing.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/ascii.h"
#include "base/json/writer.h"
#include "core/config/context_router.h"

namespace voxella::desktop {
namespace {

// These are the low halves of the 32-bit FNV-1a offset and prime. In an xor or a multiplication,
// higher bits never affect lower ones, so 16-bit arithmetic yields the same low half as the full
// hash.
constexpr std::uint16_t kFnvOffset16 = 0x9DC5;
constexpr std::uint16_t kFnvPrime16 = 403;
constexpr std::string_view kHintedNamePattern = "{} · {}";

// This table and kConnectionWords are indexed by the numeric value of DeviceConnection, so their
// order must follow that enum, and a new value needs an entry at the same position in both.
constexpr std::string_view kInterfaceLabels[] = {"built_in",    "usb",          "bluetooth", "pci",   "firewire",
                                                 "thunderbolt", "hdmi",         "line",      "spdif", "network",
                                                 "virtual",     "display_port", "aggregate"};
constexpr std::string_view kConnectionWords[] = {"Built-in",    "USB",         "Bluetooth", "PCI",    "FireWire",
                                                 "Thunderbolt", "HDMI",        "Line",      "S/PDIF", "Network",
                                                 "Virtual",     "DisplayPort", "Aggregate"};
constexpr std::string_view kKindWords[] = {"Speaker", "Microphone",  "Headphones", "Headset", "Earpiece",
                                           "Handset", "Hearing Aid", "Dock",       "Tuner",   "Virtual"};

// Trims Unicode white space (not only ASCII) from both ends.
std::string trim_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  // The code point before `end` must be located first, because char32At reads forward. For
  // all-blank text the loop above has already brought `start` up to `end`, so this one is skipped
  // and the result is empty.
  while (end > start) {
    const int32_t previous = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(previous))) break;
    end = previous;
  }
  std::string out;
  u.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::string device_key(std::string_view name) { return core::lower_case(trim_unicode(name)); }

struct Listed {
  model::AudioInputDevice device;
  std::string key;
};

// Host queries that fail lead to substitutes, not errors, so one unreadable device still gets its
// entry in the list.
Listed describe(platform::os::AudioDevice& device) {
  Listed listed;
  auto description = device.description();
  if (description) {
    const std::string trimmed = trim_unicode(description->name);
    // Trimming only decides whether the name is blank; a usable name keeps its own spacing, and
    // device_key trims it again for comparison.
    listed.device.name = trimmed.empty() ? std::string(kUnknownDeviceName) : description->name;
    if (description->manufacturer) {
      std::string manufacturer = trim_unicode(*description->manufacturer);
      // A manufacturer that merely repeats the name, ASCII case aside, is left out.
      if (!manufacturer.empty() && !base::ascii_iequals(manufacturer, listed.device.name)) {
        listed.device.manufacturer = std::move(manufacturer);
      }
    }
    if (description->connection) {
      if (auto label = interface_label(*description->connection)) listed.device.interface_type = std::string(*label);
    }
  } else {
    listed.device.name = std::string(kUnknownDeviceName);
  }
  auto id = device.id();
  // The name stands in for an id the host cannot give, which also leaves identity_hint something
  // to hash.
  listed.device.id = id ? std::move(*id) : listed.device.name;
  // The key is made after the substitutions above, so several nameless devices share one key and
  // all get hints.
  listed.key = device_key(listed.device.name);
  return listed;
}

}  // namespace

std::string identity_hint(std::string_view id) {
  std::uint16_t h = kFnvOffset16;
  // For the id "a" (0x61), 0x9DC5 ^ 0x61 is 0x9DA4, and times 403 its low 16 bits are 0x292C, so
  // the hint is "292C".
  for (unsigned char byte : id) h = static_cast<std::uint16_t>((h ^ byte) * kFnvPrime16);
  return fmt::format("{:04X}", h);
}

std::optional<std::string_view> interface_label(platform::os::DeviceConnection connection) {
  const auto index = static_cast<std::size_t>(connection);
  if (index >= std::size(kInterfaceLabels)) return std::nullopt;
  return kInterfaceLabels[index];
}

// With no manufacturer, a name "Mic" and index 1 for both kind and connection, the text is "Mic
// [Microphone] via USB".
std::string description_display_text(const platform::os::DeviceDescription& description) {
  std::string text = description.name;
  if (description.manufacturer) text += fmt::format(" ({})", *description.manufacturer);
  if (description.kind) text += fmt::format(" [{}]", kKindWords[static_cast<std::size_t>(*description.kind)]);
  if (description.connection) {
    const auto index = static_cast<std::size_t>(*description.connection);
    if (index < std::size(kConnectionWords)) text += fmt::format(" via {}", kConnectionWords[index]);
  }
  return text;
}

base::Result<std::vector<model::AudioInputDevice>> enumerate_audio_input_devices(platform::os::AudioHostPort& host) {
  // Stays empty when there is no default device or its id cannot be read; then no entry is marked
  // as default.
  std::optional<std::string> default_id;
  if (auto device = host.default_input_device()) {
    if (auto id = device->id()) default_id = std::move(*id);
  }
  auto devices = host.input_devices();
  if (!devices) return base::Errf(kEnumerationFailedError, devices.error());

  std::vector<Listed> listed;
  listed.reserve(devices->size());
  // Counting needs a complete pass of its own: the first of two equal keys cannot know that a
  // second will follow.
  std::map<std::string, std::size_t> key_counts;
  for (auto& device : *devices) {
    listed.push_back(describe(*device));
    ++key_counts[listed.back().key];
  }

  std::vector<model::AudioInputDevice> out;
  out.reserve(listed.size());
  for (auto& entry : listed) {
    model::AudioInputDevice& device = entry.device;
    if (key_counts[entry.key] > 1) {
      device.identity_hint = identity_hint(device.id);
      // Two devices named "Mic" and "mic" both count 2 under one key, so each shows its own name
      // followed by its own hint.
      device.display_name = fmt::format(fmt::runtime(kHintedNamePattern), device.name, *device.identity_hint);
    } else {
      device.display_name = device.name;
    }
    device.is_default = default_id && device.id == *default_id;
    out.push_back(std::move(device));
  }

  // Holding the lower-case names here means each is computed once instead of in every comparison,
  // and `out` stays unmoved while the comparator reads is_default from it.
  std::vector<std::pair<std::string, std::size_t>> order;  // lower-case display name, position
  order.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(core::lower_case(out[i].display_name), i);
  // Equal names keep the order in which the host listed them, because the sort is stable.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const bool a_default = out[a.second].is_default;
    const bool b_default = out[b.second].is_default;
    if (a_default != b_default) return a_default;
    return a.first < b.first;
  });
  std::vector<model::AudioInputDevice> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, index] : order) sorted.push_back(std::move(out[index]));
  return sorted;
}

std::string read_audio_device_info(platform::os::AudioHostPort& host) {
  bool available = false;
  std::uint32_t channels = 0;
  std::string name(kNoMicrophoneName);
  std::uint32_t sample_rate = 0;
  if (auto device = host.default_input_device()) {
    // A default device counts as available even if its description or configuration cannot be
    // read; the channels and rate then stay 0.
    available = true;
    auto description = device->description();
    name = description ? description_display_text(*description) : std::string(kUnknownDeviceName);
    if (auto config = device->default_input_config()) {
      channels = config->channels;
      sample_rate = config->sample_rate_hz;
    }
  }
  std::string out;
  base::json::ObjectWriter w(out);
  w.field("available", available).field("channels", channels).field("name", name).field("sample_rate", sample_rate);
  w.end();
  return out;
}

}  // namespace voxella::desktop
