#pragma once
// The program's log output. Fixed, bracket-tagged lines ("[runtime] ...") go unfiltered to the
// line sink, one write per line so lines from many threads never interleave. Everything else goes
// through the leveled spdlog logger, filtered by SPDLOG_LEVEL.

#include <fmt/format.h>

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
