#pragma once
// The program's log output. Fixed, bracket-tagged lines ("[runtime] ...") go unfiltered to the
// line sink, one write per line so lines from many threads never interleave. Everything else goes
// through the leveled spdlog logger, filtered by SPDLOG_LEVEL.
//
// Real-time threads (input hooks, the audio callback) never call the sink themselves: their lines
// go through a bounded buffer to a writer thread (log_line_realtime), so a slow stderr or a busy
// sink can never stall them.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxella::base {

// Receives one finished line without its trailing newline.
using LineSink = std::function<void(std::string_view line)>;

// Writes `line` and a newline to stderr in a single write(2).
void write_stderr_line(std::string_view line);

// Sends one line to the current sink (stderr unless a test replaced it).
void log_line(std::string_view line);

template <class... Args>
void log_linef(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Longest real-time line (longer ones are cut) and the lines the buffer holds.
inline constexpr std::size_t kRealtimeLineMax = 240;
inline constexpr std::size_t kRealtimeLineSlots = 64;

// For real-time threads: copies `line` into the bounded buffer the writer thread hands to the
// sink. Never waits, locks or allocates once the writer runs (init_logging starts it); a full
// buffer drops the line and counts it.
void log_line_realtime(std::string_view line);

template <class... Args>
void log_linef_realtime(fmt::format_string<Args...> format, Args&&... args) {
  std::array<char, kRealtimeLineMax> text;
  const auto written = fmt::format_to_n(text.data(), text.size(), format, std::forward<Args>(args)...);
  log_line_realtime(std::string_view(text.data(), std::min(written.size, text.size())));
}

// Real-time lines dropped because the buffer was full.
std::uint64_t realtime_lines_dropped();

// Blocks until every real-time line handed in so far has reached the sink (tests, shutdown).
void flush_realtime_lines();

// Replaces the sink and returns the previous one; an empty sink restores stderr.
LineSink set_line_sink(LineSink sink);

// Configures the leveled logger from SPDLOG_LEVEL (default "info"); call once at start-up.
void init_logging();

// Test helper: collects every line logged while it lives, restoring the previous sink after.
class CapturedLines {
 public:
  CapturedLines();
  ~CapturedLines();
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;
  // True when some line contains `fragment`.
  bool contains_fragment(std::string_view fragment) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LineSink previous_;
};

}  // namespace voxella::base
