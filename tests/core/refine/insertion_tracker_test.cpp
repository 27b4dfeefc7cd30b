/*
 * Exercises a store that remembers text inserted into each window, so that later edits can be tied
 * back to it. The path under test is record, then mark as edited, then take: a take hands back
 * only marked entries, newest first, and a window with nothing left is forgotten. Context
 * snapshots are kept beside the insertions and survive a read. The fixture freezes time and the
 * tests move it by hand, so the 300 s and 3 s limits can be hit exactly.
 */
#include "core/refine/insertion_tracker.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using model::FocusSnapshot;

// The arguments are not in field order: FocusSnapshot is filled as app, executable, title, while
// callers here give the executable first and may leave out the app.
FocusSnapshot window(std::string exe, std::string title, std::string app = "code.exe") {
  return FocusSnapshot{std::move(app), std::move(exe), std::move(title)};
}

const FocusSnapshot kEditor = window("C:\\Apps\\Code.exe", "notes.md - Code");

std::string repeated(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

class Tracker : public ::testing::Test {
 protected:
  void record(const FocusSnapshot& focus, std::string text, std::string trace = "t") {
    tracker_.record_inserted_text_for_learning(std::move(trace), focus, std::move(text), std::nullopt, std::nullopt);
  }
  // Consumes what it reports: entries returned here are gone from the tracker, so the order of
  // these calls within a test matters.
  std::vector<std::string> taken_traces(const FocusSnapshot& focus) {
    std::vector<std::string> out;
    for (const auto& entry : tracker_.take_window_insertions(focus)) out.push_back(entry.trace_id);
    return out;
  }

  // Declared before tracker_, so time is already frozen when the tracker is built and stays frozen
  // until the tracker is destroyed.
  base::FrozenClock clock_;
  InsertionTracker tracker_;
};

TEST_F(Tracker, RecordsWithinTheLimitsAndSaysWhyItSkips) {
  base::CapturedLines lines;
  // The limit counts code points, not bytes: 1000 of these characters take 3000 bytes and are
  // still accepted, while one more is skipped.
  record(kEditor, repeated("字", 1000), "a");
  record(kEditor, repeated("字", 1001), "b");
  record(kEditor, " \n\r\t ", "c");
  record(kEditor, "", "d");
  record(window("C:\\x\\KeePass.exe", "Vault", "KeePass.exe"), "secret", "e");
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{
                "[auto_dict_track] reason=recorded stage=record trace=a app=code.exe inserted_cp=1000 field_records=1",
                "[auto_dict_track] reason=inserted_too_long_skip stage=record trace=b app=code.exe inserted_cp=1001",
                "[auto_dict_track] reason=empty_inserted_skip stage=record trace=c app=code.exe",
                "[auto_dict_track] reason=empty_inserted_skip stage=record trace=d app=code.exe",
                "[auto_dict_track] reason=sensitive_window_skip stage=record trace=e app=KeePass.exe",
            }));
  EXPECT_EQ(tracker_.insertion_count(kEditor), 1U);
  EXPECT_EQ(tracker_.window_count(), 1U) << "the sensitive window is not tracked";
}

TEST_F(Tracker, KeepsTheFiveNewestPerWindow) {
  base::CapturedLines lines;
  // The sixth record pushes out the first, so field_records stays at 5.
  for (int i = 1; i <= 6; ++i) record(kEditor, "text", std::to_string(i));
  EXPECT_TRUE(lines.contains("[auto_dict_track] reason=recorded stage=record trace=6 app=code.exe inserted_cp=4 "
                             "field_records=5"));
  // A take returns marked entries only, so all of them are marked first to reveal what the tracker
  // still holds.
  tracker_.mark_insertions_edited(kEditor);
  EXPECT_EQ(taken_traces(kEditor), (std::vector<std::string>{"6", "5", "4", "3", "2"}));
}

// The executable is compared by full path, trimmed and without regard to case, beyond ASCII too.
// The title keeps its case but loses the editor's suffix and a leading "* ", so "notes.md - Code"
// and "notes.md - Visual Studio Code" meet. The app name plays no part.
TEST(WindowKeys, ShareAKeyByExecutableAndNormalisedTitle) {
  struct Case {
    FocusSnapshot a;
    FocusSnapshot b;
    bool same;
  };
  const std::vector<Case> cases = {
      {window("C:\\Apps\\Code.exe", "notes.md - Code"), window("c:\\apps\\code.exe", "notes.md - Visual Studio Code"),
       true},
      {window("C:\\Apps\\Code.exe", "notes.md"), window("  C:\\APPS\\CODE.EXE ", "* notes.md"), true},
      {window("C:\\Ä\\ÉDIT.exe", "x"), window("C:\\ä\\édit.exe", "x"), true},
      {window("C:\\Apps\\Code.exe", "notes.md", "a.exe"), window("C:\\Apps\\Code.exe", "notes.md", "b.exe"), true},
      {window("C:\\Apps\\Code.exe", "notes.md"), window("C:\\Other\\Code.exe", "notes.md"), false},
      {window("C:\\Apps\\Code.exe", "Notes.md"), window("C:\\Apps\\Code.exe", "notes.md"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_key(c.a) == window_key(c.b), c.same) << c.a.app_executable << " | " << c.a.window_title;
  }
}

TEST_F(Tracker, EditsMarkForThreeHundredSecondsInclusive) {
  base::CapturedLines quiet;
  record(kEditor, "old", "old");
  clock_.advance(1ms);
  record(kEditor, "young", "young");
  clock_.advance(300s);  // "old" is 300.001 s old, "young" exactly 300 s
  // Marks through a different snapshot that yields the same key as kEditor.
  tracker_.mark_insertions_edited(window("c:\\apps\\code.exe", "notes.md - Other"));
  EXPECT_EQ(taken_traces(kEditor), (std::vector<std::string>{"young"}));
  EXPECT_EQ(tracker_.insertion_count(kEditor), 1U) << "the unmarked one stays";
  tracker_.mark_insertions_edited(kEditor);
  EXPECT_TRUE(taken_traces(kEditor).empty()) << "too old to be marked or taken";
}

TEST_F(Tracker, ASendTakesTheEditedNewestFirstAndForgetsAnEmptiedWindow) {
  base::CapturedLines quiet;
  record(kEditor, "one", "1");
  record(kEditor, "two", "2");
  tracker_.mark_insertions_edited(kEditor);
  // Recorded after the mark, so it stays unmarked: a mark reaches only the entries present at that
  // moment.
  record(kEditor, "three", "3");
  EXPECT_EQ(taken_traces(kEditor), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(tracker_.window_count(), 1U);
  tracker_.mark_insertions_edited(kEditor);
  EXPECT_EQ(taken_traces(kEditor), (std::vector<std::string>{"3"}));
  EXPECT_EQ(tracker_.window_count(), 0U);
  EXPECT_TRUE(taken_traces(kEditor).empty());

  // Edited entries taken past their 300 s are left alone.
  record(kEditor, "late", "late");
  tracker_.mark_insertions_edited(kEditor);
  // The mark was made in time, but the take checks the age again. The expired entry is not
  // returned and still keeps its window counted.
  clock_.advance(300s + 1ns);
  EXPECT_TRUE(taken_traces(kEditor).empty());
  EXPECT_EQ(tracker_.window_count(), 1U);
}

TEST_F(Tracker, SnapshotsAreFreshForThreeSecondsAndStayAfterARead) {
  EXPECT_FALSE(tracker_.fresh_context_snapshot(kEditor));
  tracker_.store_context_snapshot(kEditor, "field text");
  clock_.advance(3s);
  // The bare title finds the snapshot stored under "notes.md - Code", and an age of exactly 3 s
  // still counts as fresh.
  auto fresh = tracker_.fresh_context_snapshot(window("C:\\APPS\\code.exe", "notes.md"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->text, "field text");
  EXPECT_TRUE(tracker_.fresh_context_snapshot(kEditor)) << "a read leaves it stored";
  clock_.advance(1ms);
  EXPECT_FALSE(tracker_.fresh_context_snapshot(kEditor));
  tracker_.store_context_snapshot(kEditor, "newer");
  EXPECT_EQ(tracker_.fresh_context_snapshot(kEditor)->text, "newer");
}

TEST(TrackerClock, AgesAreZeroWhenTheClockGoesBack) {
  base::Clock::time_point now{std::chrono::hours{10}};
  // The tracker reads now by reference on every call, so changing the variable below moves its
  // time, backwards as well.
  InsertionTracker tracker([&] { return now; });
  base::CapturedLines quiet;
  tracker.record_inserted_text_for_learning("t", kEditor, "text", std::nullopt, std::nullopt);
  tracker.store_context_snapshot(kEditor, "field");
  // Entries made at hour 10 are now read at hour 9. Their age would be minus one hour; it is taken
  // as zero, so they can still be marked, read and taken.
  now -= std::chrono::hours{1};
  tracker.mark_insertions_edited(kEditor);
  EXPECT_TRUE(tracker.fresh_context_snapshot(kEditor));
  EXPECT_EQ(tracker.take_window_insertions(kEditor).size(), 1U);
}

}  // namespace
}  // namespace voxella::core
