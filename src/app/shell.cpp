#include "app/shell.h"

#include <string_view>

#include "base/log.h"

namespace voxella::app {
namespace {

constexpr std::string_view kAutostartArg = "--autostart";

}  // namespace

int run(int argc, char** argv) {
  base::init_logging();
  bool autostart = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutostartArg) autostart = true;
  }
  (void)autostart;
  return 0;
}

}  // namespace voxella::app
