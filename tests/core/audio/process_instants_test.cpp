#include "core/audio/process_instants.h"

#include <gtest/gtest.h>

#include <chrono>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

// One process, one reference instant: the cases run in order on the same values.
TEST(ProcessInstants, SetOnceReadableWithoutSettingAndTheKeyDownDelay) {
  base::FrozenClock clock;
  const auto t0 = base::Clock::now();
  EXPECT_FALSE(process_start_instant_if_set().has_value());
  EXPECT_EQ(key_down_to_now_ms(t0), 0u);  // not set: 0, and reading did not set it
  EXPECT_FALSE(process_start_instant_if_set().has_value());

  const auto start = process_start_instant();
  EXPECT_EQ(start, t0);
  clock.advance(1s);
  EXPECT_EQ(process_start_instant(), start);  // never moved by a later caller
  EXPECT_EQ(process_start_instant_if_set(), start);
  EXPECT_EQ(key_down_to_now_ms(base::Clock::now()), 0u);  // no key-down yet

  record_trigger_key_down(base::Clock::now());
  EXPECT_EQ(last_key_down_us().load(), 1'000'000u);
  struct Case {
    std::chrono::microseconds after;
    std::uint64_t ms;
  };
  for (const Case c : {Case{0us, 0}, Case{999us, 0}, Case{1000us, 1}, Case{250'700us, 250}}) {
    EXPECT_EQ(key_down_to_now_ms(base::Clock::now() + c.after), c.ms) << c.after.count();
  }
  EXPECT_EQ(key_down_to_now_ms(base::Clock::now() - 1ms), 0u);  // a key-down after now
}

}  // namespace
}  // namespace voxella::core
