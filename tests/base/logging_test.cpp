#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <sstream>

#include "base/log.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

// The one initialisation of this process: without the filter variable the logger passes only
// errors, while the program's tagged lines, which never pass through it, always show.
TEST(Logging, WithoutTheFilterVariableOnlyErrorsPassAndTaggedLinesAlwaysShow) {
#ifdef _WIN32
  ::_putenv_s("SPDLOG_LEVEL", "");  // an empty value removes the variable there
#else
  ::unsetenv("SPDLOG_LEVEL");
#endif
  init_logging();
  std::ostringstream records;
  spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(records));
  CapturedLines lines;
  spdlog::info("a library's info record");
  spdlog::warn("a library's warning");
  spdlog::error("a library's error");
  log_line("[bootstrap] a start-up line");
  log_line("[config] a configs line");
  EXPECT_EQ(records.str().find("info record"), std::string::npos);
  EXPECT_EQ(records.str().find("warning"), std::string::npos);
  EXPECT_NE(records.str().find("a library's error"), std::string::npos);
  EXPECT_TRUE(lines.contains("[bootstrap] a start-up line"));
  EXPECT_TRUE(lines.contains("[config] a configs line"));
  spdlog::default_logger()->sinks().pop_back();
}

}  // namespace
}  // namespace voxella::base
