#include "app/commands/microphone_commands.h"

#include <gtest/gtest.h>

#include "app/commands/command_fixture.h"
#include "platform/sim/fake_audio_host.h"
#include "platform/sim/sim_processes.h"

namespace voxella::app::commands {
namespace {

class DeviceCommandsTest : public testing::CommandFixture {
 protected:
  DeviceCommandsTest() : processes_(u"C:\\Program Files\\VOXELLA\\voxella.exe", 4242) {
    services_->processes = &processes_;
  }
  platform::sim::SimProcesses processes_;
};

TEST_F(DeviceCommandsTest, TheSoundSettingsAreOpenedByExplorerWithOneArgument) {
  processes_.install_program(u"explorer.exe", [](const auto&) { return std::optional<std::uint32_t>(); });
  EXPECT_EQ(outcome("open_sound_settings", "{}"), "ok:null");
  ASSERT_EQ(processes_.spawned().size(), 1u);
  EXPECT_EQ(processes_.spawned()[0].application, u"explorer.exe");
  EXPECT_EQ(processes_.spawned()[0].arguments, std::vector<std::u16string>{u"ms-settings:sound"});
}

TEST_F(DeviceCommandsTest, ARefusedStartAnswersItsText) {
  // No such program on this desktop.
  EXPECT_EQ(outcome("open_sound_settings", "{}"),
            "无法打开声音设置: The system cannot find the file specified. (os error 2)");
}

TEST_F(DeviceCommandsTest, TheDefaultDeviceAndTheListComeFromTheAudioHost) {
  auto host = std::make_shared<platform::sim::FakeAudioHost>();
  services_->audio_host = host;
  EXPECT_EQ(outcome("get_audio_device_info", "{}"),
            R"(ok:{"available":false,"channels":0,"name":"未检测到麦克风","sample_rate":0})");
  EXPECT_EQ(outcome("list_audio_input_devices", "{}"), "ok:[]");

  platform::sim::FakeDeviceSetup desk;
  desk.name = "Desk";
  host->add_device(desk);
  host->set_default_device("fake:Desk");
  const std::string listed = outcome("list_audio_input_devices", "{}");
  EXPECT_TRUE(listed.starts_with(R"(ok:[{)")) << listed;
  EXPECT_NE(listed.find(R"("name":"Desk")"), std::string::npos) << listed;
  host->set_enumeration_error("device gone");
  EXPECT_EQ(outcome("list_audio_input_devices", "{}"), "枚举设备失败: device gone");
}

}  // namespace
}  // namespace voxella::app::commands
