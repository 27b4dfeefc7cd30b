/*
 * Checks the store for text that could not be delivered yet and waits for its window. Saving puts
 * one pending entry in the manager, with or without a replace guard, and a later lookup asks
 * whether the current window or task may use it. Both entries carry creation times, so the age
 * tests freeze the clock before making them and advance it before the lookup. A refused lookup
 * returns its reason, while a successful one points at the entries and leaves them in place.
 */
#include "app/runtime/delivery/waiting_insert.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Stands in for the delivery layer's normalisation: drops an unsaved-changes marker.
std::string strip_marker(std::string_view title) {
  std::string t(title);
  // Removes one leading asterisk at most, so "*a.txt" and "a.txt" compare as equal.
  if (t.starts_with("*")) t.erase(0, 1);
  return t;
}

const FocusSnapshot kNotepad{"notepad.exe", "C:\\Windows\\notepad.exe", "a.txt - Notepad"};

// The creation time is taken here, so a test that needs an exact age must have its frozen clock in
// place before this call. The text is 5 characters long, the text_len expected in the log lines
// further down.
PendingInsert pending_for(FocusSnapshot target, std::string trace = "trace-1") {
  return PendingInsert{std::move(trace), "等待的文字", std::move(target), base::Clock::now(), PressType::Short};
}

TEST(WaitingInsert, PendingMatchesTargetWindow) {
  struct Case {
    std::string name;
    FocusSnapshot stored;
    FocusSnapshot current;
    base::Clock::duration age;
    bool matches;
  };
  // The age limit includes 300 s. Executable paths are compared without regard to ASCII case only,
  // so É and é differ, and the first field does not count: "n" still matches "notepad.exe". An
  // empty stored title accepts any title, but an empty current title does not match a stored one.
  const Case cases[] = {
      {"same window", kNotepad, kNotepad, seconds{0}, true},
      {"exactly 300 s", kNotepad, kNotepad, seconds{300}, true},
      {"301 s", kNotepad, kNotepad, seconds{301}, false},
      {"exe differs in ASCII case", kNotepad, {"n", "c:\\WINDOWS\\NOTEPAD.EXE", "a.txt - Notepad"}, seconds{1}, true},
      {"exe differs beyond ASCII case", {"n", "C:\\É\\x.exe", ""}, {"n", "C:\\é\\x.exe", ""}, seconds{1}, false},
      {"other exe", kNotepad, {"w", "C:\\word.exe", "a.txt - Notepad"}, seconds{1}, false},
      {"stored without title matches any title",
       {"n", "C:\\x.exe", ""},
       {"n", "C:\\x.exe", "whatever"},
       seconds{1},
       true},
      {"stored without title matches no title", {"n", "C:\\x.exe", ""}, {"n", "C:\\x.exe", ""}, seconds{1}, true},
      {"current without title never matches a title", kNotepad, {"n", kNotepad.app_executable, ""}, seconds{1}, false},
      {"titles equal after normalising",
       kNotepad,
       {"n", kNotepad.app_executable, "*a.txt - Notepad"},
       seconds{1},
       true},
      {"other title", kNotepad, {"n", kNotepad.app_executable, "b.txt - Notepad"}, seconds{1}, false},
  };
  for (const auto& c : cases) {
    base::FrozenClock clock;
    WaitingInsertManager m(strip_marker);
    m.save_pending_insert(pending_for(c.stored));
    clock.advance(c.age);
    EXPECT_EQ(m.pending_insert_matches_target(c.current), c.matches) << c.name;
  }
  WaitingInsertManager empty(strip_marker);
  EXPECT_FALSE(empty.pending_insert_matches_target(kNotepad));
}

TEST(WaitingInsert, FindReplaceTargetChecksInOrder) {
  struct Case {
    std::string name;
    bool with_pending;
    bool with_guard;
    std::string guard_task;
    std::string guard_trace;
    base::Clock::duration pending_age;
    base::Clock::duration guard_age;
    std::optional<ReplaceRefusal> refusal;
  };
  // Each refused row breaks a single condition, so the reason returned can be traced to it. The
  // two age limits are separate and inclusive: 90 s for the guard and 300 s for the pending text.
  const Case cases[] = {
      {"no pending", false, true, "hmd-task-1", "trace-1", {}, {}, ReplaceRefusal::NoPending},
      {"no guard", true, false, "", "", {}, {}, ReplaceRefusal::NoGuard},
      {"other task", true, true, "hmd-task-2", "trace-1", {}, {}, ReplaceRefusal::TaskMismatch},
      {"other trace", true, true, "hmd-task-1", "trace-2", {}, {}, ReplaceRefusal::TraceMismatch},
      {"guard of 91 s", true, true, "hmd-task-1", "trace-1", seconds{10}, seconds{91}, ReplaceRefusal::Expired},
      {"pending of 301 s", true, true, "hmd-task-1", "trace-1", seconds{301}, seconds{1}, ReplaceRefusal::Expired},
      {"guard of 90 s", true, true, "hmd-task-1", "trace-1", seconds{10}, seconds{90}, std::nullopt},
      {"pending of 300 s", true, true, "hmd-task-1", "trace-1", seconds{300}, seconds{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::FrozenClock clock;
    WaitingInsertManager m(strip_marker);
    // Whichever entry is older is made first, then the clock runs to "now".
    const auto oldest = std::max(c.pending_age, c.guard_age);
    // Gives each entry the age asked for once the clock has moved by the larger one. For ages 10
    // and 91, the pending entry is stamped at +81 s and the guard at +0 s; after advancing 91 s
    // they are 10 and 91 s old.
    auto at = [&](base::Clock::duration age) { return base::Clock::now() + (oldest - age); };
    // Set directly and not through a save, because the case needs its own creation time and must
    // be able to leave either entry out.
    if (c.with_pending) m.pending = PendingInsert{"trace-1", "答案", kNotepad, at(c.pending_age), PressType::HelpMeDo};
    if (c.with_guard) {
      ReplaceGuard g = new_replace_guard(c.guard_task, c.guard_trace, kNotepad, "选中");
      g.created_at = at(c.guard_age);
      m.replace_guard = g;
    }
    clock.advance(oldest);
    auto result = m.find_replace_target("hmd-task-1");
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<ReplaceRefusal>(result)) << c.name;
      EXPECT_EQ(std::get<ReplaceRefusal>(result), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<ReplaceTarget>(result)) << c.name;
      // Comparing addresses shows that the result points into the manager's own entries and is no
      // copy. It must not be used after the manager is gone or an entry has been reset.
      EXPECT_EQ(std::get<ReplaceTarget>(result).pending, &*m.pending);
      EXPECT_EQ(std::get<ReplaceTarget>(result).guard, &*m.replace_guard);
      EXPECT_TRUE(m.pending && m.replace_guard) << "found entries stay in the store";
    }
  }
}

TEST(WaitingInsert, PlainSaveDropsGuardOfEarlierGuardedSave) {
  WaitingInsertManager m(strip_marker);
  base::CapturedLines lines;
  m.save_pending_insert_guarded(pending_for(kNotepad, "trace-1"),
                                new_replace_guard("hmd-task-1", "trace-1", kNotepad, "sel"));
  EXPECT_TRUE(std::holds_alternative<ReplaceTarget>(m.find_replace_target("hmd-task-1")));
  // A new plain save must not inherit the earlier guard, or the new text could replace a selection
  // it has nothing to do with.
  m.save_pending_insert(pending_for(kNotepad, "trace-2"));
  auto result = m.find_replace_target("hmd-task-1");
  ASSERT_TRUE(std::holds_alternative<ReplaceRefusal>(result));
  // NoGuard and not TraceMismatch: had the guard for trace-1 merely been left beside the pending
  // trace-2, the lookup would have reported the mismatch.
  EXPECT_EQ(std::get<ReplaceRefusal>(result), ReplaceRefusal::NoGuard);
  EXPECT_EQ(m.pending->trace_id, "trace-2");
  EXPECT_TRUE(lines.contains("[waiting_insert] pending saved with replace guard: trace=trace-1, text_len=5"));
  EXPECT_TRUE(lines.contains("[waiting_insert] pending saved: trace=trace-2, text_len=5"));
}

}  // namespace
}  // namespace voxella::app::runtime
