/*
 * Imitates the Windows calls that style a window's frame and give it icons, and keeps what was set
 * so that it can be read back. Attributes, extended style, frame changes and icon handles are
 * stored per window, while created icons sit in a table of their own under new handles. An icon
 * usually starts with lookup_icon_id_from_directory_ex(), which picks an image id; the image's
 * bytes go to create_icon_from_resource_ex(), and the handle to send_set_icon(). Calls that use
 * the stored state hold one mutex, and those with a fault switch look it up before checking their
 * arguments.
 */
#include "platform/sim/sim_window_chrome.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace voxella::platform::sim {
namespace {

// The DWM call reports HRESULTs, so its bad-window error is wrapped, while the window calls below
// answer plain Win32 codes.
constexpr std::uint32_t kEHandle = os::hresult_from_win32(os::kErrorInvalidHandle);
constexpr std::size_t kDwordValue = 4;
// The icon directory as the system reads it: a 6-byte header, then 14-byte entries of width,
// height, colour count, reserved, planes, bit count, bytes in resource and the resource id.
constexpr std::size_t kDirHeader = 6;
constexpr std::size_t kDirEntry = 14;
constexpr int kScreenDepth = 32;
constexpr int kLargestEntry = 256;  // a width and height of 0 mean 256
constexpr std::size_t kBitmapHeader = 40;
constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kPngDimensions = 16;  // the IHDR width and height, big-endian

// Reads n bytes, at most 4, lowest first: 20 00 gives 32. There is no bounds check, so the caller
// must have compared the size first.
std::uint32_t le(std::span<const std::byte> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// Highest byte first, as PNG stores numbers: 00 00 01 00 gives 256. The caller checks the bounds
// here too.
std::uint32_t be32(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint32_t>(b[at + i]);
  return v;
}

struct DirEntry {
  int width = 0;
  int height = 0;
  int bits = 0;
  std::uint32_t id = 0;
};

std::optional<DirEntry> dir_entry(std::span<const std::byte> dir, std::size_t n) {
  const std::size_t count = le(dir, 4, 2);
  // The count in the header is not enough, as the data may be shorter than it claims. Entry 1
  // needs 6 + 14 * 2 = 34 bytes, so a 34-byte directory claiming three entries ends after two. The
  // empty answer is what stops the callers' loops.
  if (n >= count || kDirHeader + kDirEntry * (n + 1) > dir.size()) return std::nullopt;
  const std::size_t at = kDirHeader + kDirEntry * n;
  DirEntry e{static_cast<int>(le(dir, at, 1)), static_cast<int>(le(dir, at + 1, 1)),
             static_cast<int>(le(dir, at + 6, 2)), le(dir, at + 12, 2)};
  if (e.width == 0 && e.height == 0) e.width = e.height = kLargestEntry;
  return e;
}

}  // namespace

// The caller already holds mutex_, as with add_icon_locked().
std::optional<std::uint32_t> SimWindowChrome::fault_locked(ChromeCall call) const {
  if (auto it = faults_.find(call); it != faults_.end()) return it->second;
  return std::nullopt;
}

os::Hicon SimWindowChrome::add_icon_locked(SimIcon icon) {
  const os::Hicon id = next_icon_;
  // Handles only move upwards, so a new icon does not take the place of an earlier one.
  next_icon_ += 4;
  icons_[id] = icon;
  return id;
}

os::OsStatus SimWindowChrome::dwm_set_window_attribute(os::Hwnd hwnd, std::uint32_t attribute,
                                                       std::span<const std::byte> value) {
  std::lock_guard lock(mutex_);
  if (auto f = fault_locked(ChromeCall::DwmSetWindowAttribute)) return os::os_error(*f);
  if (!is_window_(hwnd)) return os::os_error(kEHandle);
  // Looked at before the size, so an attribute marked unsupported gives that error even when its
  // value is malformed.
  if (unsupported_.contains(attribute)) return os::os_error(os::kDwmAttributeUnsupported);
  if (value.size() != kDwordValue) return os::os_error(os::kEInvalidArg);
  // The first write creates the window's record. The bytes 02 00 00 00 are kept as the number 2.
  windows_[hwnd].attributes[attribute] = le(value, 0, kDwordValue);
  return os::os_ok();
}

os::OsResult<std::int64_t> SimWindowChrome::get_window_long_ptr(os::Hwnd hwnd, int index) {
  std::lock_guard lock(mutex_);
  if (auto f = fault_locked(ChromeCall::GetWindowLongPtr)) return os::os_error(*f);
  if (!is_window_(hwnd)) return os::os_error(os::kErrorInvalidWindowHandle);
  if (index != os::kGwlExStyle) return os::os_error(os::kErrorInvalidParameter);  // only the one index is kept
  return windows_[hwnd].ex_style;
}

os::OsResult<std::int64_t> SimWindowChrome::set_window_long_ptr(os::Hwnd hwnd, int index, std::int64_t value) {
  std::lock_guard lock(mutex_);
  if (auto f = fault_locked(ChromeCall::SetWindowLongPtr)) return os::os_error(*f);
  if (!is_window_(hwnd)) return os::os_error(os::kErrorInvalidWindowHandle);
  if (index != os::kGwlExStyle) return os::os_error(os::kErrorInvalidParameter);
  // Answers the previous style. Failures travel as errors, so a previous style of 0 cannot be
  // taken for one.
  return std::exchange(windows_[hwnd].ex_style, value);
}

os::OsStatus SimWindowChrome::set_window_pos(os::Hwnd hwnd, os::Hwnd, int, int, int, int, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  if (auto f = fault_locked(ChromeCall::SetWindowPos)) return os::os_error(*f);
  if (!is_window_(hwnd)) return os::os_error(os::kErrorInvalidWindowHandle);
  // Windows applies a changed frame style only after a call with this flag, so these calls are
  // counted. Position, size and order are ignored.
  if (flags & os::kSwpFrameChanged) ++windows_[hwnd].frame_changes;
  return os::os_ok();
}

// The nearest size first, then the colour depth nearest the screen's; the first of equals wins.
int SimWindowChrome::lookup_icon_id_from_directory_ex(std::span<const std::byte> dir, bool icon, int cx, int cy,
                                                      std::uint32_t) {
  // Works on the bytes alone, without the mutex or a fault switch. The second word is the type, 1
  // for icons and 2 for cursors; 0 is the answer for a wrong header as well as for no entry.
  if (dir.size() < kDirHeader || le(dir, 0, 2) != 0 || le(dir, 2, 2) != (icon ? 1u : 2u)) return 0;
  unsigned best_total = std::numeric_limits<unsigned>::max();
  unsigned best_x = 0;
  unsigned best_y = 0;
  // The first pass finds the smallest sum of the width and height differences and stops early at
  // an exact fit. When 32 by 32 is asked for, a 16 by 16 entry scores 32 and a 32 by 32 entry 0.
  for (std::size_t i = 0; best_total != 0; ++i) {
    auto e = dir_entry(dir, i);
    if (!e) break;
    const auto dx = static_cast<unsigned>(std::abs(cx - e->width));
    const auto dy = static_cast<unsigned>(std::abs(cy - e->height));
    if (best_total > dx + dy) {
      best_x = dx;
      best_y = dy;
      best_total = dx + dy;
    }
  }
  std::optional<DirEntry> best;
  unsigned best_colour = std::numeric_limits<unsigned>::max();
  for (std::size_t i = 0;; ++i) {
    auto e = dir_entry(dir, i);
    if (!e) break;
    // Compares distances, not sizes. Asked for 24 by 24, entries of 16 and of 32 are both 8 away
    // and both stay in the running, so a 32-bit 32 by 32 entry beats an 8-bit 16 by 16 one listed
    // before it.
    if (static_cast<unsigned>(std::abs(cx - e->width)) != best_x ||
        static_cast<unsigned>(std::abs(cy - e->height)) != best_y)
      continue;
    const auto colour = static_cast<unsigned>(std::abs(kScreenDepth - e->bits));
    if (best_colour > colour) {
      best = e;
      best_colour = colour;
    }
  }
  return best ? static_cast<int>(best->id) : 0;
}

os::OsResult<os::Hicon> SimWindowChrome::create_icon_from_resource_ex(std::span<const std::byte> image, bool icon,
                                                                      std::uint32_t version, int cx, int cy,
                                                                      std::uint32_t) {
  std::lock_guard lock(mutex_);
  if (auto f = fault_locked(ChromeCall::CreateIconFromResourceEx)) return os::os_error(*f);
  if (!icon || version != os::kIconResourceVersion) return os::os_error(os::kErrorInvalidParameter);
  int width = 0;
  int height = 0;
  // Both dimensions must be present, so at least 16 + 8 = 24 bytes are needed before the signature
  // is compared.
  if (image.size() >= kPngDimensions + 8 &&
      std::equal(std::begin(kPngSignature), std::end(kPngSignature), image.begin(),
                 [](std::uint8_t a, std::byte b) { return a == static_cast<std::uint8_t>(b); })) {
    width = static_cast<int>(be32(image, kPngDimensions));
    height = static_cast<int>(be32(image, kPngDimensions + 4));
  } else if (image.size() >= kBitmapHeader && le(image, 0, 4) == kBitmapHeader) {
    width = static_cast<int>(le(image, 4, 4));
    // An icon of 32 by 32 therefore carries a height of 64 in its header.
    height = static_cast<int>(le(image, 8, 4)) / 2;  // the colour image and the mask, stacked
  }
  // Also catches data in neither format, which left both at 0, and dimensions that turn negative
  // as an int. The pixels themselves are not read.
  if (width <= 0 || height <= 0) return os::os_error(os::kErrorInvalidParameter);
  // The system scales the image to the size asked for.
  return add_icon_locked(SimIcon{cx > 0 ? cx : width, cy > 0 ? cy : height, width, height, false, false});
}

os::OsResult<os::Hicon> SimWindowChrome::create_icon(int width, int height, std::uint8_t planes,
                                                     std::uint8_t bits_per_pixel,
                                                     std::span<const std::uint8_t> and_mask,
                                                     std::span<const std::uint8_t> xor_mask) {
  std::lock_guard lock(mutex_);
  if (auto f = fault_locked(ChromeCall::CreateIcon)) return os::os_error(*f);
  if (width <= 0 || height <= 0 || planes != 1 || bits_per_pixel != 1) return os::os_error(os::kErrorInvalidParameter);
  // Rows of a 1-bit mask are padded to 16 bits: a width of 17 takes 4 bytes a row, so 17 by 17
  // needs 68 bytes in each mask.
  const std::size_t needed = static_cast<std::size_t>((width + 15) / 16) * 2 * static_cast<std::size_t>(height);
  if (and_mask.size() < needed || xor_mask.size() < needed) return os::os_error(os::kErrorInvalidParameter);
  // An AND bit of 1 with an XOR bit of 0 leaves the screen as it is. Whole bytes are compared, so
  // the padding bits at the end of a row must follow the same pattern; bytes beyond the needed
  // ones are ignored.
  const bool transparent = std::all_of(and_mask.begin(), and_mask.begin() + needed, [](auto b) { return b == 0xFF; }) &&
                           std::all_of(xor_mask.begin(), xor_mask.begin() + needed, [](auto b) { return b == 0; });
  return add_icon_locked(SimIcon{width, height, width, height, true, transparent});
}

os::Hicon SimWindowChrome::send_set_icon(os::Hwnd hwnd, std::uint32_t kind, os::Hicon icon) {
  std::lock_guard lock(mutex_);
  if (!is_window_(hwnd) || (kind != os::kIconBig && kind != os::kIconSmall)) return os::kNullIcon;
  auto& chrome = windows_[hwnd];
  // Answers the icon that was replaced. A null answer can thus mean a first icon as well as a bad
  // window or kind, and the new handle is not looked up in icons_.
  return std::exchange(kind == os::kIconBig ? chrome.big : chrome.small, icon);
}

os::Hicon SimWindowChrome::send_get_icon(os::Hwnd hwnd, std::uint32_t kind) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(hwnd);
  // Uses find so that asking creates no record, and still checks the window, as its record may
  // outlast it.
  if (!is_window_(hwnd) || it == windows_.end()) return os::kNullIcon;
  if (kind == os::kIconBig) return it->second.big;
  if (kind == os::kIconSmall) return it->second.small;
  return os::kNullIcon;
}

void SimWindowChrome::set_fault(ChromeCall call, std::optional<std::uint32_t> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    faults_[call] = *error;
  } else {
    faults_.erase(call);
  }
}

void SimWindowChrome::set_unsupported_attribute(std::uint32_t attribute, bool unsupported) {
  std::lock_guard lock(mutex_);
  if (unsupported) {
    // Affects later calls only; a value already recorded for the attribute can still be read.
    unsupported_.insert(attribute);
  } else {
    unsupported_.erase(attribute);
  }
}

std::optional<std::uint32_t> SimWindowChrome::attribute(os::Hwnd hwnd, std::uint32_t attribute) const {
  std::lock_guard lock(mutex_);
  auto w = windows_.find(hwnd);
  // Like ex_style() and frame_changes(), this reads the record without asking whether the window
  // still exists. Nothing is returned if the attribute was not set successfully.
  if (w == windows_.end()) return std::nullopt;
  auto a = w->second.attributes.find(attribute);
  if (a == w->second.attributes.end()) return std::nullopt;
  return a->second;
}

std::int64_t SimWindowChrome::ex_style(os::Hwnd hwnd) const {
  std::lock_guard lock(mutex_);
  auto w = windows_.find(hwnd);
  return w == windows_.end() ? 0 : w->second.ex_style;
}

int SimWindowChrome::frame_changes(os::Hwnd hwnd) const {
  std::lock_guard lock(mutex_);
  auto w = windows_.find(hwnd);
  return w == windows_.end() ? 0 : w->second.frame_changes;
}

std::optional<SimIcon> SimWindowChrome::icon(os::Hicon icon) const {
  std::lock_guard lock(mutex_);
  auto it = icons_.find(icon);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

}  // namespace voxella::platform::sim
