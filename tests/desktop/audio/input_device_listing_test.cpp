/*
 * Lists the input devices of a simulated host and checks the rows and the JSON made from them.
 * `enumerate_audio_input_devices` reads each device's description, tidies the manufacturer, marks
 * the default, adds hints where names clash and sorts the result; `audio_devices_to_json` then
 * writes it out. `read_audio_device_info` is a separate path that reports the default device alone
 * as JSON text, and it answers even when there is no device.
 */
#include "desktop/audio/input_device_listing.h"

#include <gtest/gtest.h>

#include "platform/sim/fake_audio_host.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using platform::sim::FakeAudioHost;
using platform::sim::FakeDeviceSetup;

FakeDeviceSetup named(std::string name, std::string id = {}) {
  FakeDeviceSetup setup;
  setup.name = std::move(name);
  setup.id = std::move(id);
  return setup;
}

std::vector<std::string> display_names(const std::vector<model::AudioInputDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.display_name);
  return out;
}

// The hint is the low half of the 32-bit FNV-1a hash in upper-case hex: "abc" hashes to 1A47E90B,
// which gives E90B.
TEST(InputDeviceListing, IdentityHintIsSixteenBitFnv1a) {
  EXPECT_EQ(identity_hint("abc"), "E90B");
  EXPECT_EQ(identity_hint(""), "9DC5");
}

// Names clash by a key that is trimmed and lower-cased, so "Mic" and " mic " share "mic". Each
// device in a clash gets a hint, the first one too.
TEST(InputDeviceListing, NamesSharingAKeyGetHintsAndOthersStayPlain) {
  FakeAudioHost host;
  host.add_device(named("Mic", "fake:abc"));
  host.add_device(named(" mic ", "fake:second"));
  host.add_device(named("Headset"));
  // Full Unicode lower-casing and white space: an ideographic space and a capital sharp-less Ä.
  host.add_device(named("\u3000\u00C4rger", "fake:u1"));
  host.add_device(named("\u00E4rger", "fake:u2"));
  auto devices = enumerate_audio_input_devices(host);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 5u);
  for (const auto& d : *devices) {
    if (d.name == "Headset") {
      EXPECT_EQ(d.display_name, "Headset");
      EXPECT_EQ(d.identity_hint, std::nullopt);
    } else {
      ASSERT_TRUE(d.identity_hint) << d.name;
      // The hint comes from the id and not the name: names that clash could give equal hints,
      // which would not tell the devices apart.
      EXPECT_EQ(*d.identity_hint, identity_hint(d.id));
      EXPECT_EQ(d.display_name, d.name + " · " + *d.identity_hint);
    }
  }
  const auto json = model::audio_devices_to_json(*devices);
  ASSERT_TRUE(json);
  // Absent values are written as null and not left out.
  EXPECT_NE(
      json->find(
          R"("display_name":"Headset","manufacturer":null,"interface_type":null,"is_default":false,"identity_hint":null)"),
      std::string::npos)
      << *json;
}

// Outer white space is cut from the manufacturer, and one that is then empty or only repeats the
// device name is dropped. An unknown connection gives no interface type.
TEST(InputDeviceListing, ManufacturerAndInterfaceFollowTheDescription) {
  struct Case {
    std::optional<std::string> manufacturer;
    std::optional<platform::os::DeviceConnection> connection;
    std::optional<std::string> expected_manufacturer;
    std::optional<std::string> expected_interface;
  };
  const Case cases[] = {
      {"ACME", platform::os::DeviceConnection::Usb, std::nullopt, "usb"},  // equals the name "acme" ignoring case
      {"  Contoso  ", platform::os::DeviceConnection::DisplayPort, "Contoso", "display_port"},
      {"   ", platform::os::DeviceConnection::Unknown, std::nullopt, std::nullopt},
      {std::nullopt, platform::os::DeviceConnection::BuiltIn, std::nullopt, "built_in"},
  };
  for (const Case& c : cases) {
    FakeAudioHost host;
    FakeDeviceSetup setup = named("acme");
    setup.manufacturer = c.manufacturer;
    setup.connection = c.connection;
    host.add_device(setup);
    auto devices = enumerate_audio_input_devices(host);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].manufacturer, c.expected_manufacturer);
    EXPECT_EQ((*devices)[0].interface_type, c.expected_interface);
    EXPECT_TRUE((*devices)[0].is_default);
  }
}

TEST(InputDeviceListing, DefaultFirstThenCaseInsensitiveOrder) {
  FakeAudioHost host;
  host.add_device(named("gamma"));
  host.add_device(named("zulu"));
  host.add_device(named("Beta"));
  host.add_device(named("alpha"));
  host.set_default_device("fake:zulu");
  auto devices = enumerate_audio_input_devices(host);
  ASSERT_TRUE(devices);
  // "alpha" before "Beta" needs case to be ignored, since upper-case letters sort first by byte
  // value. "zulu" leads only because it is the default.
  EXPECT_EQ(display_names(*devices), (std::vector<std::string>{"zulu", "alpha", "Beta", "gamma"}));
  EXPECT_TRUE((*devices)[0].is_default);
  EXPECT_FALSE((*devices)[1].is_default);
}

TEST(InputDeviceListing, BlankAndUnreadableDevicesAreUnknownAndHinted) {
  FakeAudioHost host;
  host.add_device(named("", "fake:one"));
  host.add_device(named(" \t", "fake:two"));
  FakeDeviceSetup unreadable = named("Hidden", "fake:three");
  unreadable.description_error = "gone";
  unreadable.manufacturer = "ACME";
  unreadable.id_error = "no id";
  host.add_device(unreadable);
  host.set_default_device(std::nullopt);
  auto devices = enumerate_audio_input_devices(host);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);
  // The three share one substitute name, so they clash and each gets a hint. No default was set,
  // and the manufacturer is lost along with the description.
  for (const auto& d : *devices) {
    EXPECT_EQ(d.name, "未知设备");
    ASSERT_TRUE(d.identity_hint);
    EXPECT_EQ(d.manufacturer, std::nullopt);
    EXPECT_FALSE(d.is_default);
  }
  // The unreadable id falls back to the name.
  EXPECT_TRUE(std::any_of(devices->begin(), devices->end(), [](const auto& d) { return d.id == "未知设备"; }));
}

// A host without devices gives an empty list, not an error; the error is kept for an enumeration
// that fails.
TEST(InputDeviceListing, NoDeviceAndEnumerationFailure) {
  FakeAudioHost host;
  auto devices = enumerate_audio_input_devices(host);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  EXPECT_EQ(*model::audio_devices_to_json(*devices), "[]");
  EXPECT_EQ(read_audio_device_info(host),
            R"({"available":false,"channels":0,"name":"未检测到麦克风","sample_rate":0})");

  host.add_device(named("Mic"));
  host.set_enumeration_error("host unavailable");
  auto failed = enumerate_audio_input_devices(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "枚举设备失败: host unavailable");
}

TEST(InputDeviceListing, DefaultDeviceInfoUsesTheDescriptionsDisplayText) {
  FakeAudioHost host;
  FakeDeviceSetup setup = named("USB Mic");
  setup.manufacturer = "ACME";
  setup.kind = platform::os::DeviceKind::HearingAid;
  setup.connection = platform::os::DeviceConnection::Spdif;
  setup.channels = 2;
  setup.sample_rate_hz = 44100;
  host.add_device(setup);
  // Manufacturer, kind and connection are joined into the name here, while the listing keeps
  // manufacturer and connection in fields of their own.
  EXPECT_EQ(read_audio_device_info(host),
            R"({"available":true,"channels":2,"name":"USB Mic (ACME) [Hearing Aid] via S/PDIF","sample_rate":44100})");

  FakeAudioHost broken;
  FakeDeviceSetup bad = named("Mic");
  bad.description_error = "gone";
  bad.config_error = "busy";
  broken.add_device(bad);
  // The device exists, so it stays available; the parts that cannot be read become the unknown
  // name and zeros.
  EXPECT_EQ(read_audio_device_info(broken), R"({"available":true,"channels":0,"name":"未知设备","sample_rate":0})");
}

}  // namespace
}  // namespace voxella::desktop
