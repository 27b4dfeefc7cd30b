/*
 * Tests the task that polls /config for one rollout flag, together with the lock and the cached
 * settings row that hold it. RolloutHarness runs refresh_remote_config on a real runtime but under
 * a frozen clock, and its sleep hook records the waits the task asks for. Once the nth wait is
 * recorded, poll n is over, so a test can check the lock, the log lines and the writes, then
 * advance the clock by that wait to release the next poll. FakeBackend scripts the answers and
 * FakeSettings plays the settings table. They are declared before the harness, whose destructor
 * stops the task while they still exist.
 */
#include "core/backend/config_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_fixtures.h"
#include "core/backend/rollout_config.h"
#include "support/fake_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Clock;
using test_support::FakeBackend;
using test_support::FakeResponse;
using test_support::Stall;

constexpr auto kWait = 20s;  // real-time bound for something that should happen at once

const std::string kTrueBody = R"({"ok":true,"rollout":{"rollout_short_press_model_first":true},"server_time":"t"})";
const std::string kFalseBody = R"({"ok":true,"rollout":{"rollout_short_press_model_first":false}})";

// Printed for the first successful poll, whether or not the value is new; changed() is the line
// for a later poll whose value differs from the one before.
std::string fetched(bool v) { return fmt::format("[bootstrap] /config fetched: rollout_short_press_model_first={}", v); }
std::string changed(bool v) { return fmt::format("[bootstrap] /config 变更: rollout_short_press_model_first={}", v); }
const std::string kStatus500 = "[config_client] GET /config 非 2xx (status=500) → 沿用当前值，稍后重试";
const std::string kNotOk = "[config_client] /config 返回 ok=false → 沿用当前值，稍后重试";
const std::string kJsonFailedPrefix = "[config_client] /config JSON 解析失败 → 沿用当前值，稍后重试: ";

// The settings table as the refresh sees it: a row map whose writer can be told to fail.
class FakeSettings {
 public:
  // Error returns a failed Result; Throw lets an exception leave the writer, which the refresh has
  // to survive as well.
  enum class Fault { None, Error, Throw };

  // The returned function keeps a pointer to this object, so the FakeSettings must outlive the
  // task that holds it. The task calls it away from the test thread, hence the lock.
  SettingWriter writer() {
    return [this](std::string_view key, std::string_view value) -> base::Result<void> {
      std::lock_guard lock(mutex_);
      const Fault fault = faults_.empty() ? Fault::None : faults_.front();
      // One fault is used up per call, front first, and an empty queue means success. With Error,
      // Throw queued, calls one and two fail before touching the row and call three stores it.
      if (!faults_.empty()) faults_.erase(faults_.begin());
      if (fault == Fault::Error) return base::Err("数据库锁定失败: disk full");
      if (fault == Fault::Throw) throw std::runtime_error("writer crashed");
      rows_[std::string(key)] = std::string(value);
      // rows_ keeps the last value per key, while writes_ keeps each successful write in order, so
      // a needless rewrite of the same value shows.
      writes_.emplace_back(value);
      return base::Ok();
    };
  }
  void fail_next(std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::optional<std::string> row(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = rows_.find(key);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> rows_;
  std::vector<std::string> writes_;
  std::vector<Fault> faults_;
};

// Runs the refresh task against the fake backend on the frozen clock and records every wait it
// asks for, so a test can step it poll by poll.
class RolloutHarness {
 public:
  explicit RolloutHarness(std::string base_url) : base_url_(std::move(base_url)) {}
  // The task uses this object's mutex and wait list, so it must have ended before the members are
  // destroyed.
  ~RolloutHarness() { stop(); }

  // An empty writer means no database, an empty seed no cached row. make_client must be set before
  // this call, which copies it into the refresh.
  void start(SettingWriter writer, std::optional<bool> seed) {
    ConfigRefresh refresh;
    refresh.base_url = base_url_;
    refresh.lock = lock;
    refresh.write_setting = std::move(writer);
    refresh.seed = seed;
    // The seed goes to two places: the lock, which readers see at once, and refresh.seed, which
    // tells the task what the cache already holds.
    if (seed) store_rollout_config(*lock, *seed);
    refresh.sleep = [this](Clock::duration d) { return record_and_sleep(d); };
    if (make_client) refresh.make_client = make_client;
    task_.emplace(runtime_.spawn(refresh_remote_config(runtime_, std::move(refresh))));
  }

  // Waits until the task asked for its `n`th wait and returns that wait.
  Clock::duration wait_number(std::size_t n) {
    // n counts from 1. The condition is >= and not ==, so an earlier wait can be asked for again,
    // as finish_wait() does after a test has compared it.
    std::unique_lock lock(mutex_);
    // The bound is real time, since the frozen clock does not move by itself; a stuck task ends in
    // an exception instead of a hang.
    if (!changed_.wait_for(lock, kWait, [&] { return waits_.size() >= n; })) {
      throw std::runtime_error("the refresh task did not reach wait " + std::to_string(n));
    }
    return waits_[n - 1];
  }
  // Lets the `n`th wait run out.
  void finish_wait(std::size_t n) { clock_.advance(wait_number(n)); }

  std::vector<Clock::duration> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // The lines this task printed, in order.
  std::vector<std::string> task_lines() const {
    std::vector<std::string> out;
    for (auto& line : lines_.lines()) {
      if (line.starts_with("[config_client]") || line.starts_with("[bootstrap] /config")) out.push_back(line);
    }
    return out;
  }
  void advance(Clock::duration d) { clock_.advance(d); }

  base::Result<void> join() { return task_->join(); }
  // Does nothing if no task was started or it was already stopped. Abort comes first because a
  // task parked in a frozen wait does not end by itself, and a join alone would block.
  void stop() {
    if (!task_) return;
    task_->abort();
    (void)task_->join();
    task_.reset();
  }

  std::shared_ptr<RolloutConfigLock> lock = make_rollout_config();
  std::function<base::Result<std::shared_ptr<HttpClient>>(HttpClientOptions)> make_client;

 private:
  asio::awaitable<void> record_and_sleep(Clock::duration d) {
    // The deadline is fixed before the wait is announced, so the test's advance cannot precede it.
    base::Timer timer(co_await asio::this_coro::executor, Clock::now() + d);
    {
      // The scope ends before the notify and the co_await: a mutex must not be held across a
      // suspension, which may resume on another thread.
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
    }
    changed_.notify_all();
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::string base_url_;
  // Declared before runtime_, so the log capture and the frozen clock are destroyed after the
  // runtime whose threads use them.
  base::CapturedLines lines_;
  base::FrozenClock clock_;
  base::Runtime runtime_{2, 2};
  std::optional<base::TaskHandle<void>> task_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::duration> waits_;
};

TEST(ConfigClient, PollDelayBacksOffThenSettlesOnAMinute) {
  struct Case {
    std::uint32_t failures;
    Clock::duration delay;
  };
  // No failure gives the normal minute. From one failure on, the delay is 2^(n-1) seconds: 3 gives
  // 4 s, 6 gives 32 s. Seven would give 64 s and is held at 60 s. The large counts check that the
  // doubling does not overflow into a short delay.
  const Case cases[] = {{0, 60s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 32s}, {7, 60s}, {8, 60s}, {40, 60s}, {UINT32_MAX, 60s}};
  for (const auto& c : cases) EXPECT_EQ(config_poll_delay(c.failures), c.delay) << c.failures;
}

TEST(ConfigClient, ParseConfigResponseUsesTheFlagOnlyWhenOk) {
  struct Case {
    std::string body;
    std::optional<bool> flag;
    std::string error_prefix;
  };
  // With ok true, a missing rollout object counts as false, but rollout:null is a type error.
  // Without ok:true the flag in the body is ignored, so a body that lacks ok fails just like
  // ok:false.
  const std::vector<Case> cases = {
      {kTrueBody, true, ""},
      {kFalseBody, false, ""},
      {R"({"ok":true})", false, ""},
      {R"({"ok":true,"rollout":{"rollout_short_press_model_first":true,"later_flag":1}})", true, ""},
      {"{}", std::nullopt, "ok=false"},
      {R"({"rollout":{"rollout_short_press_model_first":true}})", std::nullopt, "ok=false"},
      {R"({"ok":false,"rollout":{"rollout_short_press_model_first":true}})", std::nullopt, "ok=false"},
      {"", std::nullopt, "json: "},
      {R"({"ok":true,"rollout":null})", std::nullopt, "json: "},
      {"<html>", std::nullopt, "json: "},
  };
  for (const auto& c : cases) {
    const base::Result<bool> parsed = parse_config_response(c.body);
    if (c.flag) {
      ASSERT_TRUE(parsed.ok()) << c.body << ": " << parsed.error();
      EXPECT_EQ(parsed.value(), *c.flag) << c.body;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.body;
      EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << c.body << ": " << parsed.error();
      if (c.error_prefix == "json: ") {
        EXPECT_GT(parsed.error().size(), c.error_prefix.size()) << c.body;
      }
    }
  }
}

TEST(ConfigClient, FailedPollsBackOffAndKeepTheValue) {
  FakeBackend backend;
  // A 204 passes the 2xx check and its empty body then fails as JSON, so poll 2 reports a parse
  // error and not a status.
  FakeResponse empty_204;
  empty_204.status = 204;
  FakeResponse hangs;
  hangs.stall = Stall::BeforeHead;
  FakeResponse slow_body = FakeResponse::json(kTrueBody);
  slow_body.stall = Stall::InBody;
  backend.route_sequence("GET", "/api/config",
                         {FakeResponse::json("down", 500), empty_204, FakeResponse::json(R"({"ok":false})"),
                          FakeResponse::json(R"({"rollout":{"rollout_short_press_model_first":true}})"), hangs,
                          slow_body, FakeResponse::json("<html>"), FakeResponse::json(kTrueBody)});
  // The base ends in a slash; the request still goes to /api/config.
  FakeSettings settings;
  RolloutHarness harness(backend.base_url() + "/api/");
  harness.start(settings.writer(), false);

  // The last two waits are equal for different reasons: after poll 7 the doubling, 64 s, meets the
  // cap; after poll 8 the success sets the failure count back to 0, which also gives 60 s.
  const std::vector<Clock::duration> expected_waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t poll = 1; poll <= expected_waits.size(); ++poll) {
    const std::size_t stalls_before = backend.stall_count();
    if (poll == 5 || poll == 6) {
      // The answer stalls: the task's own 4 s time-out ends the poll.
      ASSERT_TRUE(backend.wait_for_stalls(stalls_before + 1)) << poll;
      harness.advance(kConfigRequestTimeout);
    }
    EXPECT_EQ(harness.wait_number(poll), expected_waits[poll - 1]) << poll;
    if (poll < 7) {
      EXPECT_FALSE(read_rollout_short_press_model_first(*harness.lock)) << poll;
    }
    // The last wait is left running, so no ninth poll can add a request or a line.
    if (poll < expected_waits.size()) harness.finish_wait(poll);
  }
  EXPECT_TRUE(read_rollout_short_press_model_first(*harness.lock));

  const std::vector<std::string> lines = harness.task_lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], kStatus500);
  EXPECT_TRUE(lines[1].starts_with(kJsonFailedPrefix) && lines[1].size() > kJsonFailedPrefix.size()) << lines[1];
  EXPECT_EQ(lines[2], kNotOk);
  EXPECT_EQ(lines[3], kNotOk);
  // Poll 5 got no head and counts as a failed GET. Poll 6 had its head, so the same time-out is
  // reported as a failure to read the body.
  EXPECT_EQ(lines[4], "[config_client] GET /config 失败: timeout=true, connect=false → 沿用当前值，稍后重试");
  EXPECT_EQ(lines[5], "[config_client] 读响应体失败 → 沿用当前值，稍后重试: request timed out after 4000 ms");
  EXPECT_TRUE(lines[6].starts_with(kJsonFailedPrefix)) << lines[6];
  EXPECT_EQ(lines[7], fetched(true));  // the first value fetched is reported as fetched, even when new
  EXPECT_EQ(settings.writes(), std::vector<std::string>{"true"});

  // The config call is anonymous: neither credential header may go out.
  for (const auto& request : backend.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/config");
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(request.header("X-Voice-Token"));
  }
}

TEST(ConfigClient, FetchedValuesUpdateTheLockAndTheCache) {
  struct Case {
    const char* name;
    std::optional<bool> seed;
    bool with_database;
    std::vector<std::string> answers;  // one successful answer per poll
    std::vector<std::string> lines;
    std::vector<std::string> writes;
    bool final_value;
  };
  // A value is written when it differs from what the cache is known to hold. With no cached row
  // even a fetched false is written, although the lock already reads false. In the third case the
  // cached true becomes false, the repeated false is silent, and the final true is logged as a
  // change and written.
  const std::vector<Case> cases = {
      {"no cache, first answer false", std::nullopt, true, {kFalseBody, kFalseBody}, {fetched(false)}, {"false"}, false},
      {"cached true confirmed", true, true, {kTrueBody, kTrueBody, kTrueBody}, {fetched(true)}, {}, true},
      {"cached true turned off, then on again",
       true,
       true,
       {kFalseBody, kFalseBody, kTrueBody},
       {fetched(false), changed(true)},
       {"false", "true"},
       true},
      {"no database: the lock is refreshed, nothing is written",
       std::nullopt,
       false,
       {kTrueBody, kFalseBody},
       {fetched(true), changed(false)},
       {},
       false},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    std::vector<FakeResponse> script;
    for (const auto& body : c.answers) script.push_back(FakeResponse::json(body));
    backend.route_sequence("GET", "/config", script);
    FakeSettings settings;
    RolloutHarness harness(backend.base_url());
    harness.start(c.with_database ? settings.writer() : SettingWriter{}, c.seed);
    for (std::size_t poll = 1; poll <= c.answers.size(); ++poll) {
      EXPECT_EQ(harness.wait_number(poll), 60s) << c.name;
      if (poll < c.answers.size()) harness.finish_wait(poll);
    }
    EXPECT_EQ(harness.task_lines(), c.lines) << c.name;
    EXPECT_EQ(settings.writes(), c.writes) << c.name;
    EXPECT_EQ(read_rollout_short_press_model_first(*harness.lock), c.final_value) << c.name;
  }
}

TEST(ConfigClient, FailedCacheWriteIsRetriedByTheNextSuccess) {
  FakeBackend backend;
  backend.route_sequence("GET", "/config", {FakeResponse::json(kTrueBody)});
  FakeSettings settings;
  // Poll 1 gets the error, poll 2 the exception, and poll 3 writes. The single scripted answer
  // above has to serve all four polls.
  settings.fail_next({FakeSettings::Fault::Error, FakeSettings::Fault::Throw});
  RolloutHarness harness(backend.base_url());
  harness.start(settings.writer(), false);
  for (std::size_t poll = 1; poll <= 4; ++poll) {
    // A failed cache write is not a failed poll: the wait stays at 60 s and no back-off starts.
    EXPECT_EQ(harness.wait_number(poll), 60s);
    if (poll < 4) harness.finish_wait(poll);
  }
  const std::vector<std::string> lines = {
      fetched(true),
      "[bootstrap] /config 缓存写入失败（下轮成功再补写）: 数据库锁定失败: disk full",
      "[bootstrap] /config 缓存写入任务失败（下轮成功再补写）: task panicked: writer crashed",
  };
  EXPECT_EQ(harness.task_lines(), lines);
  EXPECT_EQ(settings.writes(), std::vector<std::string>{"true"});  // third poll wrote, fourth had nothing to do
  EXPECT_EQ(settings.row(std::string(kRolloutCacheKey)), "true");
  EXPECT_TRUE(read_rollout_short_press_model_first(*harness.lock));
}

TEST(ConfigClient, UnreachableBackendIsAConnectFailure) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; once the acceptor is closed nothing listens there,
  // and a connect is refused at once.
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  RolloutHarness harness(base);
  harness.start(SettingWriter{}, true);
  EXPECT_EQ(harness.wait_number(1), 1s);
  EXPECT_EQ(harness.task_lines(), std::vector<std::string>{
                                      "[config_client] GET /config 失败: timeout=false, connect=true → 沿用当前值，稍后重试"});
  EXPECT_TRUE(read_rollout_short_press_model_first(*harness.lock));
}

TEST(ConfigClient, TaskEndsWhenItsClientCannotBeBuilt) {
  RolloutHarness harness("http://127.0.0.1:9");
  HttpClientOptions seen;
  harness.make_client = [&seen](HttpClientOptions options) -> base::Result<std::shared_ptr<HttpClient>> {
    seen = options;
    return base::Err("no curl");
  };
  harness.start(SettingWriter{}, true);
  // Joining first makes seen and the log complete before they are read. The task ends normally, so
  // join() succeeds although no client could be built.
  EXPECT_TRUE(harness.join().ok());
  EXPECT_EQ(harness.task_lines(),
            std::vector<std::string>{"[config_client] http client 构建失败: no curl → /config 刷新循环退出，沿用当前值"});
  EXPECT_EQ(seen.request_timeout, std::optional<Clock::duration>(4s));
  EXPECT_TRUE(read_rollout_short_press_model_first(*harness.lock));
}

TEST(RolloutConfig, SeedComesFromTheCachedRow) {
  struct Case {
    const char* name;
    SettingReader reader;
    std::optional<bool> seed;
    std::vector<std::string> lines;
  };
  const auto row = [](std::optional<std::string> value) -> SettingReader {
    return [value](std::string_view key) -> base::Result<std::optional<std::string>> {
      if (key != kRolloutCacheKey) return base::Err("unexpected key");
      return value;
    };
  };
  const auto seeded = [](bool v) {
    return fmt::format(
        "[bootstrap] /config 缓存种子: rollout_short_press_model_first={}（上次会话值，待网络刷新确认）", v);
  };
  // The text is compared exactly: TRUE seeds false, as a real seed with its log line. No row, a
  // read error and an empty reader give no seed and leave the lock at its default false; of these,
  // the read error alone prints a line.
  const std::vector<Case> cases = {
      {"true", row("true"), true, {seeded(true)}},
      {"false", row("false"), false, {seeded(false)}},
      {"other text", row("TRUE"), false, {seeded(false)}},
      {"no row", row(std::nullopt), std::nullopt, {}},
      {"read error",
       [](std::string_view) -> base::Result<std::optional<std::string>> { return base::Err("数据库锁定失败: busy"); },
       std::nullopt,
       {"[bootstrap] /config 缓存读取失败（忽略，待网络刷新）: 数据库锁定失败: busy"}},
      {"no database", SettingReader{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    base::CapturedLines lines;
    auto lock = make_rollout_config();
    EXPECT_EQ(seed_rollout_config(*lock, c.reader), c.seed) << c.name;
    EXPECT_EQ(read_rollout_short_press_model_first(*lock), c.seed.value_or(false)) << c.name;
    EXPECT_EQ(lines.lines(), c.lines) << c.name;
  }
}

TEST(RolloutConfig, PoisonedLockReadsFalseAndIsStillWritten) {
  base::CapturedLines lines;
  auto lock = make_rollout_config();
  store_rollout_config(*lock, true);
  try {
    // The guard is destroyed while the exception unwinds, and that poisons the lock.
    auto guard = lock->write();
    throw std::runtime_error("writer failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock->is_poisoned());
  // The lock still holds true, so a false here comes from the poison and not from the value.
  EXPECT_FALSE(read_rollout_short_press_model_first(*lock));
  // The store goes ahead despite the poison. The check below reads past the poison, so it does not
  // depend on whether the store cleared it.
  store_rollout_config(*lock, false);
  EXPECT_FALSE(lock->read_ignoring_poison()->rollout_short_press_model_first);
  const std::vector<std::string> expected = {
      "[config_client] rollout_config RwLock poisoned (still readable=true), 退化 false",
      "[bootstrap] /config rollout_config RwLock poisoned，覆盖写入",
  };
  EXPECT_EQ(lines.lines(), expected);
}

}  // namespace
}  // namespace voxella::core
