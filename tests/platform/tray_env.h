#pragma once
// What the tray contract suite needs from an implementation of the tray port: the port, and the
// user and the shell acting on it — a click on an icon (the shell's callback messages), a pick
// in the next native menu, the shell's restart broadcast. The native build provides the
// simulated notification area; the Win32 build the system's, with the callbacks posted to the
// icon's window and the menu answered by keys, as the shell and a user would.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/tray_port.h"

namespace voxella::platform::testing {

enum class TrayClick { Left, Right };

class TrayEnv {
 public:
  virtual ~TrayEnv() = default;
  virtual os::TrayPort& tray() = 0;
  // The shell's callbacks for a click on `icon` (added with version 4), in the shell's order.
  virtual void click(const os::NotifyIconData& icon, TrayClick button) = 0;
  // The next native menu shown answers its item `id`, the `selectable`-th item that is not a
  // separator (from 0; a user's Down key skips separators), or is closed without a pick when
  // `selectable` is negative.
  virtual void pick_in_next_menu(int selectable, std::uint32_t id) = 0;
  // "TaskbarCreated", as the shell sends it when it starts again.
  virtual void broadcast_taskbar_created() = 0;
};

struct TrayEnvFactory {
  std::string name;
  std::function<std::unique_ptr<TrayEnv>()> make;
};

inline std::string tray_env_name(const ::testing::TestParamInfo<TrayEnvFactory>& info) { return info.param.name; }

// The environments the contract suite runs against in this build.
std::vector<TrayEnvFactory> tray_envs();

}  // namespace voxella::platform::testing
