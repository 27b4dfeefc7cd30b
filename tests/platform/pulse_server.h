#pragma once
// A private PulseAudio server for the RtAudio suites: a sine source (the default) and a silent
// source at 48 kHz, and a null sink (RtAudio's PulseAudio backend needs a default sink). It runs
// with its own HOME and XDG_RUNTIME_DIR in a scratch folder, is reached through PULSE_SERVER while
// it lives, and is ended by its pid (or by the kernel when the test process dies first); nothing
// of the user's own sound setup is touched.

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/audio_test_fixtures.h"

namespace voxella::platform::testing {

inline constexpr const char* kPulseSineName = "voxella_sine";
inline constexpr const char* kPulseSilenceName = "voxella_silence";
inline constexpr unsigned kPulseRateHz = 48000;

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Why the server is not running (a tool missing, or its start failed); empty when it runs.
  const std::string& unavailable() const { return unavailable_; }
  // Runs pactl against this server; its output, or none when it failed.
  std::optional<std::string> pactl(const std::string& arguments) const;

 private:
  bool start();

  core::testing::TempDir scratch_;
  std::string socket_;
  pid_t pid_ = -1;
  std::string unavailable_;
  std::optional<std::string> previous_server_;
};

}  // namespace voxella::platform::testing
