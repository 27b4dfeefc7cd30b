#pragma once
// What a contract suite needs from an implementation of the OS ports: the ports themselves and
// a few desktop actions no port offers (open a window with an edit field, select in it, read it
// back, let time pass). The simulated desktop provides one; the Win32 build provides another.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/os_ports.h"
#include "platform/os/window_chrome_port.h"

namespace voxella::platform::testing {

// A one-line edit field, a password field, or a multi-line field that keeps "\r\n" breaks.
enum class FieldKind { Text, Password, MultiLine };

// Another program, running until `keep` goes: its process id and its image path.
struct OtherProgram {
  os::ProcessId process = 0;
  std::u16string image;
  std::shared_ptr<void> keep;
};

class PortEnv {
 public:
  virtual ~PortEnv() = default;
  virtual os::OsPorts ports() = 0;
  // The window chrome port of the same desktop.
  virtual os::WindowChromePort& chrome() = 0;
  // A visible window of this process with a focused edit field, brought to the front.
  virtual os::Hwnd open_text_window(const std::string& title, FieldKind kind) = 0;
  virtual std::string field_text(os::Hwnd hwnd) = 0;
  virtual void set_field_text(os::Hwnd hwnd, const std::string& text) = 0;
  // Selection in Unicode scalar values, [start, end).
  virtual void select(os::Hwnd hwnd, std::size_t start, std::size_t end) = 0;
  // Starts another program (not this process) that runs until the result is dropped.
  virtual OtherProgram start_other_program() = 0;
  // Lets `by` pass for the thread timers (advances a frozen clock, or waits on a real desktop).
  virtual void pass_time(std::chrono::milliseconds by) = 0;
  // Returns once injected input has reached the hooks and the focused window.
  virtual void settle() = 0;
  // Returns true once `thread` sits in its message loop with nothing due; false on time-out.
  virtual bool wait_idle(os::ThreadId thread) = 0;
};

struct PortEnvFactory {
  std::string name;
  std::function<std::unique_ptr<PortEnv>()> make;
};

inline std::string env_name(const ::testing::TestParamInfo<PortEnvFactory>& info) { return info.param.name; }

// The simulated desktop's environment.
PortEnvFactory sim_env_factory();

// The environments every contract suite runs against in this build: the simulated desktop in
// the native build, the Win32 ports in the mingw build.
std::vector<PortEnvFactory> contract_envs();

}  // namespace voxella::platform::testing
