// The foreground snapshot and the window restore on the simulated desktop.

#include "desktop/delivery/focus.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using platform::testing::TempDir;

// Captures the foreground window as a snapshot of program name, path and title, and brings a
// window matching such a snapshot back to the front, both on a simulated desktop. Capturing reads
// the title from the window and the path from its process, so a failure on the process side leaves
// the title intact. Restoring picks among the visible windows of the same program, first by title
// and then by stacking order. The derived fixture builds that order by adding windows from the
// bottom up and leaves another program in front.
constexpr std::string_view kEditor = "C:\\Tools\\Editor.exe";

class FocusFixture : public ::testing::Test {
 protected:
  // The ports are taken from the desktop, so ports_ must stay declared after desktop_.
  FocusFixture() : root_("focus"), desktop_(platform::sim::DesktopOptions{root_.path()}), ports_(desktop_.ports()) {}

  // A window added later lies above the earlier ones, so the order of calls sets the stacking
  // order. Callers that need the new window in the foreground pass the returned handle to focus.
  platform::os::Hwnd add(platform::os::ProcessId process, const std::string& title, bool visible = true, bool refuses = false) {
    platform::sim::WindowSetup setup;
    setup.process = process;
    setup.title = title;
    setup.visible = visible;
    setup.refuses_foreground = refuses;
    return desktop_.add_window(setup);
  }
  platform::os::Hwnd foreground() { return ports_.windows.get_foreground_window(); }

  base::FrozenClock clock_;
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  platform::os::OsPorts ports_;
};

TEST_F(FocusFixture, SnapshotOfAReadableWindow) {
  desktop_.open_app(std::string(kEditor), "报告.docx - Editor");
  const auto snapshot = capture_focus_snapshot(ports_.windows);
  // The first field is the last component of the path, and the title is kept whole, including the
  // non-ASCII characters.
  EXPECT_EQ(snapshot, (model::FocusSnapshot{"Editor.exe", std::string(kEditor), "报告.docx - Editor"}));
}

TEST_F(FocusFixture, UnreadableProcessKeepsUnknownBesideTheRealTitle) {
  // The false makes opening this process fail with access denied, error 5, as it can for a program
  // running with higher rights.
  const platform::os::ProcessId elevated = desktop_.add_process(platform::sim::ProcessSetup{"C:\\Admin\\tool.exe", false});
  desktop_.focus(add(elevated, "Admin tool"));
  base::CapturedLines lines;
  const auto snapshot = capture_focus_snapshot(ports_.windows);
  // The title needs no process handle, so it survives while both the name and the path become
  // "unknown".
  EXPECT_EQ(snapshot, (model::FocusSnapshot{"unknown", "unknown", "Admin tool"}));
  EXPECT_TRUE(
      lines.contains(fmt::format("[focus] OpenProcess 失败 (pid={}): Access is denied. (os error 5)", elevated)))
      << ::testing::PrintToString(lines.lines());
}

// A path buffer of 260 units has to hold the terminating NUL too, so 259 is the longest path that
// can be read.
TEST_F(FocusFixture, ImagePathMustFitTwoHundredSixtyUnits) {
  const std::string prefix = "C:\\";
  // The prefix takes 3 characters and the suffix 4, leaving 252 letters for a total of 259. All
  // are ASCII, so bytes and UTF-16 units are equal in number.
  const std::string fits = prefix + std::string(259 - prefix.size() - 4, 'a') + ".exe";  // 259 units
  const std::string too_long = prefix + std::string(260 - prefix.size() - 4, 'a') + ".exe";
  ASSERT_EQ(fits.size(), 259u);
  ASSERT_EQ(too_long.size(), 260u);

  desktop_.open_app(fits, "Fits");
  EXPECT_EQ(capture_focus_snapshot(ports_.windows).app_executable, fits);

  desktop_.open_app(too_long, "Too long");
  base::CapturedLines lines;
  // A path one unit too long is dropped entirely instead of being cut, since a cut path would name
  // a different program.
  EXPECT_EQ(capture_focus_snapshot(ports_.windows), (model::FocusSnapshot{"unknown", "unknown", "Too long"}));
  EXPECT_TRUE(
      lines.contains("[focus] QueryFullProcessImageNameW 失败: The data area passed to a system call is too small. "
                     "(os error 122)"))
      << ::testing::PrintToString(lines.lines());
}

TEST_F(FocusFixture, NoForegroundWindowGivesTheDefaults) {
  desktop_.open_app(std::string(kEditor), "Doc");
  // A window is open but none is in the foreground, a state Windows passes through while
  // activation changes.
  desktop_.set_no_foreground(true);
  base::CapturedLines lines;
  EXPECT_EQ(capture_focus_snapshot(ports_.windows), unknown_app_context());
  EXPECT_EQ(unknown_app_context(), (model::FocusSnapshot{"unknown", "unknown", ""}));
  EXPECT_TRUE(lines.contains("[focus] GetForegroundWindow 返回 null"));
}

TEST_F(FocusFixture, TitleIsCutToTheBufferAndDecodedWithReplacement) {
  const platform::os::Hwnd hwnd = desktop_.open_app(std::string(kEditor), std::string(600, 't'));
  // 600 characters come back as 511: a 512-unit buffer less its NUL. Unlike the path, a long title
  // is cut and still used.
  EXPECT_EQ(capture_focus_snapshot(ports_.windows).window_title, std::string(511, 't'));

  // 0xD800 is a high surrogate with no partner, so it has no UTF-8 form. It must become U+FFFD,
  // the bytes EF BF BD, without losing the letters around it.
  desktop_.set_title_units(hwnd, std::u16string(u"a") + char16_t{0xD800} + u"b");
  // The literal is split because "b" is a hex digit: written together, \xBDb would be read as a
  // single escape.
  EXPECT_EQ(capture_focus_snapshot(ports_.windows).window_title,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(FocusFixture, ImagePathOfAProcessAndItsHandleIsClosed) {
  const platform::os::ProcessId process = desktop_.add_process(std::string(kEditor));
  EXPECT_EQ(query_process_image_path(ports_.windows, process), std::string(kEditor));
  // The sim hands out handles in order: the next one opened shows whether the last was closed.
  auto probe = ports_.windows.open_process(platform::os::kProcessQueryLimitedInformation, process);
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(ports_.windows.close_handle(*probe).ok());
  // Handles rise in steps of 4, so this is the one the path query used. Closing it must fail
  // because the query has closed it already.
  EXPECT_FALSE(ports_.windows.close_handle(*probe - 4).ok()) << "the query left its handle open";
}

// Three windows of one program: untitled on top, another document, the wanted one lowest.
class RestoreFixture : public FocusFixture {
 protected:
  // From bottom to top the windows end up as matching, other, untitled, browser. The wanted window
  // is the lowest, so picking it proves that the title outranks the stacking order.
  RestoreFixture() {
    editor_ = desktop_.add_process(std::string(kEditor));
    matching_ = add(editor_, "* Plan.txt - Editor");
    other_ = add(editor_, "Other.txt - Editor");
    untitled_ = add(editor_, "");
    const platform::os::ProcessId browser = desktop_.add_process("C:\\Web\\browser.exe");
    desktop_.focus(add(browser, "Plan.txt - Editor"));  // same title, other program
  }
  // The path differs from the real one in letter case and the title lacks the window's leading "*
  // ", so a match needs a case-blind path and a normalised title.
  model::FocusSnapshot target_{"Editor.exe", "c:\\tools\\editor.EXE", "Plan.txt - Editor"};
  platform::os::ProcessId editor_ = 0;
  platform::os::Hwnd matching_ = 0;
  platform::os::Hwnd other_ = 0;
  platform::os::Hwnd untitled_ = 0;
};

TEST_F(RestoreFixture, MatchingTitleComesToTheFrontFirst) {
  base::CapturedLines lines;
  ASSERT_TRUE(restore_foreground(ports_.windows, target_));
  EXPECT_EQ(foreground(), matching_);
  // The logged name comes from the target's path, hence "editor.EXE" and not the "Editor.exe" of
  // its first field.
  EXPECT_TRUE(lines.contains("[focus] restore_foreground: 已恢复焦点到 editor.EXE"));
}

// With no title match left, the untitled window is chosen because it lies above the other
// document.
TEST_F(RestoreFixture, WithoutTheMatchingWindowTheTopmostOtherWindowOfTheProgramIsUsed) {
  desktop_.close_window(matching_);
  ASSERT_TRUE(restore_foreground(ports_.windows, target_));
  EXPECT_EQ(foreground(), untitled_);
}

// An empty target title must not be compared with anything, so the matching window at the bottom
// gets no preference.
TEST_F(RestoreFixture, UntitledTargetTakesTheTopmostWindowOfTheProgram) {
  target_.window_title.clear();
  ASSERT_TRUE(restore_foreground(ports_.windows, target_));
  EXPECT_EQ(foreground(), untitled_);
}

TEST_F(RestoreFixture, RefusingWindowIsLoggedAndTheNextIsTried) {
  // Were this window still open, it would be a second title match, and the fallback to the
  // untitled window would not be reached.
  desktop_.close_window(matching_);
  // Visible and with the right title, so it is tried first, but it refuses the foreground. The
  // search must carry on instead of giving up.
  const platform::os::Hwnd refusing = add(editor_, "Plan.txt - Editor", true, true);
  base::CapturedLines lines;
  ASSERT_TRUE(restore_foreground(ports_.windows, target_));
  EXPECT_EQ(foreground(), untitled_);
  EXPECT_NE(foreground(), refusing);
  EXPECT_TRUE(lines.contains("[focus] restore_foreground: SetForegroundWindow 失败，尝试下一个候选"));
}

TEST_F(RestoreFixture, HiddenWindowsAreNeverChosen) {
  // Hides both the title match and the topmost candidate, leaving only the middle window. Once
  // that is hidden too, the restore has to report failure.
  desktop_.set_visible(matching_, false);
  desktop_.set_visible(untitled_, false);
  ASSERT_TRUE(restore_foreground(ports_.windows, target_));
  EXPECT_EQ(foreground(), other_);
  desktop_.set_visible(other_, false);
  base::CapturedLines lines;
  EXPECT_FALSE(restore_foreground(ports_.windows, target_));
  EXPECT_TRUE(lines.contains("[focus] restore_foreground: 未找到可激活的匹配窗口: editor.EXE"));
}

TEST_F(RestoreFixture, NoWindowOfTheProgramOrNoExecutableGivesFalse) {
  base::CapturedLines lines;
  // The title fits two open windows, but the path fits none, so a title alone must not bring a
  // window forward.
  EXPECT_FALSE(restore_foreground(ports_.windows, {"x.exe", "C:\\Gone\\x.exe", "Plan.txt - Editor"}));
  EXPECT_TRUE(lines.contains("[focus] restore_foreground: 未找到可激活的匹配窗口: x.exe"));
  // With no path there is nothing to match a program by, so the call stops early with a log line
  // of its own.
  EXPECT_FALSE(restore_foreground(ports_.windows, {"", "", "Plan"}));
  EXPECT_TRUE(lines.contains("[focus] restore_foreground: target exe 为空，跳过"));
}

}  // namespace
}  // namespace voxella::desktop
