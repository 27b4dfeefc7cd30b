/*
 * Tests how an edit in a text field leads to a delayed snapshot of its text, and how Enter turns
 * recorded insertions plus that text into a learning request. Commands pass through the runtime
 * bench to the handlers, whose tasks read a scripted desktop; learning posts to a fake backend,
 * and the request bodies are compared. Two kinds of time are involved: advance() moves the 200 ms
 * and 180 ms delays, while real sleeps and polling let background tasks catch up.
 */
#include "app/runtime/text/auto_dict_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/loop/runtime_handlers.h"
#include "core/backend/backend_access.h"
#include "core/backend/backend_fixtures.h"
#include "support/fake_backend.h"
#include "support/runtime_bench.h"

// The scripted reads name only the fields that matter; the rest are value-initialised on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using test_support::FakeBackend;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::RuntimeBench;

constexpr auto kLineWait = 20s;
// Real time given to background tasks before checks that have no log line to wait for.
constexpr auto kQuietWait = 50ms;
const FocusSnapshot kChat{"chat.exe", "C:\\Apps\\chat.exe", "Team"};
const FocusSnapshot kOther{"notes.exe", "C:\\Apps\\notes.exe", "Draft"};
const FocusSnapshot kVault{"keepass.exe", "C:\\Apps\\KeePass.exe", "Database"};

// The desktop as the snapshot tasks see it: the window in front, and the field's reads in order
// (a read past the script gives nothing). A read may bring another window to the front.
class FakeDesktop {
 public:
  // A null text is a failed read, while an empty string is an empty field. then_in_front takes
  // effect once the text is taken, which reproduces a focus change between a read and the check
  // after it.
  struct Read {
    std::optional<std::string> text;
    std::optional<FocusSnapshot> then_in_front;
  };

  void bring_to_front(FocusSnapshot window) {
    std::lock_guard lock(mutex_);
    in_front_ = std::move(window);
  }
  void script(std::vector<Read> reads) {
    std::lock_guard lock(mutex_);
    reads_.assign(reads.begin(), reads.end());
  }
  std::size_t read_count() const {
    std::lock_guard lock(mutex_);
    return read_count_;
  }

  // The callbacks hold a pointer to this desktop, so it must outlive the tasks that use them.
  AutoDictFieldReads reads() {
    return AutoDictFieldReads{[this] {
                                std::lock_guard lock(mutex_);
                                return in_front_;
                              },
                              [this]() -> boost::asio::awaitable<std::optional<std::string>> { co_return next(); }};
  }

 private:
  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    // Counted before the script is consulted, so a read past its end still shows in read_count().
    ++read_count_;
    if (reads_.empty()) return std::nullopt;
    Read read = std::move(reads_.front());
    reads_.pop_front();
    if (read.then_in_front) in_front_ = *read.then_in_front;
    return read.text;
  }

  mutable std::mutex mutex_;
  FocusSnapshot in_front_ = kChat;
  std::deque<Read> reads_;
  std::size_t read_count_ = 0;
};

bool wait_for_fragment(const base::CapturedLines& lines, std::string_view fragment) {
  // Measured on the steady clock, because the clock that the tests advance stands still during
  // this loop.
  const auto until = std::chrono::steady_clock::now() + kLineWait;
  while (!lines.contains_fragment(fragment)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The command loop with its own auto-dictionary handlers, the fake desktop, and learning that
// reaches a fake backend which always declines to learn.
struct LearningBench {
  LearningBench() {
    bench.state().handlers.auto_dict_edit_mutation = &handle_auto_dict_edit;
    bench.state().handlers.auto_dict_send_intent = &handle_auto_dict_send_intent;
    bench.state().handlers.store_context_snapshot = &handle_auto_dict_cache_snapshot;
    bench.state().auto_dict_reads = desktop.reads();
    bench.state().api_base_url = [url = backend.base_url()] { return url; };
    bench.state().auto_dict_learner.backend = core::CorrectionBackend{nullptr, &access, &users};
    backend.route("POST", "/auto-dictionary/analyze",
                  [](const FakeRequest&) { return FakeResponse::json(R"({"learn":false,"confidence":0.1})"); });
    bench.start();
  }

  core::InsertionTracker& tracker() { return bench.state().insertion_tracker; }
  void record(std::string trace, const FocusSnapshot& window = kChat) {
    tracker().record_inserted_text_for_learning(std::move(trace), window, "扣子的文档", "前文", std::nullopt);
  }
  // The analysed bodies, in arrival order.
  std::vector<std::string> analysed() const {
    std::vector<std::string> bodies;
    for (const auto& r : backend.requests()) bodies.push_back(r.body);
    return bodies;
  }

  // Declaration order matters: members are destroyed in reverse, so bench goes first, while the
  // desktop, token store, access and backend that its state refers to still exist.
  FakeBackend backend;
  core::BackendAccess access{core::testing::env_of({}), "intl", core::built_in_region_bases()};
  core::ProxyUserTokenStore users;
  FakeDesktop desktop;
  RuntimeBench bench;
};

// Bodies are compared as whole strings, so field order and spacing count. The text in current is
// inserted unescaped, so a caller must pass JSON escapes itself: a line break is written "\\n" in
// C++.
std::string analysed_body(std::string_view trace, std::string_view current) {
  return fmt::format(
      R"({{"trace_id":"{}","app_name":"chat.exe","window_title":"Team","original_inserted_text":"扣子的文档",)"
      R"("current_input_text":"{}","cursor_before":"前文","trigger_reason":"keyboard_send_intent"}})",
      trace, current);
}

TEST(AutoDictSnapshot, ABurstOfEditsLeavesOneSnapshot200MsAfterTheLastEdit) {
  LearningBench b;
  b.desktop.script({{"Coze的文档  \n"}});
  // Ten edits with nine gaps of 50 ms put the last one at 450 ms. Each edit restarts the 200 ms
  // wait, so the read is due at 650 ms and the 199 ms step below stops at 649 ms.
  for (int i = 0; i < 10; ++i) {
    b.bench.handle(user::AutoDictEditMutation{EditKeyKind::Typing, kChat});
    if (i < 9) b.bench.advance(50ms);
  }
  const base::Clock::time_point last_edit = base::Clock::now();
  b.bench.advance(199ms);
  EXPECT_EQ(b.desktop.read_count(), 0U) << "read before the edits paused for 200 ms";
  const std::uint64_t handled = b.bench.state().commands_handled.load();
  b.bench.advance(1ms);
  // A background task does the read and then sends a command: the sleep lets it get that far, and
  // wait_until_idle() lets the loop handle the command.
  std::this_thread::sleep_for(kQuietWait);
  b.bench.wait_until_idle();
  EXPECT_EQ(b.desktop.read_count(), 1U);
  EXPECT_EQ(b.bench.state().commands_handled.load(), handled + 1) << "exactly one AutoDictCacheSnapshot";
  const auto snapshot = b.tracker().fresh_context_snapshot(kChat);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->text, "Coze的文档  \n") << "kept untrimmed";
  EXPECT_EQ(snapshot->captured_at, last_edit + 200ms);
  b.bench.advance(1s);
  EXPECT_EQ(b.desktop.read_count(), 1U) << "the aborted snapshots never read";
}

TEST(AutoDictSnapshot, NoSnapshotWhenTheWindowLeavesOrTheFieldIsBlank) {
  struct Case {
    const char* name;
    std::vector<FakeDesktop::Read> reads;
    bool other_in_front_before = false;
    std::size_t expected_reads;
  };
  const Case cases[] = {
      {"another window in front within 200 ms", {{"Coze"}}, true, 0},
      {"a field of white space", {{" \u3000\n"}}, false, 1},
      {"the window changed between the read and the send", {{"Coze", kOther}}, false, 1},
      {"the read failed", {{std::nullopt}}, false, 1},
  };
  for (const Case& c : cases) {
    LearningBench b;
    b.desktop.script(c.reads);
    b.bench.handle(user::AutoDictEditMutation{EditKeyKind::Delete, kChat});
    if (c.other_in_front_before) b.desktop.bring_to_front(kOther);
    b.bench.advance(200ms);
    std::this_thread::sleep_for(kQuietWait);
    b.bench.wait_until_idle();
    EXPECT_EQ(b.desktop.read_count(), c.expected_reads) << c.name;
    EXPECT_FALSE(b.tracker().fresh_context_snapshot(kChat)) << c.name;
  }
}

TEST(AutoDictSnapshot, AClosedChannelDropsTheSnapshotSilently) {
  base::FrozenClock clock;
  base::Runtime runtime{1, 1};
  FakeDesktop desktop;
  desktop.script({{"Coze的文档"}});
  auto [tx, rx] = make_runtime_channel();
  { auto gone = std::move(rx); }
  base::CapturedLines lines;
  auto task = runtime.spawn(capture_auto_dict_snapshot_later(desktop.reads(), kChat, tx));
  // The task may start its wait after an advance: keep moving the clock until it ends.
  const auto until = std::chrono::steady_clock::now() + kLineWait;
  while (!task.is_finished() && std::chrono::steady_clock::now() < until) {
    clock.advance(200ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(task.is_finished());
  EXPECT_TRUE(task.join().ok());
  // One read shows that the task got past its wait and its focus check, so the empty log does not
  // come from a task that stopped early.
  EXPECT_EQ(desktop.read_count(), 1U);
  EXPECT_TRUE(lines.lines().empty());
}

TEST(AutoDictSendIntent, WhichTextWasSentAndWhetherEnterSentIt) {
  struct Case {
    const char* name;
    std::vector<FakeDesktop::Read> reads;  // the live read, then the one 180 ms later
    std::optional<std::string> snapshot;   // stored within the last 3 s
    std::string line;
    std::optional<std::string> learned_from;  // the text learning was given
  };
  const std::string learning_line =
      "[auto_dict_track] reason=send_intent_snapshot stage=send_intent app=chat.exe text_source={} pre_focus_ok=true "
      "candidate_count=1";
  // Non-empty live text wins; an empty or failed live read falls back to the snapshot, and with
  // neither the intent ends after one read. The second read tells whether Enter submitted:
  // "Coze的文档" followed by "" counts as sent, while the same text plus "\n" means that only a line
  // was broken.
  const Case cases[] = {
      {"chat field still showing the text, cleared after Enter", {{"Coze的文档"}, {""}}, std::nullopt,
       fmt::format(fmt::runtime(learning_line), "live"), "Coze的文档"},
      {"live read already empty, snapshot present", {{""}, {""}}, "Coze的文档\n",
       fmt::format(fmt::runtime(learning_line), "cache"), "Coze的文档\\n"},
      {"neither", {{""}}, std::nullopt,
       "[auto_dict_skip] reason=no_snapshot_after_send_intent stage=send_intent app=chat.exe pre_focus_ok=true "
       "live_used=false",
       std::nullopt},
      {"a multi-line editor only adding a line break", {{"Coze的文档"}, {"Coze的文档\n"}}, std::nullopt,
       "[auto_dict_skip] reason=enter_did_not_submit stage=send_intent app=chat.exe text_source=live candidate_count=1",
       std::nullopt},
      {"live read failed, snapshot present", {{std::nullopt}, {"别的"}}, "Coze的文档",
       fmt::format(fmt::runtime(learning_line), "cache"), "Coze的文档"},
  };
  for (const Case& c : cases) {
    LearningBench b;
    b.record("t1");
    // An insertion becomes a candidate only after an edit in its window. The edit also schedules a
    // snapshot, which the Enter below aborts before it can use up a scripted read.
    b.bench.handle(user::AutoDictEditMutation{EditKeyKind::Paste, kChat});
    // Delivered as a command and not through the desktop, so the scripted reads are left for the
    // send intent.
    if (c.snapshot) b.bench.handle(internal::AutoDictCacheSnapshot{kChat, *c.snapshot});
    b.desktop.script(c.reads);
    base::CapturedLines lines;
    b.bench.handle(user::AutoDictSendIntent{true, kChat});
    // Checked before the clock moves: the insertions are taken while the command is handled, not
    // after the 180 ms wait.
    EXPECT_EQ(b.tracker().insertion_count(kChat), 0U) << c.name << ": the insertions were taken";
    b.bench.advance(180ms);
    ASSERT_TRUE(wait_for_fragment(lines, c.line)) << c.name;
    if (c.learned_from) {
      ASSERT_TRUE(wait_for_fragment(lines, "reason=all_candidates_exhausted")) << c.name;
      EXPECT_EQ(b.analysed(), (std::vector<std::string>{analysed_body("t1", *c.learned_from)})) << c.name;
    } else {
      std::this_thread::sleep_for(kQuietWait);
      EXPECT_TRUE(b.analysed().empty()) << c.name << ": learning ran";
    }
  }
}

TEST(AutoDictSendIntent, ASensitiveWindowGetsNoLineNoLearningAndNoTrackerCall) {
  LearningBench b;
  base::CapturedLines lines;
  b.bench.handle(user::AutoDictSendIntent{false, kVault});
  b.bench.advance(1s);
  std::vector<std::string> own;
  for (const auto& line : lines.lines()) {
    // The loop logs the received command whatever its window, so that line is left out of the
    // comparison.
    if (!line.starts_with("[runtime] received command:")) own.push_back(line);
  }
  EXPECT_TRUE(own.empty()) << ::testing::PrintToString(own);
  EXPECT_TRUE(b.analysed().empty());
}

TEST(AutoDictSendIntent, ASecondEnterDoesNotSeeTheInsertionsTheFirstTook) {
  LearningBench b;
  b.record("t1");
  b.record("t2", kOther);
  // Only the chat window is edited, which makes t1 a candidate and leaves t2 out.
  b.bench.handle(user::AutoDictEditMutation{EditKeyKind::Delete, kChat});
  b.desktop.script({{"Coze的文档"}, {""}});
  base::CapturedLines lines;
  b.bench.handle(user::AutoDictSendIntent{false, kChat});
  // The first intent is still waiting for its 180 ms but has already taken t1, so this one stops
  // at once and leaves both scripted reads to the first.
  b.bench.handle(user::AutoDictSendIntent{false, kChat});
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=no_edited_candidates stage=send_intent app=chat.exe"));
  b.bench.advance(180ms);
  ASSERT_TRUE(wait_for_fragment(lines, "reason=all_candidates_exhausted"));
  EXPECT_EQ(b.analysed(), (std::vector<std::string>{analysed_body("t1", "Coze的文档")}));

  // Without an edit in its window, the other insertion is never a candidate.
  b.bench.handle(user::AutoDictSendIntent{false, kOther});
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=no_edited_candidates stage=send_intent app=notes.exe"));
  // A skipped intent does not take the unedited insertion, which stays in the tracker.
  EXPECT_EQ(b.tracker().insertion_count(kOther), 1U);
}

TEST(AutoDictSendIntent, AnEnterAbortsThePendingSnapshot) {
  LearningBench b;
  b.bench.handle(user::AutoDictEditMutation{EditKeyKind::Typing, kChat});
  // No insertion was recorded, so the Enter has no reason to read the field itself; a count above
  // zero would come from the snapshot due at 200 ms.
  b.bench.handle(user::AutoDictSendIntent{false, kChat});
  b.bench.advance(200ms);
  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(b.desktop.read_count(), 0U);
}

TEST(TargetStillSafe, TheSameWindowInFrontThatIsNotSensitive) {
  FocusSnapshot in_front = kChat;
  // Captures by reference, so each assignment below changes the window that the next call sees in
  // front.
  const FocusCapture capture = [&] { return in_front; };
  EXPECT_TRUE(target_still_safe(capture, kChat));
  in_front = kOther;
  EXPECT_FALSE(target_still_safe(capture, kChat));
  in_front = kVault;
  EXPECT_FALSE(target_still_safe(capture, kVault)) << "matching but sensitive";
}

}  // namespace
}  // namespace voxella::app::runtime
