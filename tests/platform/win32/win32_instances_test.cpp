// The named-mutex instance port under the Win32 build: one holder per name, messages handed to
// it and acknowledged, a refused one unanswered, and the name free again once it is released.
// Only the Win32 build compiles this.
#if defined(_WIN32)

#include "platform/win32/win32_instances.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/platform_test_support.h"

namespace voxella::platform::win32 {
namespace VOXELLA_FILE_LOCAL {

constexpr auto kAckWait = std::chrono::milliseconds{5000};

TEST(Win32Instances, OneHolderPerNameReceivesWhatLaterOnesHandOver) {
  // Named mutexes are visible to other processes, so a fixed name could collide with another run
  // of this test.
  const std::string name = testing::unique_name("voxella-instance-test");
  auto port = make_win32_instances();
  // The receiver captures these three by reference; they are declared before `hold` so that they
  // outlive the guard.
  std::mutex mutex;
  std::vector<std::string> received;
  os::HandOverVerdict verdict = os::HandOverVerdict::Accept;
  auto hold = port->create_instance_guard(
      name,
      [&](std::string message) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(message));
        return verdict;
      },
      [](std::string) {});
  ASSERT_TRUE(hold) << os::system_error_text(hold.error());

  // A separate port object stands in for a later process; what it shares with the first is the
  // name.
  auto later = make_win32_instances();
  auto second = later->create_instance_guard(
      name, [](std::string) { return os::HandOverVerdict::Accept; }, [](std::string) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), os::kErrorAlreadyExists);
  ASSERT_TRUE(later->hand_over(name, R"({"args":["a"],"cwd":"C:\\"})", kAckWait));
  ASSERT_TRUE(later->hand_over(name, std::string(os::kMaxHandOverBytes, 'x'), kAckWait)) << "64 KiB exactly";
  {
    // The acknowledgement follows the receiver's verdict, so both messages are already stored
    // here.
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], R"({"args":["a"],"cwd":"C:\\"})");
    EXPECT_EQ(received[1].size(), os::kMaxHandOverBytes);
  }
  EXPECT_EQ(later->hand_over(name, std::string(os::kMaxHandOverBytes + 1, 'x'), kAckWait).error(),
            os::kErrorInvalidParameter);
  {
    // The receiver reads `verdict` under this lock while serving, so it is changed under it too.
    std::lock_guard lock(mutex);
    verdict = os::HandOverVerdict::Refuse;
  }
  // Checks only that the hand-over fails, not with which error.
  EXPECT_FALSE(later->hand_over(name, "refused", kAckWait)) << "no acknowledgement";

  // With the holder gone the error becomes "not found", which sets an absent holder apart from one
  // that refuses.
  hold->reset();
  EXPECT_EQ(later->hand_over(name, "anyone?", kAckWait).error(), os::kErrorFileNotFound);
  // The new guard is a temporary, released again at the end of this statement.
  EXPECT_TRUE(later->create_instance_guard(
      name, [](std::string) { return os::HandOverVerdict::Accept; }, [](std::string) {}));
}

}  // namespace
}  // namespace voxella::platform::win32

#endif  // defined(_WIN32)
