/*
 * Checks the per-recording timing and level metrics: stage times relative to a creation time,
 * values that are written once, a peak that only rises, and the helpers that scale numbers and
 * name sample formats. Fields start at zero, and the first successful write to a set-once field
 * decides its value for good. Time points are passed in by the tests, so the results do not depend
 * on the real clock.
 */
#include "core/audio/audio_pipeline_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed, non-zero origin leaves room for time points before creation.
const AudioPipelineMetrics::TimePoint kCreated{seconds{1000}};

TEST(AudioPipelineMetrics, StartsAllZero) {
  const AudioPipelineMetrics m(kCreated);
  const AudioPipelineSnapshot s = m.snapshot();
  EXPECT_EQ(s.capture_to_first_cb_ms, 0u);
  EXPECT_EQ(s.first_cb_samples, 0u);
  EXPECT_EQ(s.capture_peak_e6, 0u);
  EXPECT_EQ(s.dsp_avg_gain_e3, 0u);
  EXPECT_FALSE(s.prewarm);
  EXPECT_FALSE(s.stream_rebuilt);
  EXPECT_EQ(s.capture_fmt, kCaptureFmtUnknown);
}

// Results are raised to at least 1, because a stored 0 would look the same as a field that was
// never written.
TEST(AudioPipelineMetrics, CaptureRelativeMillisecondsNeverReadZero) {
  struct Case {
    const char* name;
    std::uint64_t start_offset_ms;
    AudioPipelineMetrics::TimePoint now;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"same instant", 0, kCreated, 1},
      {"within the first millisecond", 0, kCreated + microseconds{999}, 1},
      {"whole milliseconds are truncated", 0, kCreated + microseconds{12'999}, 12},
      {"clock behind creation", 0, kCreated - milliseconds{5}, 1},
      // A hot stream parked for 30 s counts from the hand-over, not from its creation.
      {"hot stream hand-over", 30'000, kCreated + milliseconds{30'042}, 42},
      {"before the hand-over offset", 30'000, kCreated + milliseconds{29'000}, 1},
  };
  for (const Case& c : cases) {
    AudioPipelineMetrics m(kCreated);
    // The offset is subtracted from the time since creation: 30042 − 30000 = 42. At 29000 the
    // difference would be negative, and it must give 1 rather than wrap around as an unsigned
    // number.
    m.capture_start_offset_ms = c.start_offset_ms;
    EXPECT_EQ(m.capture_relative_ms(c.now), c.expected) << c.name;
  }
}

TEST(AudioPipelineMetrics, SetOnceKeepsTheFirstValue) {
  AudioPipelineMetrics m(kCreated);
  EXPECT_TRUE(m.set_stage_once(m.capture_to_preprocessor_chunk_ms, kCreated + milliseconds{80}));
  // The return value tells whether this call stored its value; the later 180 is refused and 80
  // stays.
  EXPECT_FALSE(m.set_stage_once(m.capture_to_preprocessor_chunk_ms, kCreated + milliseconds{180}));
  EXPECT_EQ(m.capture_to_preprocessor_chunk_ms.load(), 80u);

  EXPECT_TRUE(AudioPipelineMetrics::set_value_once(m.first_cb_samples, 480));
  EXPECT_FALSE(AudioPipelineMetrics::set_value_once(m.first_cb_samples, 960));
  EXPECT_EQ(m.first_cb_samples.load(), 480u);
}

TEST(AudioPipelineMetrics, ConcurrentWritersAgreeOnOneWinnerAndTheLargestPeak) {
  auto m = std::make_shared<AudioPipelineMetrics>(kCreated);
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([m, t, &winners] {
      // Thread t offers t × 1000 to t × 1000 + 999, so the threads' ranges do not overlap and the
      // largest value overall is 7999, from the last thread.
      for (int i = 0; i < 1000; ++i) m->raise_capture_peak(static_cast<std::uint64_t>(t * 1000 + i));
      if (m->set_stage_once(m->capture_to_ws_send_ms, kCreated + milliseconds{10 + t})) ++winners;
    });
  }
  // All threads must be joined before the checks: they use `winners` by reference, and destroying
  // a joinable std::thread ends the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
  // Any thread may win, so the stored time can be anything from 10 to 17 and only the lower bound
  // is checked.
  EXPECT_GE(m->capture_to_ws_send_ms.load(), 10u);
  EXPECT_EQ(m->capture_peak_e6.load(), static_cast<std::uint64_t>((kThreads - 1) * 1000 + 999));
}

TEST(AudioPipelineMetrics, PeakIsNeverLowered) {
  AudioPipelineMetrics m(kCreated);
  m.raise_capture_peak(500);
  m.raise_capture_peak(200);
  EXPECT_EQ(m.capture_peak_e6.load(), 500u);
}

TEST(AudioPipelineMetrics, CaptureFormatLabels) {
  struct Case {
    std::uint8_t code;
    const char* label;
  };
  const Case cases[] = {{0, "unknown"}, {1, "f32"}, {2, "i16"}, {3, "u16"}, {4, "unknown"}, {255, "unknown"}};
  // Codes outside the known range fall back to "unknown". The cast to int makes a failure print
  // the number, as a std::uint8_t would be streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(capture_format_label(c.code), c.label) << int{c.code};
}

TEST(AudioPipelineMetrics, ScaledMetricTruncatesAndSaturates) {
  struct Case {
    double value;
    double scale;
    std::uint64_t expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0.1234567 × 1e6 is 123456.7 and loses its fraction. 1e30 × 1e6 is far beyond 64 bits, where a
  // plain cast would be undefined behaviour, so it gives the maximum. Infinity does not saturate:
  // like NaN and negative values it gives 0.
  const Case cases[] = {
      {0.1234567, 1e6, 123456},
      {1.0, 1e3, 1000},
      {0.0, 1e6, 0},
      {-0.5, 1e6, 0},
      {std::nan(""), 1e6, 0},
      {inf, 1e6, 0},
      {1e30, 1e6, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled_metric(c.value, c.scale), c.expected) << c.value;
}

}  // namespace
}  // namespace voxella::core
