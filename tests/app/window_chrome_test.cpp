/*
 * Runs the main window's native styling and the foreground work-area lookup against a simulated
 * desktop. Desk joins a framework app to that desktop; a test plants its faults, starts capturing
 * the log, calls tweak and then reads what the simulated chrome and webviews hold. The log lines
 * are compared as closely as the state, because they are how a failed step makes itself known.
 * Screens plays the same part for foreground_work_area, with BentWindows between the lookup and
 * the desktop's window port to spoil single answers. The last test covers the mirroring of windows
 * that Desk depends on.
 */
#include "app/window_chrome.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/app_icon.h"
#include "base/log.h"
#include "framework/desktop_mirror.h"
#include "platform/sim/desktop.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace os = platform::os;
using platform::sim::ChromeCall;
using platform::sim::MonitorSetup;
using platform::sim::WebviewCall;

TEST(WindowChrome, IconSizesFollowTheWindowsDpi) {
  struct Case {
    std::uint32_t dpi;
    IconSizes sizes;
  };
  // The big size comes first, then the small one: 24 and 16 times dpi / 96, so 144 gives 36 and
  // 24. A DPI of 0 counts as 96, and at 48 the computed 12 and 8 are both raised to 16.
  const Case cases[] = {
      {0, {24, 16}}, {96, {24, 16}}, {120, {30, 20}}, {144, {36, 24}}, {168, {42, 28}}, {192, {48, 32}},
      // Half away from zero: 24 x 1.0625 = 25.5 and 16 x 1.0625 = 17.
      {102, {26, 17}},
      // Never under 16.
      {48, {16, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(icon_sizes(c.dpi), c.sizes) << c.dpi;
}

TEST(WindowChrome, TransparentMasksHaveWholeWordRows) {
  struct Case {
    int size;
    std::size_t bytes;
  };
  // A row has one bit per pixel and is padded to a multiple of 16 bits: 16 pixels take 2 bytes, 17
  // need 3 and take 4, 33 need 5 and take 6. The mask is that many bytes times the number of rows.
  for (const Case c : {Case{16, 2 * 16}, Case{17, 4 * 17}, Case{24, 4 * 24}, Case{32, 4 * 32}, Case{33, 6 * 33}}) {
    const IconMasks m = transparent_icon_masks(c.size);
    EXPECT_EQ(m.and_mask.size(), c.bytes) << c.size;
    EXPECT_EQ(m.xor_mask.size(), c.bytes) << c.size;
    // An AND bit of 1 keeps the pixel already on screen and an XOR bit of 0 does not flip it, so
    // the pair draws nothing. The counts run over the whole buffer, padding included.
    EXPECT_EQ(std::count(m.and_mask.begin(), m.and_mask.end(), 0xFF), static_cast<long>(c.bytes));
    EXPECT_EQ(std::count(m.xor_mask.begin(), m.xor_mask.end(), 0x00), static_cast<long>(c.bytes));
  }
}

// A main window on a simulated desktop, its chrome and webview the desktop's.
struct Desk {
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{std::filesystem::temp_directory_path() /
                                                                  "voxella_window_chrome"}};
  framework::App app;
  // A view of the bytes, not a copy: a test that points it at its own file must keep that file
  // alive until tweak has returned.
  std::span<const std::byte> icon_file = app_icon_file();

  // The order matters. The DPI is set first so that the monitors handed to the app carry it, and
  // mirroring starts before main is created, because that is how main gets its native handle.
  explicit Desk(std::uint32_t dpi = 144, bool with_main = true) {
    desktop.set_monitor_dpi(desktop.monitors().front(), dpi);
    framework::mirror_windows_to_desktop(app, desktop);
    app.set_monitors(framework::desktop_monitors(desktop));
    if (with_main) {
      framework::WindowOptions o;
      o.label = "main";
      // Throws because a constructor cannot use gtest's fatal asserts, and hwnd() would go on to
      // dereference a missing window.
      if (!app.create_window(o)) throw std::runtime_error("no main window");
    }
  }
  // Built anew on each call, so an icon_file replaced after construction is the one used.
  ChromePorts ports() { return ChromePorts{desktop.ports().windows, desktop.chrome(), icon_file}; }
  // Needs main with a native handle; neither the lookup nor the handle is checked here.
  os::Hwnd hwnd() { return *app.get_window("main")->native_handle(); }
  void tweak() {
    tweak_main_window(app, ports());
    // Drains the queued work, so that a test can read the state and the log as soon as tweak
    // returns.
    app.run_pending();
  }
};

TEST(WindowChrome, TweakSetsCaptionStyleIconsAndAcceleratorKeys) {
  Desk desk;
  base::CapturedLines lines;
  desk.tweak();
  auto& chrome = desk.desktop.chrome();
  // Windows reads these colours with blue in the high byte: 0xF7F5F5 is red F5, green F5, blue F7,
  // and the text's 0x242120 is red 20, green 21, blue 24.
  EXPECT_EQ(chrome.attribute(desk.hwnd(), os::kDwmwaCaptionColor), 0xF7F5F5u);
  EXPECT_EQ(chrome.attribute(desk.hwnd(), os::kDwmwaTextColor), 0x242120u);
  // Masked, so that other extended style bits do not matter.
  EXPECT_EQ(chrome.ex_style(desk.hwnd()) & os::kWsExDlgModalFrame, os::kWsExDlgModalFrame);
  // Windows caches the frame, so a changed frame style shows only after a frame-changed
  // SetWindowPos; one is enough for the whole tweak.
  EXPECT_EQ(chrome.frame_changes(desk.hwnd()), 1);
  auto big = chrome.icon(chrome.send_get_icon(desk.hwnd(), os::kIconBig));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 36);
  // The big icon comes from the icon file and keeps the picture for the taskbar. The small one,
  // checked below, is transparent, which leaves the title bar without a visible icon.
  EXPECT_FALSE(big->from_masks);
  auto small = chrome.icon(chrome.send_get_icon(desk.hwnd(), os::kIconSmall));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 24);
  EXPECT_TRUE(small->transparent);
  EXPECT_FALSE(desk.desktop.webviews().accelerator_keys_enabled("main"));
  // Comparing the whole log also proves that no other step wrote a failure.
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[webview2] 已禁用浏览器加速键（查找/刷新/打印/F12 等）"});
  // The webview objects are reference counted, and each reference taken on the way to the settings
  // has to be given back.
  EXPECT_EQ(desk.desktop.webviews().live_references(), 0);
}

TEST(WindowChrome, RefusedCaptionAttributesAreTwoLinesAndTheRestStillRuns) {
  Desk desk;
  desk.desktop.chrome().set_unsupported_attribute(os::kDwmwaCaptionColor, true);
  desk.desktop.chrome().set_unsupported_attribute(os::kDwmwaTextColor, true);
  base::CapturedLines lines;
  desk.tweak();
  // Taken from the same function as the logged text, so the test does not depend on how the system
  // words the error.
  const std::string refused = os::system_error_text(os::kDwmAttributeUnsupported);
  EXPECT_TRUE(lines.contains("[titlebar] DwmSetWindowAttribute(caption_bg) 不可用（多见于 Win10 / 旧 Win11，正常）: " + refused));
  EXPECT_TRUE(lines.contains("[titlebar] DwmSetWindowAttribute(caption_text) 不可用（多见于 Win10 / 旧 Win11，正常）: " + refused));
  EXPECT_EQ(desk.desktop.chrome().frame_changes(desk.hwnd()), 1);
  EXPECT_NE(desk.desktop.chrome().send_get_icon(desk.hwnd(), os::kIconBig), os::kNullIcon);
  EXPECT_FALSE(desk.desktop.webviews().accelerator_keys_enabled("main"));
  // The two refused attributes and the line for the keys; no other step wrote anything.
  EXPECT_EQ(lines.lines().size(), 3u);
}

TEST(WindowChrome, WithoutAMainWindowOnlyTheBootstrapLineIsWritten) {
  // No main window, so hwnd() must not be called on this desk.
  Desk desk(96, false);
  base::CapturedLines lines;
  desk.tweak();
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[bootstrap] 主窗口尚未创建，跳过原生标题栏配色"});
}

TEST(WindowChrome, WithoutANativeHandleEachStepSaysSoAndTheKeysAreStillSwitched) {
  framework::App app;
  // The app is not mirrored to this desktop, so its window has no native handle. The webview
  // controller therefore has to be attached by hand below.
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{std::filesystem::temp_directory_path() /
                                                                  "voxella_window_chrome"}};
  framework::WindowOptions o;
  o.label = "main";
  auto w = app.create_window(o);
  ASSERT_TRUE(w);
  (*w)->attach_webview(desktop.webviews().controller("main"));
  base::CapturedLines lines;
  tweak_main_window(app, ChromePorts{desktop.ports().windows, desktop.chrome(), app_icon_file()});
  app.run_pending();
  const std::string why(framework::kNoNativeHandleText);
  // The order of the lines is the order of the steps. Each of the first three needs the handle and
  // reports its absence itself; the keys are reached through the webview controller and so still
  // work.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[titlebar] 获取主窗口 HWND 失败，跳过原生标题栏配色: " + why,
                               "[titlebar] 获取主窗口 HWND 失败，跳过标题栏图标移除: " + why,
                               "[titlebar] set_taskbar_window_icons: 获取 HWND 失败: " + why,
                               "[webview2] 已禁用浏览器加速键（查找/刷新/打印/F12 等）",
                           }));
}

// The image the system picks for the window's size is the one made into the big icon: every
// image of the file is reachable, the 256 px PNG included; a size between two images gets the
// nearer one, the first of two as near.
TEST(WindowChrome, TheBigIconIsMadeFromTheImageNearestTheWindowsSize) {
  struct Case {
    std::uint32_t dpi;
    int big;
    int image;
  };
  // The columns are the DPI, the icon's size and the size of the image it is made from. At 168 DPI
  // the size is 42, which is 2 from the 40 px image and 6 from the 48 px one; at 480 DPI 120 is
  // nearer to 128 than to 64.
  const Case cases[] = {{64, 16, 16},  {96, 24, 24},  {120, 30, 30}, {128, 32, 32},   {144, 36, 36},
                        {168, 42, 40}, {192, 48, 48}, {256, 64, 64}, {480, 120, 128}, {1024, 256, 256}};
  for (const auto& c : cases) {
    // A new desk for each row, because the constructor sets the DPI before it creates the window.
    Desk desk(c.dpi);
    base::CapturedLines lines;
    desk.tweak();
    auto big = desk.desktop.chrome().icon(desk.desktop.chrome().send_get_icon(desk.hwnd(), os::kIconBig));
    ASSERT_TRUE(big) << c.dpi;
    EXPECT_FALSE(lines.contains("[titlebar] ⚠ 任务栏大图标 HICON 创建失败 (px=" + std::to_string(c.big) + ")"));
    EXPECT_EQ(big->width, c.big) << c.dpi;
    EXPECT_EQ(big->image_width, c.image) << c.dpi;
    EXPECT_EQ(big->image_height, c.image) << c.dpi;
  }
}

// An icon file of `entries` (width, image size, image offset), `count` of them by its header
// (0: as many as given), followed by a 64-byte image that starts with a 36 px bitmap header.
std::vector<std::byte> icon_file_of(std::initializer_list<std::array<std::uint32_t, 3>> entries,
                                    std::uint16_t count = 0) {
  std::vector<std::byte> out;
  const auto put = [&](std::uint32_t v, int bytes) {
    // Low byte first, as the icon format stores its numbers: put(72, 4) writes the bytes 72, 0, 0,
    // 0.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  };
  // The 6-byte file header: a reserved 0, type 1 for an icon, and the number of entries. A given
  // count replaces the true number, which lets a test make a header that promises too much.
  put(0, 2);
  put(1, 2);
  put(count != 0 ? count : static_cast<std::uint32_t>(entries.size()), 2);
  for (const auto& [width, size, offset] : entries) {
    // A 16-byte entry: width and height in a byte each, two unused bytes, planes, bits per pixel,
    // then the image's size and offset. Size and offset are written unchecked, so that a test can
    // make them wrong.
    put(width, 1);
    put(width, 1);
    put(0, 2);
    put(1, 2);
    put(32, 2);
    put(size, 4);
    put(offset, 4);
  }
  const std::size_t image = out.size();
  put(40, 4);
  // The bitmap header's height is twice the width because in an icon it counts the colour rows and
  // the mask rows together: 36 and 72.
  put(36, 4);
  put(72, 4);
  // The header fields above fill 12 bytes and zeros fill the rest, so the file ends exactly 64
  // bytes after the image starts.
  out.resize(image + 64, std::byte{0});
  return out;
}

// A big icon that cannot be made is one line; the small icon is set all the same.
TEST(WindowChrome, ABigIconThatCannotBeMadeIsWrittenAndTheSmallOneStillSet) {
  struct Case {
    const char* what;
    std::vector<std::byte> file;  // empty: the real file
    std::optional<std::uint32_t> create_fault;
  };
  const std::uint32_t image = 6 + 16;  // where the image starts in a file of one entry
  {
    Desk desk;  // the fixture's image itself makes an icon
    // The control case: size 64 at offset 22 ends exactly at the file's 86 bytes and is accepted.
    // Without it, the refusals below could come from the made-up file and not from the one value
    // each changes.
    const auto good = icon_file_of({{36, 64, image}});
    desk.icon_file = good;
    desk.tweak();
    EXPECT_NE(desk.desktop.chrome().send_get_icon(desk.hwnd(), os::kIconBig), os::kNullIcon);
  }
  // The limits are met by one byte: a size of 65 at offset 22 ends at 87 in an 86-byte file, and
  // an offset of 86 leaves no byte at all. A count of 7 needs a directory of 6 + 7 × 16 = 118
  // bytes, more than the file has.
  const Case cases[] = {
      {"offset 0", icon_file_of({{36, 64, 0}}), std::nullopt},
      {"offset = length", icon_file_of({{36, 1, image + 64}}), std::nullopt},
      {"image past the end", icon_file_of({{36, 65, image}}), std::nullopt},
      {"empty image", icon_file_of({{36, 0, image}}), std::nullopt},
      {"fewer entries than counted", icon_file_of({{36, 64, image}}, 7), std::nullopt},
      {"not an icon file", std::vector<std::byte>(64, std::byte{0x7F}), std::nullopt},
      {"creation refused", {}, os::kErrorNotEnoughMemory},
  };
  for (const auto& c : cases) {
    Desk desk;
    // The desk refers to the bytes inside cases, which outlive it.
    if (!c.file.empty()) desk.icon_file = c.file;
    if (c.create_fault) desk.desktop.chrome().set_fault(ChromeCall::CreateIconFromResourceEx, c.create_fault);
    base::CapturedLines lines;
    desk.tweak();
    EXPECT_TRUE(lines.contains("[titlebar] ⚠ 任务栏大图标 HICON 创建失败 (px=36)")) << c.what;
    EXPECT_EQ(desk.desktop.chrome().send_get_icon(desk.hwnd(), os::kIconBig), os::kNullIcon) << c.what;
    // The small icon is built from masks and needs no file, so a bad icon file cannot affect it.
    EXPECT_NE(desk.desktop.chrome().send_get_icon(desk.hwnd(), os::kIconSmall), os::kNullIcon) << c.what;
  }
}

TEST(WindowChrome, ARefusedSmallIconOrFrameChangeLeavesTheRest) {
  Desk desk;
  // The two icons are made by different system calls. Refusing CreateIcon hits just the small one,
  // while the big one comes from CreateIconFromResourceEx.
  desk.desktop.chrome().set_fault(ChromeCall::CreateIcon, os::kErrorNotEnoughMemory);
  desk.desktop.chrome().set_fault(ChromeCall::SetWindowPos, os::kErrorAccessDenied);
  base::CapturedLines lines;
  desk.tweak();
  EXPECT_TRUE(lines.contains("[titlebar] SetWindowPos(FRAMECHANGED) 失败（标题栏图标可能仍在）: " +
                             os::system_error_text(os::kErrorAccessDenied)));
  EXPECT_EQ(desk.desktop.chrome().send_get_icon(desk.hwnd(), os::kIconSmall), os::kNullIcon);
  EXPECT_NE(desk.desktop.chrome().send_get_icon(desk.hwnd(), os::kIconBig), os::kNullIcon);
  EXPECT_EQ(lines.lines().size(), 2u);  // the frame line and the keys line; a small icon writes none
}

// Each failing webview step is its own line, the keys stay on, and no reference is kept.
TEST(WindowChrome, WebviewStepsFailWithTheirLineAndReleaseEveryReference) {
  struct Case {
    const char* what;
    std::optional<WebviewCall> fault;
    bool old_runtime;
    std::string line;
  };
  const std::string fail = os::system_error_text(os::kEFail);
  // A refused query and an old runtime share the same line but end in different errors: the
  // refusal gives the planted one, the old runtime a null-pointer error.
  const Case cases[] = {
      {"no core", WebviewCall::GetCoreWebView2, false, "[webview2] 获取 CoreWebView2 失败，跳过禁用加速键: " + fail},
      {"no settings", WebviewCall::GetSettings, false, "[webview2] 获取 Settings 失败，跳过禁用加速键: " + fail},
      {"query refused", WebviewCall::QuerySettings3, false,
       "[webview2] Settings 不支持 ICoreWebView2Settings3（运行时过旧），跳过: " + fail},
      {"old runtime", std::nullopt, true,
       "[webview2] Settings 不支持 ICoreWebView2Settings3（运行时过旧），跳过: " + os::system_error_text(os::kEPointer)},
      {"put refused", WebviewCall::PutAcceleratorKeys, false, "[webview2] 禁用浏览器加速键失败: " + fail},
  };
  for (const auto& c : cases) {
    Desk desk;
    if (c.fault) desk.desktop.webviews().set_fault(*c.fault, os::kEFail);
    desk.desktop.webviews().set_old_runtime(c.old_runtime);
    base::CapturedLines lines;
    desk.tweak();
    // The exact log shows that a failed step ends the webview part: neither a later failure nor
    // the success line follows it.
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line}) << c.what;
    EXPECT_TRUE(desk.desktop.webviews().accelerator_keys_enabled("main")) << c.what;
    EXPECT_EQ(desk.desktop.webviews().live_references(), 0) << c.what;
  }
}

// ---- foreground_work_area ----

// The desktop's window port, with the monitor calls bent as a broken system answers them.
class BentWindows final : public os::WindowPort {
 public:
  // Keeps a reference, so the real port has to outlive this object.
  explicit BentWindows(os::WindowPort& real) : real_(real) {}
  // The switches are read on each call, so a test may set them after the port has been handed out.
  bool no_monitor = false;
  bool no_monitor_info = false;
  // When set, replaces only the work area of a successful answer; the monitor's other values stay
  // real.
  std::optional<os::Rect> work;

  // From here on calls are passed through unchanged, except for the two that ask about monitors.
  os::Hwnd get_foreground_window() override { return real_.get_foreground_window(); }
  std::u16string get_window_text(os::Hwnd h, int n) override { return real_.get_window_text(h, n); }
  os::WindowThreadProcess get_window_thread_process_id(os::Hwnd h) override {
    return real_.get_window_thread_process_id(h);
  }
  bool is_window(os::Hwnd h) override { return real_.is_window(h); }
  bool is_window_visible(os::Hwnd h) override { return real_.is_window_visible(h); }
  bool set_foreground_window(os::Hwnd h) override { return real_.set_foreground_window(h); }
  os::Hwnd get_desktop_window() override { return real_.get_desktop_window(); }
  os::Hwnd get_window(os::Hwnd h, std::uint32_t c) override { return real_.get_window(h, c); }
  os::OsResult<os::Rect> get_window_rect(os::Hwnd h) override { return real_.get_window_rect(h); }
  os::OsResult<os::Handle> open_process(std::uint32_t a, os::ProcessId p) override { return real_.open_process(a, p); }
  os::OsResult<std::u16string> query_full_process_image_name(os::Handle p, std::uint32_t f, std::size_t n) override {
    return real_.query_full_process_image_name(p, f, n);
  }
  os::OsStatus close_handle(os::Handle h) override { return real_.close_handle(h); }
  os::Hmonitor monitor_from_window(os::Hwnd h, std::uint32_t f) override {
    return no_monitor ? os::kNullMonitor : real_.monitor_from_window(h, f);
  }
  os::OsResult<os::MonitorInfo> get_monitor_info(os::Hmonitor m) override {
    // Answers without asking the real port, so the failure does not depend on the monitor given.
    if (no_monitor_info) return os::os_error(os::kErrorInvalidParameter);
    auto info = real_.get_monitor_info(m);
    if (info && work) info->work = *work;
    return info;
  }
  os::OsResult<os::Dpi> get_dpi_for_monitor(os::Hmonitor m, std::uint32_t k) override {
    return real_.get_dpi_for_monitor(m, k);
  }
  std::uint32_t get_dpi_for_window(os::Hwnd h) override { return real_.get_dpi_for_window(h); }

 private:
  os::WindowPort& real_;
};

struct Screens {
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{std::filesystem::temp_directory_path() /
                                                                  "voxella_work_area"}};
  // Declared after desktop because it refers to the desktop's port; members are built in this
  // order and destroyed in reverse.
  BentWindows bent{desktop.ports().windows};
  os::WindowPort& windows() { return bent; }
  // Puts a window of another process at rect and gives it the focus, which makes it the foreground
  // window. Each call moves the foreground on to its new window.
  os::Hwnd app_at(os::Rect rect) {
    platform::sim::WindowSetup s;
    s.process = desktop.add_process("C:\\Apps\\editor.exe");
    s.rect = rect;
    const os::Hwnd hwnd = desktop.add_window(s);
    desktop.focus(hwnd);
    return hwnd;
  }
};

TEST(ForegroundWorkArea, TheMonitorNearestTheForegroundWindowWithItsOwnScale) {
  Screens s;  // the desktop's own screen: 1920 x 1080 at 96 DPI
  // The first rectangle is the whole screen and the second its work area, as left, top, right and
  // bottom; then come the DPI and that it is not the primary monitor.
  s.desktop.add_monitor(MonitorSetup{{1920, 0, 4800, 1620}, {1920, 0, 4800, 1560}, 144, false});
  s.app_at({2000, 100, 2600, 700});
  base::CapturedLines lines;
  // The answer holds a position and a size, not two corners: 4800 - 1920 = 2880 wide. The pixels
  // stay physical, and the scale 144 / 96 = 1.5 is given beside them.
  EXPECT_EQ(foreground_work_area(s.windows()), (MonitorWorkArea{1920, 0, 2880, 1560, 1.5}));
  s.app_at({100, 100, 600, 600});
  EXPECT_EQ(foreground_work_area(s.windows()), (MonitorWorkArea{0, 0, 1920, 1040, 1.0}));
  EXPECT_TRUE(lines.lines().empty());
}

TEST(ForegroundWorkArea, FailuresAnswerNoneOrFallBackToScaleOne) {
  {
    Screens s;
    s.desktop.set_no_foreground(true);
    base::CapturedLines lines;
    EXPECT_EQ(foreground_work_area(s.windows()), std::nullopt);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[screen] GetForegroundWindow 无前台窗口 → 退回当前屏兜底"});
  }
  {
    Screens s;
    s.bent.no_monitor = true;
    // A foreground window is needed here, or the lookup would end at the step before the one under
    // test.
    s.app_at({0, 0, 100, 100});
    base::CapturedLines lines;
    EXPECT_EQ(foreground_work_area(s.windows()), std::nullopt);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[screen] MonitorFromWindow 失败 → 退回当前屏兜底"});
  }
  {
    Screens s;
    s.bent.no_monitor_info = true;
    s.app_at({0, 0, 100, 100});
    base::CapturedLines lines;
    EXPECT_EQ(foreground_work_area(s.windows()), std::nullopt);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[screen] GetMonitorInfoW 失败 → 退回当前屏兜底"});
  }
  {
    Screens s;
    // Without a DPI the area itself is still known, so the lookup answers with scale 1.0 and does
    // not give up.
    s.desktop.set_monitor_dpi(s.desktop.monitors().front(), 0);  // the DPI query fails
    s.app_at({0, 0, 100, 100});
    base::CapturedLines lines;
    EXPECT_EQ(foreground_work_area(s.windows()), (MonitorWorkArea{0, 0, 1920, 1040, 1.0}));
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[screen] GetDpiForMonitor 失败 → scale=1.0"});
  }
  {
    Screens s;
    // Every system call succeeds here, but the work area has no height. It is answered with none
    // and, unlike the failed calls, without a log line.
    s.bent.work = os::Rect{0, 0, 1920, 0};  // a degenerate monitor
    s.app_at({0, 0, 100, 100});
    base::CapturedLines lines;
    EXPECT_EQ(foreground_work_area(s.windows()), std::nullopt);
    EXPECT_TRUE(lines.lines().empty());
  }
}

// The program's own windows are desktop windows: the foreground follows their focus.
TEST(DesktopMirror, FrameworkWindowsAreDesktopWindowsOfTheProgram) {
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{std::filesystem::temp_directory_path() /
                                                                  "voxella_mirror"}};
  // Lies to the left of the primary screen, so its coordinates are negative.
  desktop.add_monitor(MonitorSetup{{-1280, 0, 0, 1024}, {-1280, 0, 0, 984}, 120, false});
  framework::App app;
  // Mirroring comes before the window is created, so that the window is given a desktop handle
  // from the start.
  framework::mirror_windows_to_desktop(app, desktop);
  app.set_monitors(framework::desktop_monitors(desktop));
  EXPECT_EQ(app.monitors().size(), 2u);
  framework::WindowOptions o;
  o.label = "main";
  o.title = "Main";
  auto w = app.create_window(o);
  ASSERT_TRUE(w);
  auto& port = desktop.ports().windows;
  // Copied out while the window exists, because the last check asks the desktop about this handle
  // after the window is destroyed.
  const os::Hwnd hwnd = *(*w)->native_handle();
  EXPECT_EQ(port.get_foreground_window(), hwnd);
  EXPECT_EQ(port.get_window_thread_process_id(hwnd).process, desktop.self_process());
  EXPECT_EQ(port.get_window_text(hwnd, 64), u"Main");
  // The desktop must follow later changes as well as creation: the move, the hiding and the
  // destruction are each read back through the window port.
  ASSERT_TRUE((*w)->set_position(framework::PhysicalPosition{300, 200}));
  EXPECT_EQ(port.get_window_rect(hwnd)->left, 300);
  ASSERT_TRUE((*w)->hide());
  EXPECT_FALSE(port.is_window_visible(hwnd));
  ASSERT_TRUE((*w)->destroy());
  EXPECT_FALSE(port.is_window(hwnd));
}

}  // namespace
}  // namespace voxella::app
