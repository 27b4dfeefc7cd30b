/*
 * Tests the commands that open, position and close the WeChat sign-in view, a window placed over
 * the main one. Arguments are checked on the calling side; the window work is then queued for the
 * main thread, and the command waits up to eight seconds for its result. The tests therefore
 * decide when the main thread runs: not at all, on its own thread, or held in the middle of
 * creating the window. A frozen clock lets the time limit pass without real waiting.
 */
#include "app/commands/wechat_auth_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands/command_fixture.h"
#include "base/runtime/clock.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

// An address the open command accepts. The checks below use the same host and path over plain
// http, which is refused.
const std::string kAddress =
    "https://open.weixin.qq.com/connect/qrconnect?appid=wx1&redirect_uri="
    "https%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login&state=s";

// The rectangle is pasted in as raw JSON members, so a caller writes the four keys itself. The
// default, 320 by 300, is the smallest accepted size.
std::string open_args(std::string_view rect = R"("x":0,"y":0,"width":320,"height":300)",
                      const std::string& url = kAddress) {
  return R"({"url":")" + url + R"(",)" + std::string(rect) + "}";
}

// Accepted are widths from 320 to 560, heights from 300 to 560 and positions from zero up, with
// fractions allowed. NaN is tried in each field because every ordered comparison with it is false,
// so a test for too small or too large alone would let it through.
TEST(WeChatAuthRect, BothEndsOfEachRangePassAndAnythingElseIsRefused) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    AuthRect rect;
    bool accepted;
  };
  const Case cases[] = {
      {{0, 0, 320, 300}, true},    {{0, 0, 560, 560}, true},    {{12.5, 7.25, 400, 450}, true},
      {{0, 0, 319.9, 300}, false}, {{0, 0, 560.5, 300}, false}, {{0, 0, 320, 299}, false},
      {{0, 0, 320, 560.5}, false}, {{-1, 0, 320, 300}, false},  {{0, -0.1, 320, 300}, false},
      {{nan, 0, 320, 300}, false}, {{0, nan, 320, 300}, false}, {{0, 0, nan, 300}, false},
      {{0, 0, 320, nan}, false},   {{inf, 0, 320, 300}, false}, {{0, 0, 320, inf}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted_auth_rect(c.rect), c.accepted)
        << c.rect.x << " " << c.rect.y << " " << c.rect.width << " " << c.rect.height;
  }
}

class WeChatAuthCommandsTest : public testing::CommandFixture {
 protected:
  WeChatAuthCommandsTest() {
    framework::WindowOptions o;
    o.label = "main";
    // The inner width of 800 is the bound that the check for leaving the main window is measured
    // against below.
    o.inner_size = {800, 600};
    auto made = app_.create_window(o);
    EXPECT_TRUE(made);
    (*made)->attach_native_handle(0x2002);
    // Empties the queue, so that a later count of queued tasks covers only the commands' own jobs.
    app_.run_pending();
  }
  // The loop must be told to exit before the thread member is destroyed: its destructor joins, and
  // would otherwise wait for a loop that never ends.
  ~WeChatAuthCommandsTest() override { stop_main_thread(); }

  // A call whose answer comes later.
  std::future<std::string> start(std::string command, std::string args) {
    // The command blocks until it is answered, so it runs on a thread of its own while the test
    // plays the main thread.
    return std::async(std::launch::async,
                      [this, command = std::move(command), args = std::move(args)] { return outcome(command, args); });
  }
  void run_main_thread() {
    main_thread_ = std::jthread([this] { (void)app_.run(); });
  }
  // May be called twice, by a test and again by the destructor; after the join the thread is no
  // longer joinable and the second call does nothing.
  void stop_main_thread() {
    if (!main_thread_.joinable()) return;
    app_.exit(0);
    main_thread_.join();
  }
  bool wait_for_queued_job() {
    // Measured on the real clock, since a test may have frozen the project's own.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app_.queued_tasks() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Moves the frozen clock on in steps until the answer comes; the virtual time it took.
  base::Clock::duration advance_until_answered(base::FrozenClock& clock, std::future<std::string>& answer) {
    const auto started = base::Clock::now();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Each step waits 2 ms in real time and moves the frozen clock by 100 ms, so eight virtual
    // seconds take about 80 steps. The real deadline ends the loop if no answer comes, and the
    // caller's checks then fail.
    while (answer.wait_for(2ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      clock.advance(100ms);
    }
    return base::Clock::now() - started;
  }
  // Null while no sign-in view exists.
  std::shared_ptr<framework::Window> view() { return app_.get_window(kWeChatAuthLabel); }

  std::jthread main_thread_;
};

TEST_F(WeChatAuthCommandsTest, AddressAndRectangleAreCheckedBeforeTheMainThreadIsAsked) {
  EXPECT_EQ(outcome("open_wechat_auth_window", open_args(R"("x":0,"y":0,"width":320,"height":300)",
                                                         "http://open.weixin.qq.com/connect/qrconnect")),
            "微信授权地址不在允许范围内");
  EXPECT_EQ(outcome("open_wechat_auth_window", open_args(R"("x":0,"y":0,"width":319.9,"height":300)")),
            "微信授权区域尺寸无效");
  EXPECT_EQ(outcome("open_wechat_auth_window", open_args(R"("x":-1,"y":0,"width":320,"height":300)")),
            "微信授权区域尺寸无效");
  EXPECT_EQ(outcome("position_wechat_auth_window", R"({"x":0,"y":0,"width":320,"height":560.5})"),
            "微信授权区域尺寸无效");
  // All refusals so far were decided without queuing a job. No loop runs in this test, so a queued
  // call could not have been answered by the main thread.
  EXPECT_EQ(app_.queued_tasks(), 0u);
  // The address is bad too, but the missing height is reported: arguments are read completely
  // before the address is checked.
  EXPECT_EQ(outcome("open_wechat_auth_window", R"({"url":"x","x":0,"y":0,"width":320})"),
            "invalid args `height` for command `open_wechat_auth_window`: command open_wechat_auth_window missing "
            "required key height");
}

TEST_F(WeChatAuthCommandsTest, OpenPositionAndCloseOnARunningMainThread) {
  run_main_thread();
  // Without a view, positioning answers false and closing succeeds; neither is an error.
  EXPECT_EQ(outcome("position_wechat_auth_window", R"({"x":0,"y":0,"width":320,"height":300})"), "ok:false");
  EXPECT_EQ(outcome("close_wechat_auth_window", "{}"), "ok:null");
  EXPECT_EQ(outcome("open_wechat_auth_window", open_args()), "ok:true");
  EXPECT_EQ(outcome("open_wechat_auth_window", open_args(R"("x":20,"y":0,"width":320,"height":300)")), "ok:true");
  // The second open reuses the view, so there are two windows: the main one and the view.
  EXPECT_EQ(app_.windows().size(), 2u) << "one view, navigated";
  EXPECT_EQ(outcome("position_wechat_auth_window", R"({"x":30,"y":0,"width":320,"height":300})"), "ok:true");
  // Positions are relative to the main window, so x 30 lands 30 to the right of its own position.
  EXPECT_EQ(view()->outer_position().x, app_.get_window("main")->outer_position().x + 30);
  // The size is allowed, but 481.5 + 320 = 801.5 passes the main window's width of 800.
  EXPECT_EQ(outcome("open_wechat_auth_window", open_args(R"("x":481.5,"y":0,"width":320,"height":300)")),
            "微信授权区域超出主窗口");
  view()->set_fault(framework::WindowFault::SetPosition, "refused");
  EXPECT_EQ(outcome("position_wechat_auth_window", R"({"x":0,"y":0,"width":320,"height":300})"),
            "定位微信授权页失败: refused");
  EXPECT_EQ(outcome("close_wechat_auth_window", "{}"), "ok:null");

  // Once the loop has stopped nothing queued would run: both say so at once.
  stop_main_thread();
  EXPECT_EQ(outcome("open_wechat_auth_window", open_args()), "调度微信授权页创建失败: the event loop has stopped");
  EXPECT_EQ(outcome("position_wechat_auth_window", R"({"x":0,"y":0,"width":320,"height":300})"),
            "调度微信授权页定位失败: the event loop has stopped");
}

TEST_F(WeChatAuthCommandsTest, AStalledMainThreadTimesOutAtEightSecondsAndTheLateJobOpensNothing) {
  base::FrozenClock clock;
  auto open = start("open_wechat_auth_window", open_args());
  // Time may only move once the job is queued, so that the wait being timed is the one for the
  // main thread.
  ASSERT_TRUE(wait_for_queued_job());
  const auto waited = advance_until_answered(clock, open);
  ASSERT_EQ(open.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(open.get(), "打开微信授权页超时");
  EXPECT_GE(waited, 8s) << "it gave up early";
  // The job is still in the queue after the timeout and does run now; it has to notice that its
  // caller has gone.
  EXPECT_EQ(app_.run_pending(), 1u);
  EXPECT_EQ(view(), nullptr) << "the page was told the open failed; no window may appear now";

  auto position = start("position_wechat_auth_window", R"({"x":0,"y":0,"width":320,"height":300})");
  ASSERT_TRUE(wait_for_queued_job());
  EXPECT_GE(advance_until_answered(clock, position), 8s);
  EXPECT_EQ(position.get(), "定位微信授权页超时");
  // Runs the late positioning job too, so the queue is empty when the test ends.
  app_.run_pending();
}

TEST_F(WeChatAuthCommandsTest, AJobAlreadyRunningWhenTheTimeRunsOutIsWaitedFor) {
  base::FrozenClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool creating = false;
  bool released = false;
  // Holds the main thread inside the creation of the sign-in view until the test releases it.
  // Other windows pass through.
  app_.on_window_created([&](const framework::Window& w) {
    if (w.label() != kWeChatAuthLabel) return;
    std::unique_lock lock(mutex);
    creating = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  auto open = start("open_wechat_auth_window", open_args());
  // The job is queued before the loop starts, so it is waiting when the main thread begins.
  ASSERT_TRUE(wait_for_queued_job());
  run_main_thread();
  {
    std::unique_lock lock(mutex);
    // Proves that the job has begun before time is moved on; a job not yet started would be given
    // up as in the previous test.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return creating; }));
  }
  // Well past the limit while the window is being made.
  for (int i = 0; i < 200 && open.wait_for(5ms) != std::future_status::ready; ++i) clock.advance(100ms);
  // Up to 200 steps of 100 ms make 20 virtual seconds, far beyond the limit of eight, yet the
  // command must still be waiting.
  EXPECT_NE(open.wait_for(0s), std::future_status::ready) << "answered while its window was still being made";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  // Once released, the creation counts as a success even though the limit passed long ago.
  EXPECT_EQ(open.get(), "ok:true");
  EXPECT_TRUE(view() && view()->is_visible());
}

TEST(WeChatAuthChannel, AJobDroppedUnrunClosesItsChannel) {
  // Runtime and promise live outside the inner block, so the waiting command can still answer
  // after the application is destroyed.
  base::Runtime runtime(2, 2);
  std::promise<framework::InvokeAnswer> promise;
  auto answer = promise.get_future();
  {
    framework::App app;
    framework::InvokeRequest request;
    request.command = "open_wechat_auth_window";
    request.args_text = open_args();
    request.window_label = request.webview_label = "main";
    framework::Responder responder([&promise](framework::InvokeAnswer a) { promise.set_value(std::move(a)); });
    ASSERT_TRUE(invoke_handler(app, runtime, request, responder));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app.queued_tasks() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The job must be queued and not run when the block ends; destroying the application then
    // drops it.
    ASSERT_EQ(app.queued_tasks(), 1u);
  }  // the application goes with its queue
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  // The answer names the closed channel and not a timeout, so the command noticed the dropped job
  // itself.
  EXPECT_EQ(answer.get().error, "微信授权页创建结果通道提前关闭");
  runtime.shutdown();
}

}  // namespace
}  // namespace voxella::app::commands
