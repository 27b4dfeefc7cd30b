/*
 * Lets the port contract suite run on a simulated desktop by forwarding its calls to one
 * SimDesktop per environment. A window opened here gets the focus at once, and its handle is what
 * the later field and selection calls take. Time is advanced by a call instead of being waited
 * for.
 */
#include <filesystem>

#include "base/runtime/clock.h"
#include "platform/sim/desktop.h"
#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace {

class SimEnv final : public PortEnv {
 public:
  SimEnv() : root_("sim-env"), desktop_(sim::DesktopOptions{root_.path()}) {}

  os::OsPorts ports() override { return desktop_.ports(); }
  os::WindowChromePort& chrome() override { return desktop_.chrome(); }

  os::Hwnd open_text_window(const std::string& title, FieldKind kind) override {
    sim::WindowSetup desc;
    desc.process = desktop_.self_process();
    desc.title = title;
    // Only Password changes the field; any other kind opens the same plain one.
    desc.field.password = kind == FieldKind::Password;
    os::Hwnd hwnd = desktop_.add_window(desc);
    desktop_.focus(hwnd);
    return hwnd;
  }
  std::string field_text(os::Hwnd hwnd) override { return desktop_.field_text(hwnd); }
  void set_field_text(os::Hwnd hwnd, const std::string& text) override { desktop_.set_field_text(hwnd, text); }
  void select(os::Hwnd hwnd, std::size_t start, std::size_t end) override { desktop_.select(hwnd, start, end); }
  OtherProgram start_other_program() override {
    const std::string image = "C:\\Program Files\\Other\\other.exe";
    // The last member is null because no real process has to be kept alive or killed.
    return OtherProgram{desktop_.add_process(image), u16(image), nullptr};
  }
  void pass_time(std::chrono::milliseconds by) override { desktop_.advance(by); }
  void settle() override {}  // the simulated input stream is processed before SendInput returns
  bool wait_idle(os::ThreadId thread) override { return desktop_.wait_thread_idle(thread); }

 private:
  base::FrozenClock clock_;
  // Declared before desktop_, which is built from its path and must be destroyed first.
  TempDir root_;
  sim::SimDesktop desktop_;
};

}  // namespace

PortEnvFactory sim_env_factory() {
  return PortEnvFactory{"Sim", [] { return std::unique_ptr<PortEnv>(std::make_unique<SimEnv>()); }};
}

std::vector<PortEnvFactory> contract_envs() { return {sim_env_factory()}; }

}  // namespace voxella::platform::testing
