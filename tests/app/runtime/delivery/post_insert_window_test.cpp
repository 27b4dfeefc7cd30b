/*
 * Checks the short period after an insertion during which the inserted text can still be sent or
 * undone. The tests open the window with a trace, a text and a target, move a frozen clock, and
 * then ask for the snapshot, the character count, the focus match and whether sending is offered.
 * Opening and finishing also log lines, which are compared word for word.
 */
#include "app/runtime/delivery/post_insert_window.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FakePreferences : public PreferencesSource {
 public:
  Preferences preferences_snapshot() const override { return prefs; }
  // Public so that a test can change a setting while the window holding this source is open.
  Preferences prefs;
};

// Stands in for the delivery layer's check: same executable and title.
bool same_window(const FocusSnapshot& current, const FocusSnapshot& target) {
  return current.app_executable == target.app_executable && current.window_title == target.window_title;
}

const FocusSnapshot kTarget{"chat.exe", "C:\\chat.exe", "Alice"};
// Differs from kTarget in the title alone, so a match must look beyond the executable.
const FocusSnapshot kOther{"chat.exe", "C:\\chat.exe", "Bob"};

struct PostInsertFixture : ::testing::Test {
  // Declared before the window, so time is already frozen when the window is built.
  base::FrozenClock clock;
  std::shared_ptr<FakePreferences> prefs = std::make_shared<FakePreferences>();
  PostInsertActionWindow window{prefs, same_window};
};

TEST_F(PostInsertFixture, LiveForFewerThanFiveWholeSeconds) {
  // The emoji is one scalar but two UTF-16 units and four UTF-8 bytes, so a count of 3 proves that
  // scalars are counted.
  window.open_post_insert_window("trace-1", "你好😀", kTarget);
  // 4999 ms is four whole seconds and still live; one more millisecond makes five and ends it.
  clock.advance(milliseconds{4999});
  ASSERT_TRUE(window.take_post_insert_snapshot());
  EXPECT_EQ(window.post_insert_char_count(), 3U);
  EXPECT_TRUE(window.post_insert_focus_matches(kTarget));
  EXPECT_TRUE(window.send_action_available(kTarget));

  clock.advance(milliseconds{1});
  EXPECT_FALSE(window.take_post_insert_snapshot());
  EXPECT_FALSE(window.post_insert_char_count());
  EXPECT_FALSE(window.post_insert_focus_matches(kTarget));
  EXPECT_FALSE(window.send_action_available(kTarget));
}

TEST_F(PostInsertFixture, SecondOpeningReplacesAndRestartsTheCount) {
  window.open_post_insert_window("trace-1", "first", kTarget);
  clock.advance(seconds{3});
  window.open_post_insert_window("trace-2", "second", kOther);
  // Seven seconds after the first opening but only four after the second, so a count that had not
  // restarted would have expired.
  clock.advance(seconds{4});
  auto snap = window.take_post_insert_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->trace_id, "trace-2");
  EXPECT_EQ(snap->text, "second");
  EXPECT_TRUE(window.post_insert_focus_matches(kOther));
  EXPECT_FALSE(window.post_insert_focus_matches(kTarget));
  // Reading leaves the snapshot in place.
  EXPECT_TRUE(window.take_post_insert_snapshot());
}

TEST_F(PostInsertFixture, OpeningLineCountsScalarsAndShowsTrace) {
  struct Case {
    std::string trace;
    std::string text;
    std::string line;
  };
  // An empty text still opens the window with a count of 0, and an empty trace leaves the brackets
  // bare.
  const Case cases[] = {
      {"trace-1", "", "[post_insert] 动作窗口已开启: 0 字符, 5 秒内可发送/撤销 (trace=trace-1)"},
      {"trace-2", "中文😀", "[post_insert] 动作窗口已开启: 3 字符, 5 秒内可发送/撤销 (trace=trace-2)"},
      {"", "answer", "[post_insert] 动作窗口已开启: 6 字符, 5 秒内可发送/撤销 (trace=)"},
  };
  for (const auto& c : cases) {
    base::CapturedLines lines;
    window.open_post_insert_window(c.trace, c.text, kTarget);
    // Comparing the whole list also shows that replacing an open window logs nothing extra.
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(PostInsertFixture, FinishLogsEvenWhenExpiredThenEmpties) {
  window.open_post_insert_window("trace-1", "abc", kTarget);
  // Well past five seconds. The snapshot is hidden by then but still stored, so finishing can
  // report its 3 characters.
  clock.advance(seconds{10});
  {
    base::CapturedLines lines;
    window.finish_post_insert_undo();
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[post_insert] 撤销完成: 3 字符 (trace=trace-1)"});
  }
  base::CapturedLines lines;
  window.finish_post_insert_send();  // empty slot: nothing to report
  EXPECT_TRUE(lines.lines().empty());

  window.open_post_insert_window("trace-2", "de", kTarget);
  window.finish_post_insert_send();
  EXPECT_TRUE(lines.contains("[post_insert] 发送完成: 2 字符 (trace=trace-2)"));
  EXPECT_FALSE(window.take_post_insert_snapshot());
}

TEST_F(PostInsertFixture, SendUnavailableWhenDisabledOrElsewhere) {
  window.open_post_insert_window("trace-1", "abc", kTarget);
  EXPECT_FALSE(window.send_action_available(kOther));
  // The mode is read on each query and not fixed at opening: the same open window turns
  // unavailable and then available again.
  prefs->prefs.send_action_mode = SendActionMode::Disabled;
  EXPECT_FALSE(window.send_action_available(kTarget));
  prefs->prefs.send_action_mode = SendActionMode::CtrlEnter;
  EXPECT_TRUE(window.send_action_available(kTarget));
  window.clear_post_insert_window();
  EXPECT_FALSE(window.send_action_available(kTarget));
}

}  // namespace
}  // namespace voxella::app::runtime
