// The runtime's desktop context over the simulated desktop and the shipped process map: what the
// running program's HelpMeDo path gets from the clipboard and the selection.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/runtime/loop/runtime_adapters.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "core/config/context_router.h"
#include "platform/sim/desktop.h"
#include "support/boxed_task.h"
#include "desktop/delivery/focus.h"
#include "support/source_tree.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;

// A failed load is a non-fatal failure and yields a router built from an empty process list, so
// the test goes on and its later mismatches show up beside the load error.
std::shared_ptr<const core::ContextRouter> shipped_router() {
  auto processes = core::load_process_map(test_support::source_tree() / "configs");
  EXPECT_TRUE(processes.ok());
  return std::make_shared<const core::ContextRouter>(
      core::build_context_router(processes.ok() ? std::move(*processes) : std::vector<core::ProcessMapEntry>{}, {}));
}

// A console is told apart by its process through the shipped map, so the two terminal programs
// expect no selection at all although the simulated field has one.
TEST(PlatformDesktopContext, CopiesSelectionsButNeverSendsCtrlCToAConsole) {
  // The real project clock: each copy pauses its 180 ms.
  const fs::path root = fs::temp_directory_path() / ("voxella-desktop-context-" + std::to_string(::getpid()));
  {
    platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root});
    base::Runtime runtime(1, 1);
    PlatformDesktopContext context(desktop.ports(), shipped_router(), runtime);
    desktop.put_clipboard_text("user clip");

    struct Case {
      std::string exe;
      std::string title;
      std::optional<std::string> selection;
    };
    const Case cases[] = {
        {"C:\\Apps\\Notes.exe", "Draft - Notes", "selected"},
        {"C:\\Windows\\System32\\cmd.exe", "Command Prompt", std::nullopt},
        {"C:\\Program Files\\WindowsApps\\WindowsTerminal.exe", "pwsh", std::nullopt},
    };
    for (const auto& c : cases) {
      const auto hwnd = desktop.open_app(c.exe, c.title);
      desktop.set_field_text(hwnd, "selected text");
      // Offsets 0 to 8 of "selected text" cover exactly "selected", the text the Notes case
      // expects back.
      desktop.select(hwnd, 0, 8);
      const model::FocusSnapshot target = desktop::capture_focus_snapshot(desktop.ports().windows);
      // The capture lives for one turn of the loop, so the Ctrl+C logged for Notes cannot be
      // counted for the consoles after it.
      base::CapturedLines lines;
      EXPECT_EQ(context.capture_selection_via_copy(target), c.selection) << c.exe;
      // An empty result could also come from a copy that was sent and gave nothing, so the log
      // line decides whether keys went out; in a console Ctrl+C would interrupt the running
      // program.
      EXPECT_EQ(lines.contains_fragment("[text_injector] Ctrl+C"), c.selection.has_value()) << c.exe;
      // The copy works through the clipboard, so the user's own text has to be there again
      // afterwards.
      EXPECT_EQ(desktop.clipboard_text(), "user clip") << c.exe;
    }
    const auto baseline = context.snapshot_clipboard_baseline("trace-1");
    EXPECT_EQ(baseline.clipboard_sequence, desktop.clipboard_sequence());
  }
  // The inner block has ended by now, so the context, runtime and desktop are destroyed before the
  // directory the desktop was given goes.
  fs::remove_all(root);
}

TEST(PlatformDesktopContext, ReadsTheFocusedFieldThroughUiAutomation) {
  const fs::path root = fs::temp_directory_path() / ("voxella-desktop-uia-" + std::to_string(::getpid()));
  {
    platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root});
    base::Runtime runtime(1, 1);
    PlatformDesktopContext context(desktop.ports(), shipped_router(), runtime);
    const auto hwnd = desktop.open_app("C:\\Apps\\Notes.exe", "Draft - Notes");
    desktop.set_field_text(hwnd, "Hello world");
    // An empty range at 5 is a caret right after "Hello"; the space therefore belongs to the text
    // after it.
    desktop.select(hwnd, 5, 5);
    const desktop::UiaCursorContext read = test_support::await_on(runtime, context.read_cursor_context());
    EXPECT_EQ(read.before, "Hello");
    EXPECT_EQ(read.after, " world");
    EXPECT_EQ(read.mode, desktop::UiaInsertMode::Insert);
    EXPECT_EQ(read.probe, desktop::UiaReadMode::TextPattern);
    EXPECT_EQ(test_support::await_on(runtime, context.read_focused_text()), "Hello world");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace voxella::app::runtime
