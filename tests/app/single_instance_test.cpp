/*
 * Checks how the program handles a second launch of itself: which arguments count as an auth
 * callback link, and what the running instance then does. The link test is a plain table. The
 * handler tests build a framework App, pass it the second launch's arguments and look at three
 * results: events delivered to windows, calls of the restore function and captured log lines. One
 * of them injects a counting restore, the others pass restore_main_window, so that its effect and
 * its error text are covered too.
 */
#include "app/single_instance.h"
#include "app/tray.h"

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "base/log.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

constexpr std::string_view kPrefix = "voxella://auth-callback";

TEST(AuthCallbackUrl, AcceptsThePrefixAloneOrFollowedByASlashOrAQueryWithoutFragment) {
  struct Case {
    std::string argument;
    bool accepted;
  };
  // The prefix is 23 bytes, so the two long cases below carry 8169 and 8170 more and total 8192
  // and 8193: the limit is inclusive. Both start their tail with "?", so length alone separates
  // them.
  const std::string p(kPrefix);
  const Case cases[] = {
      {p, true},
      {p + "/", true},
      {p + "?", true},
      {p + "?a=1", true},
      {p + "/?a=1", true},
      {p + "/?", true},
      {p + "x", false},
      {p + "/x", false},
      {p + "/callback?a", false},
      {p + "?a#f", false},
      {p + "#", false},
      {p + "/#", false},
      {"VOXELLA://auth-callback", false},
      {"voxella://auth-callbacK", false},
      {"voxella://auth-callbac", false},  // 22 bytes
      {"", false},
      {"--autostart", false},
      {"xvoxella://auth-callback", false},
      {p + "?code=%23", true},  // no decoding: "%23" is no fragment
      {p + std::string(8192 - kPrefix.size(), '/').replace(0, 1, "?"), true},
      {p + std::string(8193 - kPrefix.size(), '/').replace(0, 1, "?"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_auth_callback_url(c.argument), c.accepted)
        << c.argument.substr(0, 60) << " (" << c.argument.size() << " bytes)";
  }
}

struct RecordingSink : framework::EventSink {
  std::vector<framework::EventMessage> seen;
  void deliver(const framework::EventMessage& e) override { seen.push_back(e); }
};

// The callback over an application with the main window and a card window.
TEST(HandleSecondInstance, ForwardsLinksToMainInOrderSwallowsALoginDuplicateAndOtherwiseRestores) {
  const std::string link1 = std::string(kPrefix) + "?code=one";
  const std::string link2 = std::string(kPrefix) + "/?code=two";
  const std::string restoring = "[single-instance] 第二实例尝试启动已拦截，唤起本实例主窗";
  const std::string swallowed = "[single-instance] Windows 登录启动重复投递已拦截，保持后台驻留";
  const std::string received = "[deep-link] 收到 OAuth 回跳（payload 不记录）";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> events;  // payloads to main, in order
    int restores;
    std::vector<std::string> lines;
  };
  const std::string exe = "C:\\VOXELLA\\voxella.exe";
  const Case cases[] = {
      {"two links", {exe, link1, link2}, {link1, link2}, 1, {received, received, restoring}},
      {"login duplicate", {exe, "--autostart"}, {}, 0, {swallowed}},
      {"login flag with a link", {exe, "--autostart", link1}, {link1}, 1, {received, restoring}},
      {"flag in other case", {exe, "--Autostart"}, {}, 1, {restoring}},
      {"flag with a value", {exe, "--autostart=1"}, {}, 1, {restoring}},
      {"a refused link", {exe, std::string(kPrefix) + "?a#f"}, {}, 1, {restoring}},
      {"no arguments", {}, {}, 1, {restoring}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framework::App app;
    for (const char* label : {"main", "result-card"}) {
      framework::WindowOptions o;
      o.label = label;
      ASSERT_TRUE(app.create_window(o));
    }
    auto sink = std::make_shared<RecordingSink>();
    app.add_event_sink(sink);
    int restores = 0;
    base::CapturedLines lines;
    // Takes the place of restore_main_window and succeeds each time, so no failure line can
    // disturb the exact comparison of the log lines below.
    handle_second_instance(app, c.args, "C:\\Users", [&restores](framework::App&) {
      ++restores;
      return base::Result<void>(base::Ok());
    });
    std::vector<std::string> events;
    for (const auto& e : sink->seen) {
      // The sink is not limited to one event name, so anything but a deep link is skipped before
      // the comparison.
      if (e.name != kAuthDeepLinkEvent) continue;
      EXPECT_EQ(e.target, std::optional<std::string>("main")) << "links go to the main window only";
      events.push_back(e.payload.as_string());
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(restores, c.restores);
    EXPECT_EQ(lines.lines(), c.lines);
    // The two accepted links carry a code query, so "code=" in a line would mean that a link was
    // written out.
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("code="), std::string::npos) << "a link was logged";
  }
}

TEST(HandleSecondInstance, AFailedRestoreIsOneLine) {
  // Without a window labelled main, restore_main_window returns an error, and the handler writes
  // its text after a fixed prefix.
  framework::App app;  // no main window
  base::CapturedLines lines;
  handle_second_instance(app, {"voxella.exe"}, "", restore_main_window);
  EXPECT_TRUE(lines.contains("[single-instance] 恢复主窗口失败: main window not found"));
}

TEST(HandleSecondInstance, TheRestoreShowsUnminimisesAndFocusesMain) {
  framework::App app;
  framework::WindowOptions o;
  o.label = "main";
  // The window starts hidden and is minimised below, so a restore that did only one of the two
  // steps would fail a check.
  o.visible = false;
  auto main = app.create_window(o);
  ASSERT_TRUE(main);
  ASSERT_TRUE((*main)->minimize());
  handle_second_instance(app, {"voxella.exe"}, "", restore_main_window);
  EXPECT_TRUE((*main)->is_visible());
  EXPECT_FALSE((*main)->is_minimized());
  EXPECT_TRUE((*main)->is_focused());
}

}  // namespace
}  // namespace voxella::app
