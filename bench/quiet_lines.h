#pragma once
// Silences the program's bracketed log lines while a benchmark runs: they would flood the
// output and time stderr writes instead of the code under test.

#include "base/log.h"

namespace voxella::bench {

class QuietLines {
 public:
  QuietLines() : previous_(base::set_line_sink([](std::string_view) {})) {}
  ~QuietLines() { base::set_line_sink(previous_); }
  QuietLines(const QuietLines&) = delete;
  QuietLines& operator=(const QuietLines&) = delete;

 private:
  base::LineSink previous_;
};

}  // namespace voxella::bench
