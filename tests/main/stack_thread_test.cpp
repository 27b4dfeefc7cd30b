/*
 * Starts real threads through StackThread and checks what comes back: the stack size and name seen
 * by the body, the error text left by a throwing body, the refusal of an unusable stack size, and
 * the join done on destruction. Bodies write to the test's locals by reference, so a started
 * thread must be joined, or its owner destroyed, before those locals are read.
 */
#include "main/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

namespace voxella::main {
namespace VOXELLA_FILE_LOCAL {

constexpr std::size_t kEightMiB = 8 * 1024 * 1024;

TEST(StackThread, RunsTheBodyWithTheRequestedStackAndName) {
  std::size_t stack_bytes = 0;
  std::string name;
  // Bigger than the usual default, so a thread made without the attribute would fail the check.
  const std::size_t requested = 2 * kEightMiB;
  auto thread = StackThread::start("a-rather-long-thread-name", requested, [&] {
    pthread_attr_t attr;
    // A failed ASSERT here returns from the lambda only; stack_bytes then stays 0 and the size
    // check after join fails.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack_bytes), 0);
    pthread_attr_destroy(&attr);
    char buffer[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), buffer, sizeof buffer), 0);
    name = buffer;
  });
  ASSERT_TRUE(thread.ok()) << thread.error();
  ASSERT_TRUE(thread->join().ok());
  EXPECT_GE(stack_bytes, requested);
  // Linux keeps 15 bytes of a thread name plus the terminator, so the 25-character name arrives
  // cut after "long-t".
  EXPECT_EQ(name, "a-rather-long-t");
}

TEST(StackThread, AnExceptionInTheBodyBecomesTheJoinError) {
  struct Case {
    void (*body)();
    const char* error;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("built-in value broke"); }, "built-in value broke"},
      {[] { throw 7; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    auto thread = StackThread::start("failing", kEightMiB, c.body);
    ASSERT_TRUE(thread.ok());
    const auto joined = thread->join();
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error(), c.error);
    // The first join used up the thread, so a second one is a caller error and throws instead of
    // repeating the stored text.
    EXPECT_THROW((void)thread->join(), std::logic_error);
  }
}

TEST(StackThread, RefusedStackSizeIsReportedWithTheOsError) {
  bool ran = false;
  // One byte is below the smallest stack pthreads accepts, so the start fails before the body can
  // run.
  auto thread = StackThread::start("tiny", 1, [&ran] { ran = true; });
  ASSERT_FALSE(thread.ok());
  EXPECT_NE(thread.error().find("os error"), std::string::npos) << thread.error();
  EXPECT_FALSE(ran);
}

TEST(StackThread, DestructorJoinsAThreadNobodyJoined) {
  bool finished = false;
  {
    auto thread = StackThread::start("unjoined", kEightMiB, [&finished] { finished = true; });
    ASSERT_TRUE(thread.ok());
    // Ownership moves out of the result, so the closing brace must join exactly once, through
    // moved.
    StackThread moved(std::move(thread).value());
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace voxella::main
