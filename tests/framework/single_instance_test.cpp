// The single-instance guard between real processes: this suite's own executable, started again
// as a child that takes the guard over the simulated desktop's instance port (Linux only; the
// message's form is checked everywhere).

#include "framework/single_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "support/temp_folder.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sim/sim_instances.h"

extern char** environ;
#endif

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

TEST(SecondLaunchMessage, RoundTripsAndRefusesEveryOtherShape) {
  const SecondLaunch launch{{"C:\\voxella.exe", "voxella://auth-callback?code=1", "引号\"与\\"}, "C:\\Users\\me"};
  auto decoded = decode_second_launch(encode_second_launch(launch));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, launch);
  EXPECT_EQ(encode_second_launch({{}, ""}), R"({"args":[],"cwd":""})");
  for (const char* bad : {"", "{", "[]", "null", R"({"args":["a"]})", R"({"cwd":"x"})", R"({"args":"a","cwd":"x"})",
                          R"({"args":[1],"cwd":"x"})", R"({"args":[],"cwd":1})", R"({"args":[],"cwd":"x","more":1})"}) {
    EXPECT_FALSE(decode_second_launch(bad)) << bad;
  }
}

#if !defined(_WIN32)

namespace fs = std::filesystem;
namespace os = platform::os;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kName = "com.example.test-instance";
constexpr const char* kChildSwitch = "VOXELLA_INSTANCE_CHILD";
// A child's exit codes.
constexpr int kFirst = 10;
constexpr int kHandedOver = 11;
constexpr int kFailed = 12;
constexpr int kUnguarded = 13;
// Bounds on one child: a loaded 2-core machine starting many at once.
constexpr auto kChildLimit = std::chrono::seconds{30};
// A child's own hand-over may take longer than the program's 5 s there (a sanitizer build starts
// slowly), and a first instance waits longer than that for it.
constexpr auto kChildHandOver = std::chrono::seconds{15};
constexpr auto kFirstWaits = std::chrono::seconds{20};

// The child: takes the guard over the folder named in the switch and says by its exit code what it
// became. A first instance waits for one hand-over ("probe") or until it is killed ("hold").
TEST(SingleInstanceChild, TakesTheGuard) {
  const char* child_switch = std::getenv(kChildSwitch);
  if (child_switch == nullptr) GTEST_SKIP() << "run by the suite's own cases as a child";
  const std::string text(child_switch);
  const std::string mode = text.substr(0, text.find(':'));
  const fs::path data = text.substr(text.find(':') + 1);
  auto port = platform::sim::make_sim_instances(data);
  auto started = take_single_instance(*port, kName, SecondLaunch{{"child", mode}, data.string()}, kChildHandOver);
  if (!started) std::_Exit(kFailed);
  if (started->role == InstanceStart::Role::HandedOver) std::_Exit(kHandedOver);
  if (started->role == InstanceStart::Role::Unguarded) std::_Exit(kUnguarded);
  App app;
  bool called = false;
  started->guard.queue->attach(app,
                               [&called](App&, const std::vector<std::string>&, const std::string&) { called = true; });
  const auto until = SteadyClock::now() + (mode == "hold" ? kChildLimit : kFirstWaits);
  while ((mode == "hold" || !called) && SteadyClock::now() < until) {
    app.run_pending();
    ::poll(nullptr, 0, 5);
  }
  std::_Exit(kFirst);
}

class ChildProcess {
 public:
  ChildProcess(const std::string& mode, const fs::path& data) {
    const std::string filter = "--gtest_filter=SingleInstanceChild.TakesTheGuard";
    const std::string env_entry = std::string(kChildSwitch) + "=" + mode + ":" + data.string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(env_entry.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code, or -1 when the child had not ended within `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit)) {
    const auto until = SteadyClock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (SteadyClock::now() >= until) return -1;
      ::poll(nullptr, 0, 5);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(SingleInstance, TwoSimultaneousStartsMakeExactlyOneFirstInstanceEveryRound) {
  test_support::TempFolder data("voxella-instance-rounds-");
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    ChildProcess a("probe", data.path());
    ChildProcess b("probe", data.path());
    ASSERT_GT(a.pid(), 0);
    ASSERT_GT(b.pid(), 0);
    const int ea = a.wait();
    const int eb = b.wait();
    ASSERT_TRUE((ea == kFirst && eb == kHandedOver) || (ea == kHandedOver && eb == kFirst))
        << "round " << round << ": exit codes " << ea << " and " << eb;
  }
}

// Hands a launch over once a child holds the guard (a child just started may not hold it yet).
bool hand_over_to_child(os::InstancePort& port) {
  const auto until = SteadyClock::now() + kChildLimit;
  for (;;) {
    auto sent = port.hand_over(kName, encode_second_launch({{"probe"}, ""}), std::chrono::seconds{5});
    if (sent) return true;
    if (sent.error() != os::kErrorFileNotFound || SteadyClock::now() >= until) return false;
    ::poll(nullptr, 0, 10);
  }
}

TEST(SingleInstance, AfterTheFirstIsKilledTheNextStartIsFirst) {
  test_support::TempFolder data("voxella-instance-kill-");
  ChildProcess holder("hold", data.path());
  auto port = platform::sim::make_sim_instances(data.path());
  // Acknowledged: the holder has the guard and serves.
  ASSERT_TRUE(hand_over_to_child(*port));
  ChildProcess second("probe", data.path());
  EXPECT_EQ(second.wait(), kHandedOver);
  holder.kill9();
  ChildProcess next("probe", data.path());
  // Acknowledged by the new holder, which then ends as the first.
  ASSERT_TRUE(hand_over_to_child(*port));
  EXPECT_EQ(next.wait(), kFirst);
}

TEST(SingleInstance, AHolderThatNeverAnswersLeavesTheLaterStartAnError) {
  test_support::TempFolder data("voxella-instance-silent-");
  auto port = platform::sim::make_sim_instances(data.path());
  base::CapturedLines lines;
  // Refuses every message: no acknowledgement comes.
  auto hold = port->create_instance_guard(
      kName, [](std::string) { return os::HandOverVerdict::Refuse; }, [](std::string) {});
  ASSERT_TRUE(hold);
  auto later = take_single_instance(*port, kName, {{"x"}, ""}, std::chrono::milliseconds{2000});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Access is denied. (os error 5)");
}

TEST(SingleInstance, MalformedMessagesAreDroppedWithALineAndTheFirstKeepsServing) {
  test_support::TempFolder data("voxella-instance-bad-");
  auto port = platform::sim::make_sim_instances(data.path());
  base::CapturedLines lines;
  auto first = take_single_instance(*port, kName, {{"first"}, ""});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role, InstanceStart::Role::First);
  EXPECT_EQ(port->hand_over(kName, "{not json", std::chrono::seconds{5}).error(), os::kErrorAccessDenied);
  EXPECT_EQ(port->hand_over(kName, R"({"args":[1],"cwd":""})", std::chrono::seconds{5}).error(),
            os::kErrorAccessDenied);
  EXPECT_TRUE(lines.contains_fragment("[single-instance] hand-over dropped: a malformed message: "));

  // Calls that arrive before the application exists are kept, then delivered in order.
  auto later = take_single_instance(*port, kName, {{"second", "a"}, "/w"});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->role, InstanceStart::Role::HandedOver);
  ASSERT_TRUE(port->hand_over(kName, encode_second_launch({{"third"}, ""}), std::chrono::seconds{5}));
  App app;
  std::vector<std::string> firsts;
  first->guard.queue->attach(
      app, [&](App&, const std::vector<std::string>& args, const std::string&) { firsts.push_back(args.front()); });
  app.run_pending();
  EXPECT_EQ(firsts, (std::vector<std::string>{"second", "third"}));
  first->guard.queue->detach();
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace voxella::framework
