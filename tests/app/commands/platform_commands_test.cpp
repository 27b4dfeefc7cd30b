/*
 * Checks which screen area floating cards are given and what the permission commands answer. The
 * work area comes from a source function held in services_ when that yields one, and otherwise
 * from the monitor under the calling window, so the tests swap the source and place windows on a
 * made-up monitor. The permission tests compare fixed answers and argument errors.
 */
#include "app/commands/platform_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/commands/command_fixture.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

// A monitor left of the primary one, so its coordinates are negative; its task bar takes 40 px.
framework::Monitor left_monitor() {
  framework::Monitor m;
  m.name = "left";
  m.position = {-2400, 0};
  m.size = {2400, 1350};
  m.work_position = {-2400, 0};
  m.work_size = {2400, 1310};
  m.scale_factor = 1.25;
  return m;
}

class WorkAreaTest : public testing::CommandFixture {
 protected:
  void create_card(std::string label, framework::LogicalPosition at) {
    framework::WindowOptions o;
    o.label = std::move(label);
    o.inner_size = {200, 100};
    o.position = at;
    // An ASSERT in a helper returns from the helper alone; the test itself goes on after a failed
    // creation.
    ASSERT_TRUE(app_.create_window(o));
  }
  std::optional<MonitorWorkArea> foreground;
};

TEST_F(WorkAreaTest, TheForegroundWorkAreaComesFirstThenTheCallersWholeMonitor) {
  // Reads the member on every call, so the test changes the answer by assigning foreground.
  services_->foreground_work_area = [this] { return foreground; };
  app_.set_monitors({left_monitor()});
  // At scale 1.25 the logical x of -1800 is -2250 in pixels, inside the monitor's -2400 to 0.
  create_card("capsule", {-1800, 400});

  foreground = MonitorWorkArea{0, 0, 1920, 1008, 1.5};
  EXPECT_EQ(outcome("get_floating_work_area", "{}", "capsule"),
            R"(ok:{"x":0.0,"y":0.0,"width":1920.0,"height":1008.0,"scale":1.5,"physical":true})");

  // No foreground window (or a degenerate monitor): the calling window's monitor, task bar included.
  foreground.reset();
  EXPECT_EQ(outcome("get_floating_work_area", "{}", "capsule"),
            R"(ok:{"x":-2400.0,"y":0.0,"width":2400.0,"height":1350.0,"scale":1.25,"physical":true})");

  // Without a source at all the fallback answers the same.
  services_->foreground_work_area = nullptr;
  // An unset source has to be noticed before it is called; it takes the same path as one that
  // yields nothing.
  EXPECT_EQ(outcome("get_floating_work_area", "{}", "capsule"),
            R"(ok:{"x":-2400.0,"y":0.0,"width":2400.0,"height":1350.0,"scale":1.25,"physical":true})");
}

TEST_F(WorkAreaTest, AFallbackWithoutAMonitorOrWindowAnswersItsText) {
  // Yielding nothing sends both calls to the fallback, which has a text for each of the two ways
  // it fails here.
  services_->foreground_work_area = [] { return std::nullopt; };
  app_.set_monitors({left_monitor()});
  create_card("agent-card", {5000, 5000});  // on no monitor
  EXPECT_EQ(outcome("get_floating_work_area", "{}", "agent-card"), "no current monitor");
  EXPECT_EQ(outcome("get_floating_work_area", "{}", "result-card"), "window not found");
}

class PermissionCommandsTest : public testing::CommandFixture {};

TEST_F(PermissionCommandsTest, EveryWindowGetsTheFixedAnswers) {
  for (const auto* label : {"main", "capsule", "agent-card", "tray-popup"}) {
    EXPECT_EQ(outcome("check_macos_permissions", "{}", label),
              R"(ok:{"accessibility":true,"input_monitoring":"granted","microphone":"granted",)"
              R"("input_monitoring_needs_restart":false})")
        << label;
    EXPECT_EQ(outcome("activate_self_for_card", "{}", label), "ok:true") << label;
    EXPECT_EQ(outcome("yield_activation_after_card_hide", "{}", label), "ok:null") << label;
  }
}

TEST_F(PermissionCommandsTest, KindsAreComparedExactlyAndOpenPaneIsRequired) {
  struct Case {
    const char* args;
    const char* expected;
  };
  // Known kinds answer false here with openPane true or false. Unknown kinds are echoed as they
  // came, and the one with a trailing space shows that nothing is trimmed. The last row has a
  // valid kind and still fails, since a required argument is missing.
  const Case cases[] = {
      {R"({"kind":"microphone","openPane":true})", "ok:false"},
      {R"({"kind":"microphone","openPane":false})", "ok:false"},
      {R"({"kind":"input_monitoring","openPane":true})", "ok:false"},
      {R"({"kind":"accessibility","openPane":false})", "ok:false"},
      {R"({"kind":"camera","openPane":true})", "未知权限种类: camera"},
      {R"({"kind":"Microphone","openPane":true})", "未知权限种类: Microphone"},
      {R"({"kind":"microphone ","openPane":true})", "未知权限种类: microphone "},
      {R"({"kind":"","openPane":true})", "未知权限种类: "},
      {R"({"kind":"microphone"})",
       "invalid args `openPane` for command `request_macos_permission`: command request_macos_permission missing "
       "required key openPane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome("request_macos_permission", c.args), c.expected) << c.args;
  }
}

}  // namespace
}  // namespace voxella::app::commands
