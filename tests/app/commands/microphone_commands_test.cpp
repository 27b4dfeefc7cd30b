/*
 * Exercises the sound commands against a simulated process launcher and a fake audio host, then
 * the rule that ties a microphone probe to the window that started it. The probe test starts
 * probes under window labels, hides windows or closes page connections, and looks at the probe's
 * shared state and the captured log lines. Probes run on threads, so the fixture waits for these
 * before it goes.
 */
#include "app/commands/microphone_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/commands/command_fixture.h"
#include "base/log.h"
#include "desktop/audio/mic_probe.h"
#include "platform/sim/fake_audio_host.h"
#include "platform/sim/sim_processes.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

class DeviceCommandsTest : public testing::CommandFixture {
 protected:
  DeviceCommandsTest() : processes_(u"C:\\Program Files\\VOXELLA\\voxella.exe", 4242) {
    // services_ only gets the address, so the launcher has to stay a member that lives through
    // every command of the test.
    services_->processes = &processes_;
  }
  platform::sim::SimProcesses processes_;
};

TEST_F(DeviceCommandsTest, TheSoundSettingsAreOpenedByExplorerWithOneArgument) {
  // Registering the name is what lets the start succeed; the next test leaves it out and gets the
  // system's error text.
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
  // Without a device the info command still answers ok, with available false and zeros, and the
  // list is empty; a failed enumeration, set further down, gives an error.
  EXPECT_EQ(outcome("get_audio_device_info", "{}"),
            R"(ok:{"available":false,"channels":0,"name":"未检测到麦克风","sample_rate":0})");
  EXPECT_EQ(outcome("list_audio_input_devices", "{}"), "ok:[]");

  platform::sim::FakeDeviceSetup desk;
  desk.name = "Desk";
  host->add_device(desk);
  // The fake host's ids are the name with fake: in front, so Desk becomes fake:Desk.
  host->set_default_device("fake:Desk");
  const std::string listed = outcome("list_audio_input_devices", "{}");
  EXPECT_TRUE(listed.starts_with(R"(ok:[{)")) << listed;
  EXPECT_NE(listed.find(R"("name":"Desk")"), std::string::npos) << listed;
  host->set_enumeration_error("device gone");
  EXPECT_EQ(outcome("list_audio_input_devices", "{}"), "枚举设备失败: device gone");
}

// A probe belongs to the window that started it: that window hiding or its page going ends it,
// any other window's doing so does not.
class ProbeOwnerTest : public testing::CommandFixture {
 protected:
  ProbeOwnerTest() : host_(std::make_shared<platform::sim::FakeAudioHost>()) {
    platform::sim::FakeDeviceSetup mic;
    mic.name = "Desk";
    host_->add_device(std::move(mic));
    services_->mic_probe = std::make_shared<desktop::MicProbe>(host_, nullptr);
    stop_probes_with_their_pages(app_, services_);
    for (const auto* label : {"main", "tray-popup"}) {
      framework::WindowOptions o;
      o.label = label;
      windows_.push_back(app_.create_window(o).value());
    }
  }
  ~ProbeOwnerTest() override {
    // Runs before the members are destroyed: polls every 5 ms, for at most 20 s, until no probe
    // thread is left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (services_->mic_probe->live_threads() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  // A stop handle is present just while a probe is on; its thread may still be winding down after
  // this turns false.
  bool running() { return services_->mic_probe->state().lock_ignoring_poison()->probe_stop != nullptr; }
  framework::Window& window(std::string_view label) { return *app_.get_window(label); }

  std::shared_ptr<platform::sim::FakeAudioHost> host_;
  std::vector<std::shared_ptr<framework::Window>> windows_;
};

TEST_F(ProbeOwnerTest, TheProbeEndsWithThePageThatStartedIt) {
  base::CapturedLines lines;
  ASSERT_EQ(outcome("start_microphone_level_probe", "{}", "main"), "ok:1");
  ASSERT_TRUE(window("tray-popup").hide().ok());
  app_.page_bridge_closed("tray-popup", 1);
  EXPECT_TRUE(running());
  app_.page_bridge_closed("main", 1);  // the page reloaded or crashed
  EXPECT_FALSE(running());
  EXPECT_TRUE(lines.contains("[microphone] probe of main stopped: its page disconnected"));

  // A reload's page that started a probe before the old page's close was seen keeps it.
  ASSERT_EQ(outcome("start_microphone_level_probe", "{}", "main", 3), "ok:2");
  // The number is that of the page connection: the probe started under 3 outlives the close of 2
  // and ends with the close of 3.
  app_.page_bridge_closed("main", 2);
  EXPECT_TRUE(running());
  app_.page_bridge_closed("main", 3);
  EXPECT_FALSE(running());

  // A later start by another window takes the probe over.
  ASSERT_EQ(outcome("start_microphone_level_probe", "{}", "main"), "ok:3");
  ASSERT_EQ(outcome("start_microphone_level_probe", R"({"deviceId":"fake:Desk"})", "tray-popup"), "ok:4");
  ASSERT_TRUE(window("main").hide().ok());
  EXPECT_TRUE(running());
  // It was hidden near the start of the test, so it must be shown again for the hide to be a
  // change.
  ASSERT_TRUE(window("tray-popup").show().ok());
  ASSERT_TRUE(window("tray-popup").hide().ok());
  EXPECT_FALSE(running());
  EXPECT_TRUE(lines.contains("[microphone] probe of tray-popup stopped: its window hid"));

  // Stopped by its page first: nothing is left to end.
  ASSERT_TRUE(window("main").show().ok());
  ASSERT_EQ(outcome("start_microphone_level_probe", "{}", "main"), "ok:5");
  ASSERT_EQ(outcome("stop_microphone_level_probe", "{}", "main"), "ok:null");
  auto probe_lines = [&] {
    auto all = lines.lines();
    return std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("[microphone]"); });
  };
  // The start and the stop may have logged already, so the count is taken here and compared after
  // the hide.
  const auto before = probe_lines();
  ASSERT_TRUE(window("main").hide().ok());
  EXPECT_EQ(probe_lines(), before);
}

}  // namespace
}  // namespace voxella::app::commands
