#pragma once
// The text paths' test bench: a RuntimeBench whose loop is not started, so a test runs one path at
// a time on the bench's runtime, with a recording rewrite service and the delivery entries
// replaced by recorders.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/text/rewrite_workers.h"
#include "app/runtime/text/text_path.h"
#include "core/config/context_router.h"
#include "support/runtime_bench.h"

namespace voxella::app::runtime::testing {

using RewriteAnswer = base::Result<core::RewriteOutcome>;

// The rewrite service as the workers see it: each call is recorded, then answered by `answer`
// (which may throw, as a faulty client would).
class FakeRewrite : public RewriteService {
 public:
  std::function<RewriteAnswer()> answer = [] {
    return RewriteAnswer(
        core::RewriteOutcome{"整理后", "v1", "doubao", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  };

  boost::asio::awaitable<RewriteAnswer> organize_with_budget(std::string base_url,
                                                             model::RewriteRequest request) override {
    record("organize_with_budget " + base_url, std::move(request));
    co_return answer();
  }
  boost::asio::awaitable<RewriteAnswer> call_rewrite(std::string base_url, model::RewriteRequest request,
                                                     std::uint64_t budget_ms, core::RewriteRetry retry) override {
    record("call_rewrite " + base_url + " budget=" + std::to_string(budget_ms) +
               (retry == core::RewriteRetry::None ? " no_retry" : " retry"),
           std::move(request));
    co_return answer();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<model::RewriteRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(std::string call, model::RewriteRequest request) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    requests_.push_back(std::move(request));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<model::RewriteRequest> requests_;
};

// The runtime state of a bench whose loop is not started: the test runs one path at a time on the
// bench's runtime, and reads what the workers sent straight from the channel.
class TextPathTest : public ::testing::Test {
 protected:
  TextPathTest() {
    RuntimeState& s = state();
    s.rewrite = rewrite;
    s.api_base_url = [] { return std::string("https://api.test"); };
    s.handlers.apply_short_organized = [this](RuntimeState&, std::string text) {
      delivered.push_back(std::move(text));
      return done();
    };
    s.handlers.polish_and_inject = [this](RuntimeState&, std::string text) {
      polished.push_back(std::move(text));
      return done();
    };
  }

  static boost::asio::awaitable<void> done() { co_return; }

  RuntimeState& state() { return bench.state(); }
  // A caret read for `trace` that ends at once with `read`.
  UiaPrefetch read_ahead(std::string trace, UiaCursorContext read) {
    auto result = std::make_shared<std::optional<UiaCursorContext>>();
    auto task = bench.runtime->spawn([](auto out, UiaCursorContext r) -> boost::asio::awaitable<void> {
      *out = std::move(r);
      co_return;
    }(result, std::move(read)));
    return UiaPrefetch{std::move(trace), std::move(task), result};
  }

  // Runs `path` to its end on the bench's runtime.
  void run(boost::asio::awaitable<void> path) {
    auto task = bench.runtime->spawn(std::move(path));
    auto joined = task.join();
    if (!joined) throw std::runtime_error(joined.error());
  }

  ActiveTask& start_task(PressType press = PressType::Short) {
    ActiveTask* task = state().coordinator.create_task(press, kBenchTarget);
    EXPECT_TRUE(task);
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Transcribing));
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Injecting));
    return *task;
  }

  void route_bench_window(Domain domain, Scene scene) {
    state().text_path.router = std::make_shared<const core::ContextRouter>(
        core::build_context_router({core::ProcessMapEntry{{kBenchTarget.app_name}, domain, scene, 0.9f, ""}}, {}));
  }

  void set_rollout(bool on) {
    state().text_path.rollout = core::make_rollout_config();
    core::store_rollout_config(*state().text_path.rollout, on);
  }

  // The one command a spawned worker sends, waited for in real time.
  RuntimeCommand next_event() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (std::chrono::steady_clock::now() < until) {
      if (auto command = state().command_receiver.try_recv()) return std::move(*command);
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    throw std::runtime_error("no worker event");
  }
  bool channel_empty() { return state().command_receiver.buffered() == 0; }

  bool logged(std::string_view line) const { return bench.lines.contains(std::string(line)); }
  bool logged_containing(std::string_view part) const {
    const auto all = bench.lines.lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  RuntimeBench bench;
  std::shared_ptr<FakeRewrite> rewrite = std::make_shared<FakeRewrite>();
  std::vector<std::string> delivered;
  std::vector<std::string> polished;
};

}  // namespace voxella::app::runtime::testing
