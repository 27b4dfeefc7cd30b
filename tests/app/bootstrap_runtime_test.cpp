/*
 * Boots the runtime twice against a simulated desktop, once with a seeded database and once with
 * none. The fixture points the data folder and the backend address elsewhere through environment
 * variables, so a case must set its switch and open its database before the bootstrap runs. The
 * results are read from captured log lines, from the returned handles and from one command sent
 * through the running loop.
 */
#include "app/bootstrap_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "adapters/storage/settings_access.h"
#include "app/bootstrap_database.h"
#include "base/log.h"
#include "core/backend/rollout_config.h"
#include "platform/sim/desktop.h"
#include "support/source_tree.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls because the awaited line may come from a task on another thread. The clock is looked at
// only after a miss, so a line already captured returns at once, while an absent one costs ten
// seconds.
bool wait_for_line(const base::CapturedLines& lines, std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!lines.contains(line)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class BootstrapRuntime : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the removal clears what
    // an aborted run with the same id left behind.
    root_ = fs::temp_directory_path() / ("voxella-bootstrap-rt-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    // Nothing listens there: the /config refresh fails fast and keeps the seeded value.
    ::setenv("PROXY_URL", "http://127.0.0.1:9", 1);
  }
  void TearDown() override {
    ::unsetenv("BYPASS_REWRITE_ULTRA_SHORT");
    fs::remove_all(root_);
  }

  fs::path root_;
};

TEST_F(BootstrapRuntime, BothPathsStartTheLoopAndReportTheUltraShortSwitch) {
  struct Case {
    std::string name;
    bool with_database;
    const char* bypass;  // nullptr: unset
    std::string bypass_line;
    bool seeded_true;
  };
  // The padded capitals of " YES " show that the switch is read without regard to case or outer
  // spaces.
  const Case cases[] = {
      {"normal path, switch set", true, " YES ", "[bootstrap] ultra_short_bypass=true", true},
      {"degraded path, switch unset", false, nullptr, "[bootstrap] ultra_short_bypass=false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bypass) {
      ::setenv("BYPASS_REWRITE_ULTRA_SHORT", c.bypass, 1);
    } else {
      ::unsetenv("BYPASS_REWRITE_ULTRA_SHORT");
    }
    base::CapturedLines lines;
    storage::SharedDatabase db;
    if (c.with_database) {
      db = open_app_database(host_local_app_data, test_support::source_tree() / "configs");
      ASSERT_TRUE(db);
      // Written before the bootstrap, so the true read back from the rollout below can only come
      // from this row.
      ASSERT_TRUE(storage::set_setting(*db, core::kRolloutCacheKey, "true"));
    }
    framework::App app;
    platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root_ / "desktop"});
    base::Runtime async(2, 2);
    LoadedConfiguration configuration;
    RuntimeBootstrap started = bootstrap_runtime(async, app, db, configuration, storage::start_preferences_store(db),
                                                 runtime::make_runtime_channel(), desktop.ports());
    EXPECT_TRUE(wait_for_line(lines, "[runtime] command loop started"));
    EXPECT_TRUE(lines.contains(c.bypass_line));
    EXPECT_EQ(core::read_rollout_short_press_model_first(*started.rollout), c.seeded_true);
    EXPECT_NE(started.credential_lock, nullptr) << "the credential commands are handed the runtime's lock";

    // The loop answers commands sent through the sender the bootstrap hands on.
    ASSERT_TRUE(started.sender.send_blocking(runtime::user::RoleCaptureBusyHint{}));
    EXPECT_TRUE(wait_for_line(lines, "[runtime] received command: user.role_capture_busy_hint"));
    // The loop must already have ended when this returns, since the next line checks it without
    // waiting.
    stop_runtime_tasks(started);
    EXPECT_TRUE(started.loop->is_finished());
    async.shutdown();
  }
}

}  // namespace
}  // namespace voxella::app
