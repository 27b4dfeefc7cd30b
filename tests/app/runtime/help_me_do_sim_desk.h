#pragma once
// The HelpMeDo tests' desktop: a simulated desktop with the notes window of the runtime bench in
// front, seen by the runtime through the platform's own context capture and text paste. Their
// pauses move the frozen project clock instead of waiting for it, so a selection copy or a paste
// takes no real time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/runtime/delivery/final_delivery.h"
#include "app/runtime/loop/runtime_ports.h"
#include "base/runtime/clock.h"
#include "desktop/context/context_capture.h"
#include "desktop/delivery/focus.h"
#include "platform/sim/desktop.h"
#include "support/temp_folder.h"

namespace voxella::app::runtime::testing {

inline void advance_clock(std::chrono::milliseconds d) { base::Clock::advance(d); }

// The runtime's desktop context over the platform's capture; no window refuses Ctrl+C.
class SimDesktopContext final : public DesktopContext {
 public:
  explicit SimDesktopContext(platform::os::OsPorts ports)
      : windows_(ports.windows),
        capture_(
            ports.input, ports.windows, ports.clipboard, [](const FocusSnapshot&) { return false; }, advance_clock) {}
  core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id) override {
    return capture_.snapshot_clipboard_baseline(std::move(trace_id));
  }
  std::uint32_t clipboard_sequence() override { return capture_.clipboard_sequence(); }
  std::optional<core::ClipboardContext> capture_clipboard_context() override {
    return capture_.capture_clipboard_context();
  }
  std::optional<std::string> capture_selection_via_copy(const FocusSnapshot& target) override {
    return capture_.capture_selection_via_copy(target);
  }
  FocusSnapshot capture_focus_snapshot() override { return desktop::capture_focus_snapshot(windows_); }

 private:
  platform::os::WindowPort& windows_;
  desktop::ContextCapture capture_;
};

// The desktop with "C:\Apps\notes.exe" / "Draft" in front (the bench's target), its field
// holding `field_text`.
class SimDesk {
 public:
  explicit SimDesk(const std::string& field_text = "这段需要翻译")
      : desktop(platform::sim::DesktopOptions{root_.path()}) {
    notes = desktop.open_app("C:\\Apps\\notes.exe", "Draft");
    desktop.set_field_text(notes, field_text);
  }
  FocusSnapshot front() { return desktop::capture_focus_snapshot(desktop.ports().windows); }
  std::shared_ptr<DesktopContext> context() { return std::make_shared<SimDesktopContext>(desktop.ports()); }
  std::shared_ptr<TextDelivery> delivery() { return platform_text_delivery(desktop.ports(), advance_clock); }

 private:
  test_support::TempFolder root_{"voxella-hmd-"};  // the desktop's known folders

 public:
  platform::sim::SimDesktop desktop;
  platform::os::Hwnd notes = 0;
};

}  // namespace voxella::app::runtime::testing
