/*
 * Dresses the main window through the platform ports and works out where floating pages may go.
 * tweak_main_window finds the window, then passes it to three chrome steps and a webview step in a
 * fixed order. The steps return nothing: a failed handle look-up or a refused call ends in a log
 * line or is ignored, so later steps still run. foreground_work_area is independent of these; it
 * walks from window to monitor to work area and hands back an empty optional where the walk breaks
 * off. No state is kept between calls.
 */
#include "app/window_chrome.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/log.h"
#include "framework/icon_image.h"
#include "main/capability_table.h"

namespace voxella::app {
namespace {

namespace os = platform::os;

// These patterns pass through fmt::runtime, so their {} are matched with the arguments when the
// line is written, not at compile time; a pattern with more placeholders than arguments throws
// then.
constexpr std::string_view kNoMainWindowLine = "[bootstrap] 主窗口尚未创建，跳过原生标题栏配色";
constexpr std::string_view kWithWebviewFailedLine = "[webview2] with_webview 调用失败，未能禁用加速键: {}";
constexpr std::string_view kCaptionNoHwndLine = "[titlebar] 获取主窗口 HWND 失败，跳过原生标题栏配色: {}";
constexpr std::string_view kAttributeRefusedLine = "[titlebar] DwmSetWindowAttribute({}) 不可用（多见于 Win10 / 旧 Win11，正常）: {}";
constexpr std::string_view kStyleNoHwndLine = "[titlebar] 获取主窗口 HWND 失败，跳过标题栏图标移除: {}";
constexpr std::string_view kFrameChangedFailedLine = "[titlebar] SetWindowPos(FRAMECHANGED) 失败（标题栏图标可能仍在）: {}";
constexpr std::string_view kIconsNoHwndLine = "[titlebar] set_taskbar_window_icons: 获取 HWND 失败: {}";
constexpr std::string_view kBigIconFailedLine = "[titlebar] ⚠ 任务栏大图标 HICON 创建失败 (px={})";
constexpr std::string_view kNoCoreWebviewLine = "[webview2] 获取 CoreWebView2 失败，跳过禁用加速键: {}";
constexpr std::string_view kNoSettingsLine = "[webview2] 获取 Settings 失败，跳过禁用加速键: {}";
constexpr std::string_view kNoSettings3Line = "[webview2] Settings 不支持 ICoreWebView2Settings3（运行时过旧），跳过: {}";
constexpr std::string_view kPutFailedLine = "[webview2] 禁用浏览器加速键失败: {}";
constexpr std::string_view kKeysDisabledLine = "[webview2] 已禁用浏览器加速键（查找/刷新/打印/F12 等）";
constexpr std::string_view kNoForegroundLine = "[screen] GetForegroundWindow 无前台窗口 → 退回当前屏兜底";
constexpr std::string_view kNoMonitorLine = "[screen] MonitorFromWindow 失败 → 退回当前屏兜底";
constexpr std::string_view kNoMonitorInfoLine = "[screen] GetMonitorInfoW 失败 → 退回当前屏兜底";
constexpr std::string_view kNoDpiLine = "[screen] GetDpiForMonitor 失败 → scale=1.0";

// The DPI that counts as scale 1.0, so 144 gives 1.5.
constexpr double kBaseDpi = 96.0;
constexpr double kBigIconBase = 24.0;
constexpr double kSmallIconBase = 16.0;
constexpr int kMinIconSize = 16;
// With size, move and z-order switched off, the zeros passed to set_window_pos are ignored and
// just the frame is recomputed.
constexpr std::uint32_t kFrameChangedFlags = os::kSwpNoSize | os::kSwpNoMove | os::kSwpNoZOrder | os::kSwpFrameChanged;

// Returns void so that a void step can log and leave in one statement, `return line(...)`.
template <class... Args>
void line(std::string_view format, Args&&... args) {
  base::log_line(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// Converting a double outside int's range is undefined behaviour, so both ends are clamped before
// the cast.
int saturated_round(double v) {
  const double r = std::round(v);  // half away from zero
  // Written as a negated less-than so that NaN, which fails the comparison, also ends up at the
  // maximum.
  if (!(r < static_cast<double>(std::numeric_limits<int>::max()))) return std::numeric_limits<int>::max();
  if (r < static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}

std::string os_text(std::uint32_t code) { return os::system_error_text(code); }

}  // namespace

// At 120 DPI the scale is 1.25 and the sizes are 30 and 20; at 72 it is 0.75, giving 18 and 12,
// and the 12 is raised to 16.
IconSizes icon_sizes(std::uint32_t dpi) {
  const double scale = dpi == 0 ? 1.0 : dpi / kBaseDpi;
  return {std::max(kMinIconSize, saturated_round(kBigIconBase * scale)),
          std::max(kMinIconSize, saturated_round(kSmallIconBase * scale))};
}

// A set AND bit keeps the screen's pixel and a clear XOR bit leaves it unflipped. For size 20 a
// row is (35 / 16) * 2 = 4 bytes and each mask 80 bytes. `size` must not be negative, as it is
// cast to an unsigned type.
IconMasks transparent_icon_masks(int size) {
  const std::size_t row = static_cast<std::size_t>((size + 15) / 16) * 2;  // rows are whole 16-bit words
  const std::size_t bytes = row * static_cast<std::size_t>(size);
  return {std::vector<std::uint8_t>(bytes, 0xFF), std::vector<std::uint8_t>(bytes, 0x00)};
}

void set_dwm_attribute(os::WindowChromePort& chrome, os::Hwnd hwnd, std::uint32_t attribute, std::uint32_t value,
                       std::string_view label) {
  std::array<std::byte, sizeof(std::uint32_t)> bytes{};
  // Lowest byte first, as Windows lays out a 32-bit value: 0xF7F5F5 becomes F5 F5 F7 00.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  if (auto set = chrome.dwm_set_window_attribute(hwnd, attribute, bytes); !set) {
    line(kAttributeRefusedLine, label, os_text(set.error()));
  }
}

// The two colours are set independently, so a refused background does not keep the text colour
// from being tried.
void apply_caption_colors(const ChromePorts& ports, const framework::Window& main_window) {
  auto hwnd = main_window.native_handle();
  if (!hwnd) return line(kCaptionNoHwndLine, hwnd.error());
  set_dwm_attribute(ports.chrome, *hwnd, os::kDwmwaCaptionColor, kCaptionBackground, "caption_bg");
  set_dwm_attribute(ports.chrome, *hwnd, os::kDwmwaTextColor, kCaptionText, "caption_text");
}

// The flag is ORed into the extended style just read, so the bits found there survive.
void remove_titlebar_icon(const ChromePorts& ports, const framework::Window& main_window) {
  auto hwnd = main_window.native_handle();
  if (!hwnd) return line(kStyleNoHwndLine, hwnd.error());
  // Neither result matters: a window whose style cannot be read still gets the frame recomputed.
  auto style = ports.chrome.get_window_long_ptr(*hwnd, os::kGwlExStyle);
  (void)ports.chrome.set_window_long_ptr(*hwnd, os::kGwlExStyle, (style ? *style : 0) | os::kWsExDlgModalFrame);
  // Windows caches frame data, so the style written above shows up once the frame is recomputed;
  // this call has to come after it.
  if (auto pos = ports.chrome.set_window_pos(*hwnd, os::kNullHwnd, 0, 0, 0, 0, kFrameChangedFlags); !pos) {
    line(kFrameChangedFailedLine, os_text(pos.error()));
  }
}

// The big icon comes from the icon file and the small one is fully transparent, which leaves the
// title bar's icon place blank. The window goes on using both handles after the message, so
// neither is destroyed here.
void set_taskbar_window_icons(const ChromePorts& ports, const framework::Window& main_window) {
  auto hwnd = main_window.native_handle();
  if (!hwnd) return line(kIconsNoHwndLine, hwnd.error());
  // Both sizes follow the window's DPI at the moment of the call.
  const IconSizes sizes = icon_sizes(ports.windows.get_dpi_for_window(*hwnd));

  // The look-up answers an entry's id, not an offset: the image's place comes from the file's
  // own entry.
  bool big_set = false;
  if (auto image = framework::best_icon_image(ports.chrome, ports.icon_file, sizes.big)) {
    auto icon = ports.chrome.create_icon_from_resource_ex(*image, true, os::kIconResourceVersion, sizes.big, sizes.big,
                                                          os::kLrDefaultColor);
    if (icon) {
      (void)ports.chrome.send_set_icon(*hwnd, os::kIconBig, *icon);  // kept for the process
      big_set = true;
    }
  }
  // One line covers both causes: no suitable image in the file, or an image that could not be
  // turned into an icon.
  if (!big_set) line(kBigIconFailedLine, sizes.big);

  const IconMasks masks = transparent_icon_masks(sizes.small);
  // One plane of one bit per pixel, which is the layout the masks were sized for.
  auto small = ports.chrome.create_icon(sizes.small, sizes.small, 1, 1, masks.and_mask, masks.xor_mask);
  if (small) (void)ports.chrome.send_set_icon(*hwnd, os::kIconSmall, *small);
}

// The window must exist by now; without it a single line is written and no step is tried.
void tweak_main_window(framework::App& app, const ChromePorts& ports) {
  auto main_window = app.get_window(main::kMainLabel);
  if (!main_window) return line(kNoMainWindowLine);
  apply_caption_colors(ports, *main_window);
  remove_titlebar_icon(ports, *main_window);
  set_taskbar_window_icons(ports, *main_window);
  disable_accelerator_keys_of(app, *main_window);
}

// Walks from the controller to the core webview, to its settings, to the settings version that has
// the switch. A break at one link is logged with its own text and ends the walk.
void disable_browser_accelerator_keys(os::CoreWebView2Controller& controller) {
  os::ComRef<os::CoreWebView2> core;
  // Success with a null interface is treated as a failure too, and reported as a pointer error so
  // the line does not carry the text for success.
  if (auto hr = controller.get_core_web_view2(core.put()); hr != os::kSOk || !core) {
    return line(kNoCoreWebviewLine, os_text(hr != os::kSOk ? hr : os::kEPointer));
  }
  os::ComRef<os::CoreWebView2Settings> settings;
  if (auto hr = core->get_settings(settings.put()); hr != os::kSOk || !settings) {
    return line(kNoSettingsLine, os_text(hr != os::kSOk ? hr : os::kEPointer));
  }
  // query_interface writes through a void pointer, so the result lands here first and is then
  // handed to a typed ComRef.
  void* raw = nullptr;
  const std::uint32_t hr = settings->query_interface(os::kIidCoreWebView2Settings3, &raw);
  // Takes over the reference before hr is looked at, so the early return below releases it as
  // well.
  os::ComRef<os::CoreWebView2Settings3> settings3;
  *settings3.put() = static_cast<os::CoreWebView2Settings3*>(raw);
  if (hr != os::kSOk || !settings3) {
    // An old runtime may answer success and no interface.
    return line(kNoSettings3Line, os_text(hr != os::kSOk ? hr : os::kEPointer));
  }
  if (auto put = settings3->put_are_browser_accelerator_keys_enabled(false); put != os::kSOk) {
    return line(kPutFailedLine, os_text(put));
  }
  base::log_line(kKeysDisabledLine);
}

// An error here means the callback could not be run; failures inside the callback are logged by
// the callback itself.
void disable_accelerator_keys_of(framework::App& app, framework::Window& window) {
  if (auto ran = app.with_webview(window, disable_browser_accelerator_keys); !ran) {
    line(kWithWebviewFailedLine, ran.error());
  }
}

// Missing window, monitor or monitor info gives no result, while a missing DPI merely falls back
// to scale 1.0. A work area from (0, 0) to (1920, 1040) at 144 DPI gives 1920 by 1040 with scale
// 1.5.
std::optional<MonitorWorkArea> foreground_work_area(os::WindowPort& windows) {
  const os::Hwnd foreground = windows.get_foreground_window();
  if (foreground == os::kNullHwnd) {
    line(kNoForegroundLine);
    return std::nullopt;
  }
  // With the nearest flag, a window lying outside the screens still resolves to a monitor.
  const os::Hmonitor monitor = windows.monitor_from_window(foreground, os::kMonitorDefaultToNearest);
  if (monitor == os::kNullMonitor) {
    line(kNoMonitorLine);
    return std::nullopt;
  }
  auto info = windows.get_monitor_info(monitor);
  if (!info) {
    line(kNoMonitorInfoLine);
    return std::nullopt;
  }
  auto dpi = windows.get_dpi_for_monitor(monitor, os::kMdtEffectiveDpi);
  std::uint32_t dpi_x = dpi ? dpi->x : 0;
  // A failed query and a reported DPI of zero take the same fallback.
  if (dpi_x == 0) {
    line(kNoDpiLine);
    dpi_x = os::kUserDefaultScreenDpi;
  }
  const os::Rect& work = info->work;
  // The first operand is widened before the subtraction, so extreme coordinates cannot overflow an
  // int. A monitor left of the primary one works the same: from -1920 to 0 is 1920 wide.
  const double width = static_cast<double>(work.right) - work.left;
  const double height = static_cast<double>(work.bottom) - work.top;
  if (width <= 0 || height <= 0) return std::nullopt;  // a degenerate monitor: the caller falls back quietly
  return MonitorWorkArea{static_cast<double>(work.left), static_cast<double>(work.top), width, height,
                         dpi_x / kBaseDpi};
}

}  // namespace voxella::app
