/*
 * Checks when the database recovery task retries, when it brings the services up and when it gives
 * up, using scripted failures on a frozen clock. The rig starts the task in its constructor, and
 * the task's callbacks record clock offsets under a mutex. The test thread moves the clock, then
 * waits on the condition variable for the task to catch up. The final assertions come after
 * `wait_done`, when the task has finished recording.
 */
#include "app/database_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/storage/database_manager.h"
#include "base/log.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::seconds;

// An upper bound in real time: the waits end as soon as their condition holds, so the full 20 s is
// spent only when a test is failing.
constexpr auto kRealWait = std::chrono::seconds{20};

// Counts matching lines, not occurrences: a line that holds the fragment twice adds one.
std::size_t count_containing(const base::CapturedLines& lines, std::string_view fragment) {
  const std::vector<std::string> all = lines.lines();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
}

// The retry task on a runtime of its own and the frozen clock. Each attempt answers the next
// scripted failure (then succeeds); the clock offset of every attempt and bring-up is recorded.
struct RecoveryRig {
  base::FrozenClock clock;
  base::CapturedLines lines;
  // Must stay below `clock`: members initialise in declaration order, so this reads the time
  // already frozen.
  base::Clock::time_point start = base::Clock::now();
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<DatabaseFailure> script;
  std::vector<seconds> attempts;
  std::vector<seconds> bring_ups;
  bool done = false;
  // Declared after the state the callbacks use, so it is destroyed before that state.
  base::Runtime runtime{1, 1};
  std::optional<base::TaskHandle<void>> task;

  explicit RecoveryRig(std::deque<DatabaseFailure> failures) : script(std::move(failures)) {
    DatabaseRecovery recovery;
    recovery.attempt = [this] {
      std::lock_guard lock(mutex);
      attempts.push_back(offset());
      changed.notify_all();
      if (script.empty()) {
        // The process id keeps test processes running at the same time out of each other's
        // directory; the destructor rebuilds the same path to remove it.
        auto db = storage::open_database_in(std::filesystem::temp_directory_path() /
                                            ("voxella-recovery-" + std::to_string(::getpid())));
        return DatabaseAttempt{db ? *db : nullptr, DatabaseFailure::None, {}};
      }
      const DatabaseFailure failure = script.front();
      script.pop_front();
      return DatabaseAttempt{nullptr, failure, "[bootstrap] ⚠ DatabaseManager 创建失败: database is locked"};
    };
    recovery.bring_up = [this](storage::SharedDatabase db) {
      std::lock_guard lock(mutex);
      if (db) bring_ups.push_back(offset());
      changed.notify_all();
    };
    // The lambda captures nothing because the closure dies at the end of this statement while the
    // coroutine lives on; parameters are kept in the coroutine's own frame.
    task = runtime.spawn([](base::Runtime& async, DatabaseRecovery r, base::Clock::time_point at, RecoveryRig* rig)
                             -> boost::asio::awaitable<void> {
      co_await recover_database(async, std::move(r), at);
      std::lock_guard lock(rig->mutex);
      rig->done = true;
      rig->changed.notify_all();
    }(runtime, std::move(recovery), start, this));
  }
  ~RecoveryRig() {
    // The callbacks hold `this`, so the task is stopped before the directory and the members go.
    task->abort();
    runtime.shutdown();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                ("voxella-recovery-" + std::to_string(::getpid())));
  }

  seconds offset() const { return std::chrono::duration_cast<seconds>(base::Clock::now() - start); }

  // Moves the clock to `at` after the start and waits (real time, bounded) for `n` attempts.
  std::vector<seconds> attempts_at(seconds at, std::size_t n) {
    // `at` counts from the start, not from the last call: going from 2 s to 5 s advances the clock
    // by 3 s. With `n` = 0 the wait below returns at once, and on a timeout the caller gets the
    // attempts made so far.
    clock.advance(start + at - base::Clock::now());
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kRealWait, [&] { return attempts.size() >= n; });
    return attempts;
  }
  bool wait_done() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kRealWait, [&] { return done; });
  }
  // A little real time for an attempt that should not come.
  std::size_t attempts_after_a_moment() {
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    std::lock_guard lock(mutex);
    return attempts.size();
  }
};

TEST(DatabaseRecovery, TriesOnTheScheduleAndBringsTheServicesUpOnceTheDatabaseOpens) {
  RecoveryRig rig({DatabaseFailure::Passing, DatabaseFailure::Passing});
  EXPECT_EQ(rig.attempts_at(seconds{1}, 0), std::vector<seconds>{});
  EXPECT_EQ(rig.attempts_after_a_moment(), 0U) << "nothing before 2 s";
  EXPECT_EQ(rig.attempts_at(seconds{2}, 1), (std::vector<seconds>{seconds{2}}));
  EXPECT_EQ(rig.attempts_at(seconds{5}, 1).size(), 1U);
  EXPECT_EQ(rig.attempts_after_a_moment(), 1U) << "the second attempt is due at 6 s";
  EXPECT_EQ(rig.attempts_at(seconds{6}, 2), (std::vector<seconds>{seconds{2}, seconds{6}}));
  EXPECT_EQ(rig.attempts_at(seconds{14}, 3), (std::vector<seconds>{seconds{2}, seconds{6}, seconds{14}}));
  ASSERT_TRUE(rig.wait_done());
  // Read without the lock, which is fine once `done` is set: the task records nothing after that.
  EXPECT_EQ(rig.bring_ups, std::vector<seconds>{seconds{14}});
  EXPECT_EQ(count_containing(rig.lines, "[bootstrap] 数据库已恢复（第 3 次重试），历史记录与用户词典已启用"), 1U);
  EXPECT_EQ(count_containing(rig.lines, "数据库重试已停止"), 0U);
}

TEST(DatabaseRecovery, StopsAtAFailureThatCannotPassOrAfterTheLastAttempt) {
  {
    // The third failure stays unused; it is there so that a wrong extra attempt would show in the
    // count.
    RecoveryRig rig({DatabaseFailure::Passing, DatabaseFailure::NotADatabase, DatabaseFailure::Passing});
    EXPECT_EQ(rig.attempts_at(seconds{6}, 2).size(), 2U);
    ASSERT_TRUE(rig.wait_done());
    rig.clock.advance(seconds{3600});
    EXPECT_EQ(rig.attempts_after_a_moment(), 2U) << "a file that is not a database is not tried again";
    EXPECT_TRUE(rig.bring_ups.empty());
    EXPECT_EQ(count_containing(rig.lines, "[bootstrap] ⚠ 数据库重试已停止: "), 1U);
  }
  {
    // Twenty failures outnumber the fifteen attempts, so the script cannot run dry and let a
    // database open.
    RecoveryRig rig(std::deque<DatabaseFailure>(20, DatabaseFailure::Passing));
    // One jump from 0 to 659 s has to release all 14 attempts, which works only if due times count
    // from the start and not from the previous attempt.
    EXPECT_EQ(rig.attempts_at(seconds{659}, 14).size(), 14U);
    EXPECT_EQ(rig.attempts_at(seconds{660}, 15).size(), 15U);
    ASSERT_TRUE(rig.wait_done());
    rig.clock.advance(seconds{7200});
    EXPECT_EQ(rig.attempts_after_a_moment(), 15U) << "fifteen attempts, then the task ends";
    EXPECT_TRUE(rig.bring_ups.empty());
    EXPECT_EQ(count_containing(rig.lines, "[bootstrap] ⚠ 数据库重试已停止: "), 1U);
  }
}

}  // namespace
}  // namespace voxella::app
