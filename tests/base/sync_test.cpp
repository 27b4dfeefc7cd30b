/*
 * Checks that an exception thrown while a lock is held for writing poisons it, while a failed
 * reader or a guard first taken during an unwind does not. Poisoning shows up as an error from the
 * next lock call, with the data still in place. The last test checks the form of generated ids.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/ids.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

TEST(Mutex, FailureInsideAGuardPoisonsTheLock) {
  Mutex<std::vector<int>> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    (*g)->push_back(1);
  }
  EXPECT_FALSE(m.is_poisoned());
  // The throw destroys g during the unwind, and that poisons the lock. Nothing is rolled back: the
  // 2 stays, so the size read below is 2.
  EXPECT_THROW(
      {
        auto g = m.lock();
        (*g)->push_back(2);
        throw std::runtime_error("half-done update");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kPoisonedLockText);
  EXPECT_EQ(m.lock_ignoring_poison()->size(), 2u);
}

TEST(Mutex, GuardTakenDuringAnUnwindDoesNotPoison) {
  Mutex<int> m;
  struct Cleanup {
    Mutex<int>* m;
    ~Cleanup() {
      auto g = m->lock();  // taken while an exception is already in flight
      if (g.ok()) **g += 1;
    }
  };
  try {
    Cleanup c{&m};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  // The exception was in flight before the guard was taken, so it must not count against the lock.
  // The 1 below proves that the destructor did get its guard.
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock_ignoring_poison(), 1);
}

TEST(RwLock, OnlyAFailedWriterPoisons) {
  RwLock<int> lock(5);
  try {
    auto r = lock.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  try {
    auto w = lock.write();
    **w = 6;
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.read().error(), kPoisonedLockText);
  EXPECT_EQ(lock.write().error(), kPoisonedLockText);
}

TEST(Ids, PrefixedLowerCaseVersion4) {
  for (const std::string& id : {new_task_id(), new_trace_id(), new_help_me_do_task_id()}) {
    // The uuid is the last 36 characters, so size - 37 is the index just before it: for "task-"
    // plus a uuid, 41 - 37 = 4, the dash.
    const auto dash = id.find_last_of('-', id.size() - 37);
    const std::string uuid = id.substr(id.size() - 36);
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(uuid[14], '4') << id;  // version nibble
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << id;  // variant
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[i], '-');
    for (char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
  EXPECT_EQ(new_task_id().rfind("task-", 0), 0u);
  EXPECT_EQ(new_trace_id().rfind("trace-", 0), 0u);
  EXPECT_EQ(new_help_me_do_task_id().rfind("hmd-task-", 0), 0u);
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

}  // namespace
}  // namespace voxella::base
