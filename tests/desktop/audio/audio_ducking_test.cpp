// Audio ducking on the simulated desktop, frozen clock: which sessions are muted and restored,
// the restore's bounded wait, every failure's line, and the start-up recovery of a ledger a
// crashed worker left behind.

#include "desktop/audio/audio_ducking.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

using desktop::AudioDuckingServices;
using Call = sim::AudioSessionCall;

// Expected when a restore or a drop got the worker's acknowledgement in time. Tests compare it as
// a whole line, so it must match the logged text exactly; its absence is how the timeout test
// shows that no acknowledgement was reported.
constexpr std::string_view kSyncRestored = "[audio_ducking] 同步恢复完成";
// The text expected inside a failure line after a fault was injected with os::kEFail.
constexpr std::string_view kEFailText = "Unspecified error (0x80004005)";

// The member order matters. root_, desktop_, ports_ and ledger_ are each initialised from members
// declared before them, while the clock and log capture come first and so are destroyed last.
// Handles live in the test bodies, so they are let go while the simulated desktop still exists.
class AudioDucking : public ::testing::Test {
 protected:
  AudioDucking()
      : root_("audio-ducking"),
        desktop_(sim::DesktopOptions{root_.path()}),
        ports_(desktop_.ports()),
        ledger_(root_.path() / "data" / desktop::kDuckingLedgerFileName) {}

  AudioDuckingServices services() { return {ports_.com, ports_.audio_sessions, ports_.processes, ledger_, {}}; }

  // The defaults describe a session the mute pass takes, active and not yet muted. The returned id
  // is what the desktop's mute, state and fault calls are given later.
  int session(os::ProcessId process, bool muted = false, os::AudioSessionState state = os::AudioSessionState::Active) {
    return desktop_.add_audio_session({process, state, muted});
  }

  // Polls, because the worker logs from its own thread. A plain contains() is enough only once a
  // restore has returned with its acknowledgement.
  bool logged(std::string_view line) {
    return wait_until([&] { return lines_.contains(line); });
  }
  // The lines logged after `mark` lines had been.
  std::vector<std::string> since(std::size_t mark) {
    // One copy supplies both iterators, so lines logged meanwhile cannot invalidate the range. The
    // mark is clamped to the size: with 5 lines, mark 3 gives the last two and mark 9 gives none.
    auto all = lines_.lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  static bool has(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Counts over the whole test, not from a mark, so expectations after a second worker are
  // cumulative.
  std::size_t count_of(std::string_view line) {
    auto all = lines_.lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  std::string enable_done(std::size_t n) {
    return fmt::format("[audio_ducking] enable 完成：静音了 {} 个外部 session", n);
  }
  // The count includes sessions whose unmute call failed: with two ducked sessions and one stuck,
  // the line still says 2.
  std::string restore_done(std::size_t n) {
    return fmt::format("[audio_ducking] restore 完成：恢复了 {} 个 session", n);
  }

  // Starts a worker and waits for the end of its mute pass.
  std::unique_ptr<desktop::AudioDuckingHandle> start_and_wait_for_pass(std::size_t muted) {
    // Taken before the start, so an identical enable line from an earlier worker in the same test
    // cannot end the wait too soon.
    const std::size_t mark = lines_.lines().size();
    auto handle = desktop::start_audio_ducking(services());
    // EXPECT rather than ASSERT, since the fatal macros can only be used in functions that return
    // void.
    EXPECT_TRUE(handle);
    EXPECT_TRUE(wait_until([&] { return has(since(mark), enable_done(muted)); }));
    return handle;
  }

  // The restore's 500 ms limit is measured on this clock, so it runs out only when a test advances
  // the time, however slow the machine is.
  base::FrozenClock clock_;
  base::CapturedLines lines_;
  TempDir root_;
  sim::SimDesktop desktop_;
  os::OsPorts ports_;
  std::filesystem::path ledger_;
};

TEST_F(AudioDucking, MutesOnlyOtherActiveUnmutedSessionsAndRestoresExactlyThose) {
  const os::ProcessId own = desktop_.self_process();
  const int mine = session(own);
  // Process id 0 stands for the system sounds session, which must be left alone.
  const int system_sounds = session(0);
  const int paused = session(2001, false, os::AudioSessionState::Inactive);
  const int user_muted = session(2002, true);
  const int player = session(2003);
  const int radio = session(2004);

  // Two of the six sessions qualify: 2003 and 2004. The others are our own, process 0, inactive or
  // already muted.
  auto handle = start_and_wait_for_pass(2);
  EXPECT_TRUE(desktop_.audio_session_muted(player));
  EXPECT_TRUE(desktop_.audio_session_muted(radio));
  EXPECT_FALSE(desktop_.audio_session_muted(mine));
  EXPECT_FALSE(desktop_.audio_session_muted(system_sounds));
  EXPECT_FALSE(desktop_.audio_session_muted(paused));
  // The ledger names just the processes the pass muted. Were 2002 listed, a recovery after a crash
  // would undo the user's own mute.
  EXPECT_EQ(desktop::read_ducking_ledger(ledger_), (std::vector<os::ProcessId>{2003, 2004}));

  // Starts playing after the pass: not ours to mute, nor to unmute.
  desktop_.set_audio_session_state(paused, os::AudioSessionState::Active);
  const int late = session(2005);

  // Returns after the worker has acknowledged, so the checks below need no polling.
  desktop::restore_ducked_audio(*handle);
  EXPECT_TRUE(lines_.contains(restore_done(2)));
  EXPECT_TRUE(lines_.contains(kSyncRestored));
  EXPECT_FALSE(desktop_.audio_session_muted(player));
  EXPECT_FALSE(desktop_.audio_session_muted(radio));
  // Restoring works from what the pass muted, not from what is muted now.
  EXPECT_TRUE(desktop_.audio_session_muted(user_muted));
  EXPECT_FALSE(desktop_.audio_session_muted(paused));
  EXPECT_FALSE(desktop_.audio_session_muted(late));
  EXPECT_FALSE(std::filesystem::exists(ledger_));
}

TEST_F(AudioDucking, EveryWayOfLettingGoRestoresOnce) {
  const int player = session(2003);

  // Dropped without a restore: the drop restores and waits for the acknowledgement.
  auto dropped = start_and_wait_for_pass(1);
  ASSERT_TRUE(desktop_.audio_session_muted(player));
  dropped.reset();
  EXPECT_FALSE(desktop_.audio_session_muted(player));
  EXPECT_EQ(count_of(kSyncRestored), 1u);

  // Restored twice, then dropped: only the first says anything.
  auto twice = start_and_wait_for_pass(1);
  desktop::restore_ducked_audio(*twice);
  desktop::restore_ducked_audio(*twice);
  twice.reset();
  // One line per worker: the first drop gave one, and the two restores plus the drop of the second
  // handle add just one more.
  EXPECT_EQ(count_of(kSyncRestored), 2u);
  EXPECT_EQ(count_of(restore_done(1)), 2u);
  EXPECT_FALSE(desktop_.audio_session_muted(player));
}

TEST_F(AudioDucking, ARestoreDuringTheMutePassTakesEffectRightAfterIt) {
  const int first = session(2003);
  const int second = session(2004);
  // Parks the worker inside its pass, with the first session handled and the call for the second
  // under way.
  desktop_.hold_audio_session_call(Call::SetMuteTrue, second);
  auto handle = desktop::start_audio_ducking(services());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(desktop_.wait_audio_session_call_held());

  // Needs its own thread: the call waits for an acknowledgement the parked worker cannot give
  // until it is released below, and the frozen clock would never end that wait.
  auto restore = std::async(std::launch::async, [&] { desktop::restore_ducked_audio(*handle); });
  // Lets the request go out before the pass ends; the outcome is the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds{20});
  desktop_.release_audio_session_call();
  restore.get();
  // The count of 2 shows that the request did not cut the pass short; both sessions were muted
  // first, then both restored.
  EXPECT_TRUE(lines_.contains(enable_done(2)));
  EXPECT_TRUE(lines_.contains(restore_done(2)));
  EXPECT_TRUE(lines_.contains(kSyncRestored));
  EXPECT_FALSE(desktop_.audio_session_muted(first));
  EXPECT_FALSE(desktop_.audio_session_muted(second));
}

TEST_F(AudioDucking, ASetupFailureMutesNothingButStillAcknowledges) {
  struct Case {
    std::optional<Call> call;  // none: no default playback device
    std::string text;
  };
  const std::vector<Case> cases = {
      {Call::CreateEnumerator, fmt::format("CoCreateInstance(MMDeviceEnumerator) 失败: {}", kEFailText)},
      {std::nullopt, "GetDefaultAudioEndpoint 失败: Element not found. (0x80070490)"},
      {Call::Activate, fmt::format("Activate(IAudioSessionManager2) 失败: {}", kEFailText)},
      {Call::SessionEnumerator, fmt::format("GetSessionEnumerator 失败: {}", kEFailText)},
      {Call::GetCount, fmt::format("Session GetCount 失败: {}", kEFailText)},
  };
  const int player = session(2003);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t mark = lines_.lines().size();
    if (c.call) {
      desktop_.set_audio_session_fault(*c.call, os::kEFail);
    } else {
      desktop_.set_default_render_device(false);
    }
    // The enable line comes even after a failed setup, with a count of 0, so the usual wait works
    // here too.
    auto handle = start_and_wait_for_pass(0);
    EXPECT_TRUE(has(since(mark), fmt::format("[audio_ducking] enable 失败: {} — 已降级跳过", c.text)));
    EXPECT_FALSE(desktop_.audio_session_muted(player));
    EXPECT_FALSE(std::filesystem::exists(ledger_));
    // The worker must still answer when it muted nothing; otherwise this call would hang on the
    // frozen clock.
    desktop::restore_ducked_audio(*handle);
    EXPECT_TRUE(has(since(mark), restore_done(0)));
    EXPECT_TRUE(has(since(mark), kSyncRestored));
    // Undone before the next round, or the leftover fault could stop the next worker at this step
    // instead of its own.
    if (c.call) {
      desktop_.set_audio_session_fault(*c.call, std::nullopt);
    } else {
      desktop_.set_default_render_device(true);
    }
  }
}

TEST_F(AudioDucking, APerSessionFailureSkipsOnlyThatSession) {
  struct Case {
    Call call;
    std::string line;  // empty: skipped without a line
  };
  const std::vector<Case> cases = {
      {Call::GetSession, fmt::format("[audio_ducking] GetSession(0) 失败: {}", kEFailText)},
      {Call::QueryControl2, fmt::format("[audio_ducking] cast IAudioSessionControl2 失败: {}", kEFailText)},
      {Call::GetProcessId, ""},
      {Call::GetState, fmt::format("[audio_ducking] GetState 失败: {}", kEFailText)},
      {Call::QueryVolume, fmt::format("[audio_ducking] cast ISimpleAudioVolume 失败: {}", kEFailText)},
      {Call::GetMute, fmt::format("[audio_ducking] GetMute(pid=2003) 失败: {}", kEFailText)},
      {Call::SetMuteTrue, fmt::format("[audio_ducking] SetMute(true) pid=2003 失败: {}", kEFailText)},
  };
  // Has to be added first: the GetSession case sets its fault on index 0 and expects that index in
  // the logged line.
  const int failing = session(2003);
  const int player = session(2004);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    const std::size_t mark = lines_.lines().size();
    const int target = c.call == Call::GetSession ? 0 : failing;  // GetSession is asked by index
    desktop_.set_audio_session_fault(c.call, os::kEFail, target);
    auto handle = start_and_wait_for_pass(1);
    // The failure's own line (if it has one) and the enable line, nothing else.
    std::vector<std::string> expected{enable_done(1)};
    // The comparison below is ordered, and the failure is logged during the pass, ahead of the
    // enable line.
    if (!c.line.empty()) expected.insert(expected.begin(), c.line);
    EXPECT_EQ(since(mark), expected);
    EXPECT_FALSE(desktop_.audio_session_muted(failing));
    EXPECT_TRUE(desktop_.audio_session_muted(player));
    EXPECT_EQ(desktop::read_ducking_ledger(ledger_), (std::vector<os::ProcessId>{2004}));
    // Let go while the fault is still set, which shows that the other session's restore does not
    // depend on the failing one. It also leaves the player unmuted for the next round.
    handle.reset();
    EXPECT_FALSE(desktop_.audio_session_muted(player));
    desktop_.set_audio_session_fault(c.call, std::nullopt, target);
  }
}

TEST_F(AudioDucking, ASessionThatWillNotUnmuteIsLoggedAndStaysMuted) {
  const int stuck = session(2003);
  const int player = session(2004);
  auto handle = start_and_wait_for_pass(2);
  // Set after the pass, so both sessions are really muted and the failure hits the restore alone.
  desktop_.set_audio_session_fault(Call::SetMuteFalse, os::kEFail, stuck);
  desktop::restore_ducked_audio(*handle);
  EXPECT_TRUE(lines_.contains(fmt::format("[audio_ducking] 恢复 pid=2003 mute=false 失败: {}", kEFailText)));
  EXPECT_TRUE(lines_.contains(restore_done(2)));
  EXPECT_TRUE(desktop_.audio_session_muted(stuck));
  EXPECT_FALSE(desktop_.audio_session_muted(player));
}

TEST_F(AudioDucking, ASlowWorkerIsWaitedForAtMost500msAndFinishesOnItsOwn) {
  const int player = session(2003);
  auto handle = start_and_wait_for_pass(1);
  desktop_.hold_audio_session_call(Call::SetMuteFalse);

  auto restore = std::async(std::launch::async, [&] { desktop::restore_ducked_audio(*handle); });
  // Once the call is held, the request has reached the worker. Advancing the clock earlier could
  // use up time before the restore had begun to count it.
  EXPECT_TRUE(desktop_.wait_audio_session_call_held());
  clock_.advance(std::chrono::milliseconds{499});
  // At 499 frozen milliseconds the restore must still be blocked; the 50 ms here are real time,
  // allowing a wrong early return to show.
  EXPECT_EQ(restore.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
  clock_.advance(std::chrono::milliseconds{1});
  const std::future_status after_500ms = restore.wait_for(std::chrono::seconds{5});
  if (after_500ms != std::future_status::ready) {
    clock_.advance(std::chrono::seconds{10});  // so a broken wait still ends and the test reports
    restore.wait();
  }
  EXPECT_EQ(after_500ms, std::future_status::ready);
  EXPECT_TRUE(lines_.contains("[audio_ducking] 同步恢复超时（500ms） — COM 线程未及时返回 ack"));
  // The restore gave up while the unmute call was still held, so the session is muted at this
  // point.
  EXPECT_TRUE(desktop_.audio_session_muted(player));

  desktop_.release_audio_session_call();
  ASSERT_TRUE(logged(restore_done(1)));
  EXPECT_FALSE(desktop_.audio_session_muted(player));
  // After a timeout nothing is left to acknowledge the worker's end, so its apartment closing has
  // to be polled for.
  ASSERT_TRUE(wait_until([&] { return desktop_.com().open_apartments() == 0; }));
  handle.reset();  // taken already: silent
  EXPECT_FALSE(lines_.contains(kSyncRestored));
}

TEST_F(AudioDucking, TheWorkerOwnsASingleThreadedApartmentAndUninitialisesOnlyAfterSuccess) {
  const int player = session(2003);
  auto handle = start_and_wait_for_pass(1);
  EXPECT_EQ(desktop_.com().open_apartments(), 1u);
  handle.reset();
  // Checked without polling: the worker has to close its apartment before the drop returns.
  EXPECT_EQ(desktop_.com().open_apartments(), 0u);
  EXPECT_EQ(desktop_.com().uninitialize_calls(), 1u);

  // Another apartment kind already on the thread: reused, and never uninitialised.
  desktop_.set_co_initialize_result(os::kRpcEChangedMode);
  handle = start_and_wait_for_pass(1);
  EXPECT_TRUE(lines_.contains("[audio_ducking] CoInitializeEx 返回 (0x80010106)，复用既有 COM 状态"));
  EXPECT_TRUE(desktop_.audio_session_muted(player));
  handle.reset();
  EXPECT_FALSE(desktop_.audio_session_muted(player));
  // Still 1 from the first worker. CoUninitialize may only balance a successful CoInitializeEx; an
  // extra call would release an apartment that belongs to someone else.
  EXPECT_EQ(desktop_.com().uninitialize_calls(), 1u);
}

TEST_F(AudioDucking, AThreadThatCannotStartGivesNoHandleAndMutesNothing) {
  const int player = session(2003);
  AudioDuckingServices refused = services();
  refused.spawn_thread = [](std::function<void()>) -> base::Result<void> {
    return base::Err("Resource temporarily unavailable");
  };
  EXPECT_EQ(desktop::start_audio_ducking(refused), nullptr);
  EXPECT_TRUE(lines_.contains("[audio_ducking] spawn 线程失败: Resource temporarily unavailable — 已降级跳过"));
  EXPECT_FALSE(desktop_.audio_session_muted(player));
}

TEST_F(AudioDucking, TheWorkerThreadCarriesTheNameLinuxKeeps) {
  (void)session(2003);
  auto handle = start_and_wait_for_pass(1);
  bool found = false;
  // Linux lists the threads of the process here, and comm holds a name of at most 15 characters.
  // The expected text is exactly 15 long, so it is a cut-off name. The handle stays alive so that
  // the worker is still there to be found.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "bellwick-audio-";
  }
  EXPECT_TRUE(found);
}

TEST_F(AudioDucking, StartUpUnmutesWhatACrashedWorkerLeftMuted) {
  const int user_muted = session(2002, true);
  const int player = session(2003);
  const int radio = session(2004);
  // The crash: a worker that muted two sessions and never restores.
  auto abandoned = start_and_wait_for_pass(2);
  ASSERT_TRUE(std::filesystem::exists(ledger_));
  // Shares pid 2003 with a ducked session but is not muted, so recovery must report 2 sessions,
  // not 3.
  const int player_again = session(2003);  // a listed process's session that nobody muted

  desktop::recover_ducked_audio(services());
  EXPECT_TRUE(lines_.contains("[audio_ducking] 启动恢复：上次遗留的静音记录（pid 2003,2004），恢复了 2 个 session"));
  EXPECT_FALSE(desktop_.audio_session_muted(player));
  EXPECT_FALSE(desktop_.audio_session_muted(radio));
  // Muted, but its process is not in the ledger, so recovery passes it by.
  EXPECT_TRUE(desktop_.audio_session_muted(user_muted));
  EXPECT_FALSE(desktop_.audio_session_muted(player_again));
  EXPECT_FALSE(std::filesystem::exists(ledger_));

  // Only once: nothing left to do, nothing said.
  const std::size_t before = lines_.lines().size();
  desktop::recover_ducked_audio(services());
  EXPECT_EQ(lines_.lines().size(), before);
  // Dropped last, because the drop runs this worker's own restore and its lines would upset the
  // count compared above.
  abandoned.reset();
}

TEST_F(AudioDucking, StartUpRecoveryRemovesTheLedgerEvenWhenTheDeviceIsGone) {
  const int player = session(2003);
  auto abandoned = start_and_wait_for_pass(1);
  desktop_.set_default_render_device(false);
  desktop::recover_ducked_audio(services());
  EXPECT_TRUE(lines_.contains(
      "[audio_ducking] 启动恢复失败: GetDefaultAudioEndpoint 失败: Element not found. (0x80070490) — 静音记录已删除"));
  // The record goes even though nothing could be unmuted, so a later start will not act on stale
  // process ids.
  EXPECT_FALSE(std::filesystem::exists(ledger_));
  EXPECT_TRUE(desktop_.audio_session_muted(player));
  desktop_.set_default_render_device(true);
  // The worker itself remembers what it muted, so its restore works without the ledger.
  abandoned.reset();
  EXPECT_FALSE(desktop_.audio_session_muted(player));
}

TEST_F(AudioDucking, TheLedgerReaderSkipsWhatIsNotAProcessId) {
  // A missing file gives nullopt, which a caller can tell from an empty list.
  EXPECT_EQ(desktop::read_ducking_ledger(ledger_), std::nullopt);
  // Opening an ofstream does not create directories, and no worker has run here to make the
  // folder.
  std::filesystem::create_directories(ledger_.parent_path());
  // Kept are 2003, 2004 despite its carriage return, and 2005 without a final newline. Dropped are
  // the word, the blank line, 0, the negative number, the repeated 2003, 99999999999, which
  // exceeds 32 bits, and 12 with its trailing space.
  std::ofstream(ledger_) << "2003\nabc\n\n0\n2004\r\n-5\n2003\n99999999999\n12 \n2005";
  EXPECT_EQ(desktop::read_ducking_ledger(ledger_), (std::vector<os::ProcessId>{2003, 2004, 2005}));
}

}  // namespace
}  // namespace voxella::platform::testing
