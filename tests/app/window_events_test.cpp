#include "app/window_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/managed_states.h"
#include "base/log.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
using framework::DragDrop;
using framework::WindowEvent;
using framework::WindowFault;

constexpr const char* kLabels[] = {"main", "capsule", "result-card", "agent-card", "tray-popup"};

struct Shell {
  framework::App app;
  std::shared_ptr<commands::ApprovedAttachments> approved = std::make_shared<commands::ApprovedAttachments>();
  std::vector<std::string> visibility;  // payloads of agent_card_visibility
  std::vector<std::string> seen;         // what a later handler found approved on each drop

  Shell() {
    app.manage(approved);
    app.on_window_event([this](framework::Window& w, const WindowEvent& e) { on_window_event(app, w, e); });
    // A later handler, standing for the page: it must find the drop approved already.
    app.on_window_event([this](framework::Window& w, const WindowEvent& e) {
      if (std::holds_alternative<DragDrop>(e.kind)) {
        std::lock_guard lock(approved->mutex);
        seen.push_back(w.label() + ":" + std::to_string(approved->paths.size()));
      }
    });
    app.listen(std::string(runtime::kAgentCardVisibilityEvent), [this](const framework::EventMessage& m) {
      visibility.push_back(base::json::write(m.payload));
    });
    for (const char* label : kLabels) {
      framework::WindowOptions o;
      o.label = label;
      if (!app.create_window(o)) throw std::runtime_error("window not created");
    }
    app.run_pending();
  }
  std::shared_ptr<framework::Window> window(const char* label) { return app.get_window(label); }
};

fs::path temp_file(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / "voxella_window_events";
  fs::create_directories(dir);
  const fs::path file = dir / name;
  std::ofstream(file) << "x";
  return fs::canonical(file);
}

// Closing the main window hides it to the tray, closing the agent card hides it and says so;
// the other windows' close requests are left alone.
TEST(WindowEvents, CloseRequestsFollowTheCloseTable) {
  struct Case {
    const char* label;
    bool prevented;
  };
  const Case cases[] = {
      {"main", true}, {"agent-card", true}, {"capsule", false}, {"result-card", false}, {"tray-popup", false},
  };
  for (const auto& c : cases) {
    Shell shell;
    auto w = shell.window(c.label);
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(w->close());
    shell.app.run_pending();
    EXPECT_EQ(!w->is_destroyed(), c.prevented) << c.label;
    if (c.prevented) {
      EXPECT_FALSE(w->is_visible()) << c.label;
    }
    const bool agent = std::string_view(c.label) == "agent-card";
    EXPECT_EQ(shell.visibility, agent ? std::vector<std::string>{R"({"visible":false})"} : std::vector<std::string>{})
        << c.label;
  }
}

TEST(WindowEvents, AFailedHideIsWrittenAndTheCloseStaysPrevented) {
  Shell shell;
  for (const char* label : {"main", "agent-card"}) {
    ASSERT_TRUE(shell.window(label)->show());
    shell.window(label)->set_fault(WindowFault::Hide, std::string("hide refused"));
  }
  base::CapturedLines lines;
  ASSERT_TRUE(shell.window("main")->close());
  ASSERT_TRUE(shell.window("agent-card")->close());
  shell.app.run_pending();
  EXPECT_TRUE(lines.contains("[window] 主窗口隐藏到托盘失败: hide refused"));
  EXPECT_TRUE(lines.contains("[window] agent 卡隐藏失败: hide refused"));
  EXPECT_FALSE(shell.window("main")->is_destroyed());
  EXPECT_FALSE(shell.window("agent-card")->is_destroyed());
  // The agent card's page hears it is hidden even though the hide failed.
  EXPECT_EQ(shell.visibility, std::vector<std::string>{R"({"visible":false})"});
}

// Dropped paths are approved on every window before any later handler sees the drop; the
// enter, over and leave phases approve nothing.
TEST(WindowEvents, DropsAreApprovedOnEveryWindowBeforeOtherHandlers) {
  Shell shell;
  const fs::path enter = temp_file("enter.txt");
  for (auto phase : {DragDrop::Phase::Enter, DragDrop::Phase::Over, DragDrop::Phase::Leave}) {
    ASSERT_TRUE(shell.window("main")->drop_files(DragDrop{phase, {enter.string()}, {}}));
  }
  ASSERT_TRUE(shell.window("main")->drop_files(DragDrop{DragDrop::Phase::Drop, {}, {}}));
  shell.app.run_pending();
  EXPECT_TRUE(shell.approved->paths.empty());

  std::size_t expected = 0;
  std::vector<std::string> seen_on_drop;
  for (const char* label : kLabels) {
    const fs::path a = temp_file(std::string(label) + "-a.md");
    const fs::path b = temp_file(std::string(label) + "-b.md");
    ASSERT_TRUE(shell.window(label)->drop_files(DragDrop{DragDrop::Phase::Drop, {a.string(), b.string()}, {}}));
    shell.app.run_pending();
    expected += 2;
    EXPECT_TRUE(shell.approved->paths.contains(a)) << label;
    EXPECT_TRUE(shell.approved->paths.contains(b)) << label;
    seen_on_drop.push_back(std::string(label) + ":" + std::to_string(expected));
  }
  // Drop phases seen by the later handler: four on main before the real drops, then one each.
  std::vector<std::string> drops(shell.seen.begin() + 4, shell.seen.end());
  EXPECT_EQ(drops, seen_on_drop);
}

TEST(WindowEvents, WithoutTheApprovalServiceADropChangesNothing) {
  framework::App app;
  app.on_window_event([&app](framework::Window& w, const WindowEvent& e) { on_window_event(app, w, e); });
  framework::WindowOptions o;
  o.label = "main";
  auto w = app.create_window(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->drop_files(DragDrop{DragDrop::Phase::Drop, {"/tmp/x"}, {}}));
  app.run_pending();
  EXPECT_FALSE((*w)->is_destroyed());
}

}  // namespace
}  // namespace voxella::app
