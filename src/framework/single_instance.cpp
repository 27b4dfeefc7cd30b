/*
 * Settles which process runs as the first one and carries a later launch's arguments to it.
 * take_single_instance alternates between trying for the guard and handing over to its holder; the
 * receiver it installs decodes each message and pushes it to a SecondLaunchQueue. The queue stores
 * launches until attach gives it an app, posts them to the main thread from then on, and is closed
 * for good by detach. One mutex covers the queue's state.
 */
#include "framework/single_instance.h"

#include <fmt/format.h>

#include "base/json/value.h"
#include "base/log.h"

namespace voxella::framework {
namespace {

namespace os = platform::os;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kArgsField = "args";
constexpr std::string_view kCwdField = "cwd";
constexpr std::string_view kDroppedLine = "[single-instance] hand-over dropped: {}";
constexpr std::string_view kMalformedText = "a malformed message: {}";

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  base::json::Array args;
  for (const auto& arg : launch.args) args.emplace_back(arg);
  return base::json::write(
      base::json::Value(base::json::Object{{std::string(kArgsField), base::json::Value(std::move(args))},
                                           {std::string(kCwdField), base::json::Value(launch.cwd)}}));
}

base::Result<SecondLaunch> decode_second_launch(std::string_view message) {
  auto parsed = base::json::parse(message);
  if (!parsed) return base::Err(parsed.error());
  // Two members here and two successful lookups below together mean that no other key is present.
  if (!parsed->is_object() || parsed->as_object().size() != 2) {
    return base::Err(std::string("expected an object of args and cwd"));
  }
  const base::json::Value* args = parsed->find(kArgsField);
  const base::json::Value* cwd = parsed->find(kCwdField);
  if (!args || !args->is_array()) return base::Err(std::string("args is not an array"));
  if (!cwd || !cwd->is_string()) return base::Err(std::string("cwd is not a string"));
  SecondLaunch launch;
  for (const auto& arg : args->as_array()) {
    if (!arg.is_string()) return base::Err(std::string("an argument is not a string"));
    launch.args.push_back(arg.as_string());
  }
  launch.cwd = cwd->as_string();
  return launch;
}

void SecondLaunchQueue::push(SecondLaunch launch) {
  std::lock_guard lock(mutex_);
  // Tested before app_, which detach also clears: otherwise a late launch would be stored with
  // nobody left to take it.
  if (closed_) return;
  if (!app_) return waiting_.push_back(std::move(launch));
  post_locked(std::move(launch));
}

void SecondLaunchQueue::attach(App& app, SecondLaunchCallback callback) {
  std::lock_guard lock(mutex_);
  app_ = &app;
  // Shared, so that each posted task keeps the callback alive by itself.
  callback_ = std::make_shared<SecondLaunchCallback>(std::move(callback));
  // Drained under the lock, so a launch pushed meanwhile is posted after those that waited.
  while (!waiting_.empty()) {
    post_locked(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

void SecondLaunchQueue::detach() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  app_ = nullptr;
  waiting_.clear();
}

// Needs mutex_ held and app_ set. The task takes its own copies and so uses neither the queue nor
// the lock when it runs.
void SecondLaunchQueue::post_locked(SecondLaunch launch) {
  App* app = app_;
  // Once the loop has stopped the launch has nobody to reach; the process is ending.
  (void)app->run_on_main_thread(
      [app, callback = callback_, launch = std::move(launch)] { (*callback)(*app, launch.args, launch.cwd); });
}

base::Result<InstanceStart> take_single_instance(os::InstancePort& port, std::string_view name,
                                                 const SecondLaunch& self, std::chrono::milliseconds timeout) {
  // One deadline serves all rounds: with 5000 ms given and 1200 spent, the next hand-over gets
  // about 3800.
  const auto deadline = SteadyClock::now() + timeout;
  auto queue = std::make_shared<SecondLaunchQueue>();
  // Acknowledged on receipt, from the port's thread; the call itself waits for the main thread.
  os::HandOverReceiver receiver = [queue](std::string message) {
    auto launch = decode_second_launch(message);
    if (!launch) {
      base::log_linef(fmt::runtime(kDroppedLine), fmt::format(fmt::runtime(kMalformedText), launch.error()));
      return os::HandOverVerdict::Refuse;
    }
    queue->push(std::move(*launch));
    return os::HandOverVerdict::Accept;
  };
  os::HandOverRefusal refused = [](std::string reason) { base::log_linef(fmt::runtime(kDroppedLine), reason); };
  const std::string message = encode_second_launch(self);
  for (;;) {
    auto hold = port.create_instance_guard(name, receiver, refused);
    // The receiver shares this queue, so launches arriving before attach are kept in it.
    if (hold) return InstanceStart{InstanceStart::Role::First, InstanceGuard{std::move(*hold), queue}, {}};
    // Failing to make the guard for another reason is a role, not an error, so the caller can
    // still run.
    if (hold.error() != os::kErrorAlreadyExists) {
      return InstanceStart{InstanceStart::Role::Unguarded, {}, os::system_error_text(hold.error())};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Comes after a try for the guard, so even a zero timeout makes one attempt.
    if (left.count() <= 0) return base::Err(os::system_error_text(os::kWaitTimeout));
    auto sent = port.hand_over(name, message, left);
    if (sent) return InstanceStart{InstanceStart::Role::HandedOver, {}, {}};
    // The holder ended before it answered: the guard is free to be taken on the next round.
    if (sent.error() != os::kErrorFileNotFound) return base::Err(os::system_error_text(sent.error()));
  }
}

}  // namespace voxella::framework
