/*
 * Runs the last stage of a dictation, from the recognised text to the paste or the result card, on
 * a runtime bench. DeliveryTest replaces the paste, the card, the learning hook and the send
 * action with recorders, brings a task to Injecting and runs the delivery coroutine to its end
 * before checking what was recorded. SimDeliveryTest keeps that frame but puts the platform's own
 * delivery on a simulated desktop. The closing test wraps the desktop bench's delivery to see the
 * runtime's state just before the submit keys are sent. Finishing a delivery clears the task, so
 * whatever a test needs from it is copied beforehand.
 */
#include "app/runtime/delivery/final_delivery.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "base/utf8.h"
#include "platform/sim/desktop.h"
#include "support/runtime_bench.h"
#include "app/runtime/delivery/undo_send.h"
#include "app/runtime/desktop_bench.h"
#include "support/temp_sim_desktop.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using testing::kBenchTarget;
using testing::RuntimeBench;

// The desktop as the paste sees it: a fixed window in front and a paste that succeeds or not.
class FakeDelivery : public TextDelivery {
 public:
  FocusSnapshot capture_focus_snapshot() override { return current; }
  std::optional<std::uint64_t> paste_text_via_clipboard(std::string_view trace_id, const std::string& text,
                                                        const FocusSnapshot& target,
                                                        const FocusSnapshot& now) override {
    // Recorded before the accept check, so a refused attempt can be inspected too, including the
    // window that was in front at the time.
    pastes.push_back({std::string(trace_id), text, target, now});
    if (!accept) return std::nullopt;
    // Counts Unicode scalars, not bytes: "发出去" gives 3, though it takes 9 bytes in UTF-8.
    return base::utf8::count_scalars(text);
  }
  struct Paste {
    std::string trace_id;
    std::string text;
    FocusSnapshot target;
    FocusSnapshot current;
  };
  // The same window the tasks are created for, so by default the focus has not moved between the
  // start of a task and its paste.
  FocusSnapshot current = kBenchTarget;
  bool accept = true;
  std::vector<Paste> pastes;
};

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    state().delivery.delivery = delivery;
    state().delivery.show_text_result_card = [this](RuntimeState&, TextResultCard card) {
      cards.push_back(std::move(card));
    };
    state().delivery.record_inserted_text_for_learning = [this](const InsertionForLearning& insertion) {
      learned.push_back(insertion);
      order.push_back("learn");
    };
    // Writes down how many state events existed when the send began. A test that compares this
    // with the final count can tell whether any event came after the send.
    state().handlers.send_action = [this](RuntimeState&) -> asio::awaitable<void> {
      order.push_back("send after " + std::to_string(bench.state_events().size()) + " events");
      co_return;
    };
  }

  RuntimeState& state() { return bench.state(); }

  // Blocks until the coroutine has finished, so the checks that follow see its final state. A
  // failed join is rethrown, which makes the test fail instead of going on with half the work
  // done.
  void run(asio::awaitable<void> path) {
    auto task = bench.runtime->spawn(std::move(path));
    auto joined = task.join();
    if (!joined) throw std::runtime_error(joined.error());
  }

  // Walks the task through Transcribing to Injecting, the state in which delivery takes over. The
  // reference points at the coordinator's task and must not be used once the delivery has run;
  // copy the trace id first.
  ActiveTask& start_task() {
    ActiveTask* task = state().coordinator.create_task(PressType::Short, kBenchTarget);
    EXPECT_TRUE(task);
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Transcribing));
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Injecting));
    return *task;
  }

  // The bench holds background jobs until they are run, so they are run here before the records
  // are read. Records pile up over a test: one with several tasks takes the last record or clears
  // the list in between.
  std::vector<TaskRecord> archived() {
    bench.jobs.run();
    return bench.telemetry->archived;
  }

  RuntimeBench bench;
  std::shared_ptr<FakeDelivery> delivery = std::make_shared<FakeDelivery>();
  std::vector<TextResultCard> cards;
  std::vector<InsertionForLearning> learned;
  std::vector<std::string> order;
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The limit applies to what would be pasted, not to what was recognised. In the third case the
// text has 1200 characters, but its leading "xy" repeats the end of "zzxy" before the cursor;
// removing it leaves 1198, which is within 1199 and is pasted.
TEST_F(DeliveryTest, ThresholdTable) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> cursor_before;
    bool pasted;
  };
  const std::vector<Case> cases = {
      // Letters, which no polish step lengthens; each case its own, since a paste is remembered
      // for the window and de-duplicates the next one.
      {"1199 characters", repeat("a", 1199), std::nullopt, true},
      {"1200 characters", repeat("b", 1200), std::nullopt, false},
      {"1200 before the head de-dup", "xy" + repeat("c", 1198), "zzxy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery->pastes.clear();
    cards.clear();
    ActiveTask& task = start_task();
    const std::string trace = task.trace_id;
    task.cursor_before = c.cursor_before;
    // Ends the task on both paths, which is why the next round can create a new one.
    run(polish_and_inject(state(), c.text));
    EXPECT_EQ(delivery->pastes.size(), c.pasted ? 1u : 0u);
    EXPECT_FALSE(state().coordinator.task());
    if (!c.pasted) {
      ASSERT_EQ(cards.size(), 1u);
      EXPECT_EQ(cards[0].provider, "long_text");
      EXPECT_EQ(cards[0].trace_id, trace);
      EXPECT_FALSE(cards[0].task_id);
      EXPECT_FALSE(cards[0].guard);
      EXPECT_FALSE(cards[0].keep_raw);
      EXPECT_TRUE(bench.lines.contains("[runtime] long text result card: text_chars=1200 threshold=1199"));
      const auto records = archived();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().perf_trace.result, "long_text_to_result_card");
      EXPECT_EQ(records.back().output_chars, 1200u);  // the final text was stored in the task
    }
  }
}

// The two sources have different lengths, so the log tells which was used: 4 is the task's own
// text, the cached one has 6. The overlap "前文" is cut from the 5 characters of the new text and
// leaves 3.
TEST_F(DeliveryTest, TheTasksOwnContextBeatsTheCache) {
  remember_inject_context(state(), kBenchTarget, "缓存里的尾巴");
  ActiveTask& task = start_task();
  task.cursor_before = "任务前文";
  run(polish_and_inject(state(), "前文继续写"));
  EXPECT_TRUE(bench.lines.contains("[runtime] overlap head dedup: before_len=4cp, original_len=5cp, deduped_len=3cp"));
  ASSERT_EQ(delivery->pastes.size(), 1u);
  EXPECT_EQ(delivery->pastes[0].text.find("前文"), std::string::npos);
}

// With no text from the task, the remembered insertion stands in for it: "这里" ends the cached text
// and starts the new one, so 6 characters become 4. It may remove a repetition but must not drive
// the boundary polish, since the field may have changed since then.
TEST_F(DeliveryTest, WithoutATaskTextTheCacheDeduplicatesOnly) {
  remember_inject_context(state(), kBenchTarget, "上次写到这里");
  start_task();
  run(polish_and_inject(state(), "这里开始新的"));
  EXPECT_TRUE(bench.lines.contains("[runtime] overlap head dedup: before_len=6cp, original_len=6cp, deduped_len=4cp"));
  EXPECT_FALSE(bench.lines.contains_fragment("context boundary polish: before_len=6cp"));
}

TEST_F(DeliveryTest, FragmentSkipLine) {
  struct Case {
    std::string name;
    std::string after;
    std::size_t chars;
    bool skip_line;
  };
  // Skipping takes both a non-blank text after the cursor and at least 24 characters. The first
  // case has the length but only spaces after the cursor, the second has the text after it but is
  // one character short.
  const std::vector<Case> cases = {
      {"blank after is no fragment", "   ", 30, false},
      {"23 characters", "后面还有", 23, false},
      {"24 characters", "后面还有", 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::CapturedLines lines;  // this case only
    ActiveTask& task = start_task();
    task.cursor_before = "";  // keeps the previous case's paste, remembered for the window, out
    task.cursor_after = c.after;
    const std::string text = repeat("a", c.chars);  // plain letters: no polish step changes them
    run(polish_and_inject(state(), text));
    EXPECT_EQ(lines.contains_fragment("terminal punctuation skip"), c.skip_line);
    if (c.skip_line) {
      EXPECT_TRUE(lines.contains(
          "[runtime] terminal punctuation skip: reason=insert_fragment input_len=24cp cursor_after_len=4cp"));
    }
    EXPECT_FALSE(lines.contains_fragment("overlap tail dedup"));
    EXPECT_FALSE(lines.contains_fragment("terminal punctuation polish"));
  }
}

// A refused paste is not an error: the text moves to the card, no error notice is sent, and the
// task is archived as waiting for insertion while the runtime returns to idle. The fake refuses
// because accept is false; the other window is set to check that the paste receives the focus as
// it is now, not the task's target.
TEST_F(DeliveryTest, PasteRefusedGoesToTheCardAndWaitsThere) {
  delivery->accept = false;
  delivery->current = FocusSnapshot{"other.exe", "C:\\other.exe", "Other"};
  const ActiveTask& task = start_task();
  const std::string trace = task.trace_id;
  run(polish_and_inject(state(), "你好"));
  EXPECT_TRUE(bench.lines.contains("[runtime] injection focus lost; show result card fallback (text_chars=2)"));
  EXPECT_TRUE(bench.app->of(std::string(kErrorNoticeEvent)).empty());
  EXPECT_EQ(bench.state_events().back(), task_state_changed_payload("idle", trace, std::nullopt, std::nullopt));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].provider, "inject_fallback");
  EXPECT_EQ(cards[0].text, "你好");
  EXPECT_EQ(delivery->pastes.at(0).current.app_name, "other.exe");
  const auto records = archived();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, TaskOutcome::WaitingInsert);
  EXPECT_EQ(records[0].perf_trace.result, "inject_fallback_result_card");
  EXPECT_TRUE(records[0].perf_trace.inject_start_at);
  EXPECT_TRUE(records[0].perf_trace.inject_end_at);
  EXPECT_EQ((**bench.status->read()).current_state, "idle");
  EXPECT_FALSE(state().coordinator.task());
}

TEST_F(DeliveryTest, CompletionWithSendOnCompletion) {
  bench.prefs->prefs.send_on_completion = true;
  const ActiveTask& task = start_task();
  const std::string trace = task.trace_id;
  run(polish_and_inject(state(), "发出去"));
  ASSERT_EQ(delivery->pastes.size(), 1u);
  EXPECT_EQ(state().post_insert_window->post_insert_char_count(), 3u);
  const auto events = bench.state_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), task_state_changed_payload("idle", trace, std::nullopt, std::nullopt));
  // Fixes the order at completion: the insertion is learned first, and the send starts only when
  // the idle event is already out, with no event after it.
  EXPECT_EQ(order, (std::vector<std::string>{"learn", "send after " + std::to_string(events.size()) + " events"}));
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].trace_id, trace);
  EXPECT_EQ(learned[0].text, "发出去");
  EXPECT_EQ(archived().at(0).status, TaskOutcome::Success);
  // The inserted text is remembered for this window, so a following dictation can drop a repeated
  // beginning.
  EXPECT_EQ(lookup_inject_context(state(), kBenchTarget), "发出去");
}

TEST_F(DeliveryTest, CompletionOfALongInsertionAndWithoutATask) {
  // The runtime's own tracker, with its length limit.
  state().delivery.record_inserted_text_for_learning = nullptr;
  core::InsertionTracker& tracker = state().insertion_tracker;
  struct Case {
    std::size_t chars;
    std::size_t tracked;
  };
  for (const Case& c : {Case{1001, 0}, Case{1000, 1}}) {
    SCOPED_TRACE(c.chars);
    bench.telemetry->archived.clear();
    // The tracker keeps its entries across rounds, so only the difference counts.
    const std::size_t before = tracker.insertion_count(kBenchTarget);
    start_task();
    run(complete_inserted_task(state(), repeat("a", c.chars)));
    EXPECT_EQ(archived().at(0).status, TaskOutcome::Success);
    EXPECT_EQ(tracker.insertion_count(kBenchTarget) - before, c.tracked);
    EXPECT_EQ(state().post_insert_window->post_insert_char_count(), c.chars);
  }

  // Removes the count left by the last round; otherwise the check that a completion without a task
  // opens no window would read the old 1000.
  state().post_insert_window->clear_post_insert_window();
  bench.telemetry->archived.clear();
  const std::size_t before = tracker.insertion_count(kBenchTarget);
  run(complete_inserted_task(state(), "迟到的"));
  EXPECT_TRUE(archived().empty());
  EXPECT_EQ(tracker.insertion_count(kBenchTarget), before);
  EXPECT_FALSE(state().post_insert_window->post_insert_char_count());
  EXPECT_TRUE(order.empty());  // send_on_completion is off
}

// The running program's injector on the simulated desktop.
class SimDeliveryTest : public DeliveryTest {
 protected:
  // The base constructor has already installed the fake, and this replaces it. The waits inside
  // the paste advance the bench's clock instead of sleeping. The opened window carries the
  // executable and title of kBenchTarget, so the paste accepts it as the task's target.
  SimDeliveryTest() {
    state().delivery.delivery =
        platform_text_delivery(desktop_.ports(), [this](std::chrono::milliseconds d) { bench.clock.advance(d); });
    hwnd_ = desktop_.open_app(kBenchTarget.app_executable, kBenchTarget.window_title);
  }

  voxella::testing::TempSimDesktop sim_{"voxella-delivery-"};
  platform::sim::SimDesktop& desktop_ = *sim_;
  platform::os::Hwnd hwnd_ = 0;
};

// The paste goes through the clipboard, which the user may have filled with more than text. Both
// formats must come back with the same bytes and in the same order, as the loop compares them
// position by position.
TEST_F(SimDeliveryTest, ThePastedTextReachesTheFieldAndTheClipboardKeepsEveryFormat) {
  constexpr std::uint32_t kCfDib = 8;
  constexpr std::uint32_t kCfUnicodeText = 13;
  const std::vector<std::byte> picture{std::byte{0x28}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{7}};
  std::vector<std::byte> text;  // "Hi" in UTF-16LE with its NUL
  for (unsigned char b : {'H', '\0', 'i', '\0', '\0', '\0'}) text.push_back(std::byte{b});
  desktop_.put_clipboard({platform::sim::ClipItem{kCfDib, picture, false},
                          platform::sim::ClipItem{kCfUnicodeText, text, false}});
  const auto before = desktop_.clipboard_contents();
  start_task();
  run(polish_and_inject(state(), "你好，世界"));
  EXPECT_EQ(desktop_.field_text(hwnd_), "你好，世界");
  EXPECT_TRUE(bench.lines.contains_fragment("[post_insert] 动作窗口已开启: 5 字符"));
  const auto after = desktop_.clipboard_contents();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].format, before[i].format);
    EXPECT_EQ(after[i].bytes, before[i].bytes);
  }
}

TEST_F(SimDeliveryTest, AnotherWindowInFrontRefusesThePaste) {
  // Opened after the target window, so it is in front when the paste checks the focus. The
  // target's field must stay empty and the text must end up on the card.
  desktop_.open_app("C:\\Apps\\chat.exe", "Chat");
  start_task();
  run(polish_and_inject(state(), "你好"));
  EXPECT_EQ(desktop_.field_text(hwnd_), "");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].provider, "inject_fallback");
}

}  // namespace
}  // namespace voxella::app::runtime

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

// The running program's delivery, with a look at the runtime the moment the submit keys go.
class WatchedDelivery : public TextDelivery {
 public:
  WatchedDelivery(std::shared_ptr<TextDelivery> inner, std::function<void()> on_submit)
      : inner_(std::move(inner)), on_submit_(std::move(on_submit)) {}
  FocusSnapshot capture_focus_snapshot() override { return inner_->capture_focus_snapshot(); }
  std::optional<std::uint64_t> paste_text_via_clipboard(std::string_view trace_id, const std::string& text,
                                                        const FocusSnapshot& target,
                                                        const FocusSnapshot& now) override {
    return inner_->paste_text_via_clipboard(trace_id, text, target, now);
  }
  // The callback runs before the keys go out, so it sees the text still in the field and
  // everything the runtime has done up to then.
  bool send_submit_keys(model::SendActionMode mode) override {
    on_submit_();
    return inner_->send_submit_keys(mode);
  }

 private:
  std::shared_ptr<TextDelivery> inner_;
  std::function<void()> on_submit_;
};

TEST(CompletionOnTheDesktop, SendOnCompletionSubmitsOnceInTheSameWindowAfterTheIdleEventAndTheTracking) {
  testing::DesktopBench d;
  d.bench.prefs->prefs.send_on_completion = true;
  d.state().handlers.send_action = send_action;  // the bench's stand-in only records the call
  struct AtSubmit {
    std::vector<std::string> events;
    std::size_t tracked = 0;
    bool task = false;
    std::string field;
  };
  std::vector<AtSubmit> at;
  // The existing delivery is passed in before the member is overwritten, so the wrapper keeps
  // forwarding to it.
  d.state().delivery.delivery = std::make_shared<WatchedDelivery>(d.state().delivery.delivery, [&] {
    at.push_back({d.bench.state_events(), d.state().insertion_tracker.insertion_count(d.target),
                  d.state().coordinator.task() != nullptr, d.desktop.field_text(d.target_hwnd)});
  });
  ActiveTask* task = d.state().coordinator.create_task(PressType::Short, d.target);
  ASSERT_TRUE(task);
  const std::string trace = task->trace_id;
  ASSERT_TRUE(d.state().coordinator.transition_to(TaskState::Transcribing));
  ASSERT_TRUE(d.state().coordinator.transition_to(TaskState::Injecting));
  const base::CapturedLines lines;
  d.run(polish_and_inject(d.state(), "发出去"));

  // One entry means the keys went out once, to the window the text was pasted into.
  EXPECT_EQ(d.desktop.submissions(d.target_hwnd), std::vector<std::string>{"发出去"});
  EXPECT_TRUE(lines.contains_fragment("[post_insert] 动作窗口已开启: 3 字符"));
  EXPECT_TRUE(lines.contains("[send_action] sent 3 chars (trace=" + trace + ")"));
  ASSERT_EQ(at.size(), 1u);
  ASSERT_FALSE(at[0].events.empty());
  EXPECT_EQ(at[0].events.back(), task_state_changed_payload("idle", trace, std::nullopt, std::nullopt));
  EXPECT_EQ(at[0].events, d.bench.state_events());  // nothing after the send
  // By the time of the send the task must already be cleared and the insertion counted, so the
  // send works from the post-insert state and not from a running task.
  EXPECT_FALSE(at[0].task);
  EXPECT_EQ(at[0].tracked, 1u);
  EXPECT_EQ(at[0].field, "发出去");
}

}  // namespace
}  // namespace voxella::app::runtime
