// Contracts of the window and clipboard ports.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/ascii.h"
#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// Runs every test once for each environment that contract_envs() returns. SetUp calls the factory,
// so a test gets a PortEnv of its own, which goes away with the fixture.
class WindowContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }
  std::unique_ptr<PortEnv> env_;
};

TEST_P(WindowContract, ForegroundWindowGivesItsTitleProcessAndImage) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Report - Editor", FieldKind::Text);
  ASSERT_EQ(ports.windows.get_foreground_window(), hwnd);
  EXPECT_EQ(ports.windows.get_window_text(hwnd, 512), u"Report - Editor");
  EXPECT_EQ(ports.windows.get_window_text(hwnd, 7), u"Report");  // the buffer keeps room for the NUL

  auto owner = ports.windows.get_window_thread_process_id(hwnd);
  // The text window belongs to this process, so the owner must be this process too. The test stops
  // here otherwise, because the image path checked below would be some other program's.
  ASSERT_EQ(owner.process, ports.processes.get_current_process_id());
  auto handle = ports.windows.open_process(os::kProcessQueryLimitedInformation, owner.process);
  ASSERT_TRUE(handle.ok());
  os::ProcessHandle process(ports.windows, *handle);
  auto image = ports.windows.query_full_process_image_name(process.get(), os::kProcessNameWin32, 260);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, *ports.processes.current_exe());
  // The size counts the terminating NUL, so a buffer of exactly the path's length is one unit
  // short: a 20-character path needs 21.
  auto too_small = ports.windows.query_full_process_image_name(process.get(), os::kProcessNameWin32, image->size());
  EXPECT_EQ(too_small.error(), os::kErrorInsufficientBuffer);
}

TEST_P(WindowContract, AnotherProcessGivesItsImagePath) {
  auto ports = env_->ports();
  // `other` has to stay in scope to the end of the test. Its `keep` member holds the program
  // running, and the process must still exist when it is opened and queried.
  OtherProgram other = env_->start_other_program();
  ASSERT_NE(other.process, ports.processes.get_current_process_id());
  auto handle = ports.windows.open_process(os::kProcessQueryLimitedInformation, other.process);
  ASSERT_TRUE(handle.ok()) << handle.error();
  os::ProcessHandle process(ports.windows, *handle);
  auto image = ports.windows.query_full_process_image_name(process.get(), os::kProcessNameWin32, 260);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_TRUE(base::ascii_iequals(u8(*image), u8(other.image))) << u8(*image);  // Wine may spell the folder differently
}

TEST_P(WindowContract, ZOrderWalkAndSetForegroundFollowEachOther) {
  auto ports = env_->ports();
  os::Hwnd first = env_->open_text_window("First", FieldKind::Text);
  os::Hwnd second = env_->open_text_window("Second", FieldKind::Text);
  // Counts steps down the Z order, from the desktop's topmost child through each next window. The
  // topmost window gives 0, and -1 means that the walk ended without meeting the wanted one.
  auto z_position = [&](os::Hwnd wanted) {
    int index = 0;
    for (os::Hwnd h = ports.windows.get_window(ports.windows.get_desktop_window(), os::kGwChild); h != os::kNullHwnd;
         h = ports.windows.get_window(h, os::kGwHwndNext), ++index) {
      if (h == wanted) return index;
    }
    return -1;
  };
  // A newly opened window is brought to the front, so the later one has the smaller index, for
  // example 0 against 1 when nothing else lies above them.
  EXPECT_LT(z_position(second), z_position(first));
  EXPECT_TRUE(ports.windows.is_window_visible(first));
  // `first` lies behind `second` at this point, so the foreground check below can only pass if the
  // call really moved it.
  ASSERT_TRUE(ports.windows.set_foreground_window(first));
  env_->settle();  // activating another thread's window completes on that thread
  EXPECT_EQ(ports.windows.get_foreground_window(), first);
  EXPECT_FALSE(ports.windows.is_window(0xDEAD0));
  // A handle that names no window is reported as process 0 and not through an error value, so
  // callers have to compare with zero.
  EXPECT_EQ(ports.windows.get_window_thread_process_id(0xDEAD0).process, 0u);
}

TEST_P(WindowContract, MonitorOfAWindowHasAWorkAreaInsideItAndADpi) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Placed", FieldKind::Text);
  // With the nearest-monitor flag even a window outside all screens gets a monitor, so null would
  // be a failure and not a question of placement.
  os::Hmonitor monitor = ports.windows.monitor_from_window(hwnd, os::kMonitorDefaultToNearest);
  ASSERT_NE(monitor, os::kNullMonitor);
  auto info = ports.windows.get_monitor_info(monitor);
  ASSERT_TRUE(info.ok());
  EXPECT_GT(info->work.right - info->work.left, 0);
  // The bounds may be equal: a desktop with no taskbar or docked bar on that edge has a work area
  // reaching the monitor's own edge.
  EXPECT_GE(info->work.left, info->monitor.left);
  EXPECT_LE(info->work.bottom, info->monitor.bottom);
  auto dpi = ports.windows.get_dpi_for_monitor(monitor, os::kMdtEffectiveDpi);
  ASSERT_TRUE(dpi.ok());
  EXPECT_GT(dpi->x, 0u);
  EXPECT_GT(ports.windows.get_dpi_for_window(hwnd), 0u);
}

// The helpers open and close the clipboard themselves. A test must not have it open when it calls
// write(), read_text() or formats(), since their close would end the test's own hold.
class ClipboardContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }

  // Replaces the clipboard with one format, the way the program's own writer does.
  bool write(std::uint32_t format, const std::vector<std::byte>& bytes) {
    auto& clip = env_->ports().clipboard;
    if (!clip.open_clipboard(os::kNullHwnd)) return false;
    // Emptying comes first so that formats left from earlier content can't be listed beside the
    // new one. It needs the clipboard open.
    bool ok = clip.empty_clipboard().ok();
    // Clipboard data has to be in a moveable global block, which is why the bytes are reached
    // through a lock and not through the handle.
    auto block = clip.global_alloc(os::kGmemMoveable, bytes.size());
    if (ok && block) {
      std::byte* p = clip.global_lock(*block);
      // An empty vector may hand out a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
      clip.global_unlock(*block);
      // Once this succeeds the system owns the block. It is therefore filled and unlocked
      // beforehand, and not freed here.
      ok = clip.set_clipboard_data(format, *block).ok();
    }
    (void)clip.close_clipboard();
    // The block is tested again because `ok` still holds the result of emptying when the
    // allocation failed.
    return ok && block.ok();
  }

  // Lays the text out as little-endian UTF-16 with a two-byte terminator. U+4F60 becomes the bytes
  // 60 4F, and "pasted" gives 6 * 2 + 2 = 14 bytes.
  static std::vector<std::byte> utf16z(std::string_view text) {
    std::vector<std::byte> out;
    for (char16_t u : u16(text)) {
      out.push_back(static_cast<std::byte>(u & 0xFF));
      out.push_back(static_cast<std::byte>(u >> 8));
    }
    out.resize(out.size() + 2);
    return out;
  }

  // Gives nullopt when the clipboard can't be opened, holds no Unicode text or can't be locked;
  // empty text gives an empty string. The block stays the clipboard's property, so the text is
  // copied out before closing and the handle isn't freed.
  std::optional<std::string> read_text() {
    auto& clip = env_->ports().clipboard;
    if (!clip.open_clipboard(os::kNullHwnd)) return std::nullopt;
    std::optional<std::string> text;
    if (os::Hglobal h = clip.get_clipboard_data(os::kCfUnicodeText)) {
      const auto* p = reinterpret_cast<const char16_t*>(clip.global_lock(h));
      if (p != nullptr) {
        // The length comes from the terminator and not from the block size, because a global block
        // may be larger than what was asked for.
        text = u8(std::u16string(p, std::char_traits<char16_t>::length(p)));
        clip.global_unlock(h);
      }
    }
    (void)clip.close_clipboard();
    return text;
  }

  std::vector<std::uint32_t> formats() {
    auto& clip = env_->ports().clipboard;
    std::vector<std::uint32_t> out;
    if (!clip.open_clipboard(os::kNullHwnd)) return out;
    // Passing 0 asks for the first format, passing a format asks for the one after it, and a
    // result of 0 ends the list.
    for (std::uint32_t f = clip.enum_clipboard_formats(0); f != 0; f = clip.enum_clipboard_formats(f)) out.push_back(f);
    (void)clip.close_clipboard();
    return out;
  }

  std::unique_ptr<PortEnv> env_;
};

TEST_P(ClipboardContract, UnicodeTextIsListedWithTheFormsTheSystemSynthesises) {
  ASSERT_TRUE(write(os::kCfUnicodeText, utf16z("héllo 你好")));
  EXPECT_EQ(read_text(), "héllo 你好");
  auto listed = formats();
  ASSERT_FALSE(listed.empty());
  // Formats that were really placed are enumerated before the synthesised ones, so the front entry
  // tells what the writer stored.
  EXPECT_EQ(listed.front(), os::kCfUnicodeText);
  for (std::uint32_t synthesized : {os::kCfText, os::kCfOemText, os::kCfLocale})
    EXPECT_NE(std::find(listed.begin(), listed.end(), synthesized), listed.end()) << synthesized;
  // Counting works with the clipboard closed, and the synthesised formats are included in the
  // number.
  EXPECT_EQ(env_->ports().clipboard.count_clipboard_formats(), static_cast<int>(listed.size()));
}

TEST_P(ClipboardContract, RegisteredFormatsKeepTheirBytesAndEveryChangeMovesTheSequence) {
  auto& clip = env_->ports().clipboard;
  auto rtf = clip.register_clipboard_format(u"Rich Text Format");
  ASSERT_TRUE(rtf.ok());
  // Registered format ids start at 0xC000, apart from the predefined ones. Registering the same
  // name again must give the same id, which is how separate programs agree on a format.
  EXPECT_GE(*rtf, 0xC000u);
  EXPECT_EQ(*clip.register_clipboard_format(u"Rich Text Format"), *rtf);

  std::uint32_t before = clip.get_clipboard_sequence_number();
  // The zero byte in the middle and the 0xFF would be cut off or changed if the data were handled
  // as text anywhere.
  std::vector<std::byte> bytes{std::byte{'{'}, std::byte{0}, std::byte{0xFF}, std::byte{'}'}, std::byte{7}};
  ASSERT_TRUE(write(*rtf, bytes));
  EXPECT_NE(clip.get_clipboard_sequence_number(), before);

  ASSERT_TRUE(clip.open_clipboard(os::kNullHwnd));
  os::Hglobal h = clip.get_clipboard_data(*rtf);
  ASSERT_NE(h, os::kNullHglobal);
  // The block may have been rounded up, so it only has to be large enough, and just the first five
  // bytes are compared.
  ASSERT_GE(clip.global_size(h), bytes.size());
  const std::byte* p = clip.global_lock(h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<std::byte>(p, p + bytes.size()), bytes);
  clip.global_unlock(h);
  EXPECT_EQ(clip.get_clipboard_data(os::kCfUnicodeText), os::kNullHglobal);
  ASSERT_TRUE(clip.close_clipboard().ok());
}

TEST_P(ClipboardContract, CallsNeedTheClipboardOpenAndOnlyOneThreadHoldsIt) {
  auto& clip = env_->ports().clipboard;
  EXPECT_EQ(clip.empty_clipboard().error(), os::kErrorClipboardNotOpen);
  // Held with an owner window: Wine lets a second ownerless open through while the first open
  // was ownerless too.
  os::Hwnd owner = env_->open_text_window("Owner", FieldKind::Text);
  ASSERT_TRUE(clip.open_clipboard(owner).ok());
  std::uint32_t other_error = 0;
  // The second attempt comes from another thread while this one still holds the clipboard. Joining
  // at once keeps it within that hold and makes `other_error` readable without a lock.
  std::thread([&] {
    auto opened = clip.open_clipboard(os::kNullHwnd);
    other_error = opened ? 0 : opened.error();
  }).join();
  EXPECT_EQ(other_error, os::kErrorAccessDenied);
  ASSERT_TRUE(clip.close_clipboard().ok());
}

TEST_P(ClipboardContract, CtrlVPastesTheClipboardAndCtrlCCopiesTheSelection) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Chat", FieldKind::Text);
  ASSERT_TRUE(write(os::kCfUnicodeText, utf16z("pasted")));
  // Control goes down first and up last, so that it is held during both V events. The return value
  // checked below is the number of events accepted.
  std::vector<os::Input> paste{os::keyboard_input(os::kVkControl, 0), os::keyboard_input('V', 0),
                               os::keyboard_input('V', os::kKeyeventfKeyUp),
                               os::keyboard_input(os::kVkControl, os::kKeyeventfKeyUp)};
  ASSERT_EQ(ports.input.send_input(paste), 4u);
  // send_input only queues the events; the field has its text once they have been handled.
  env_->settle();
  EXPECT_EQ(env_->field_text(hwnd), "pasted");

  env_->select(hwnd, 0, 4);
  // Taken after the paste, so that only the copy can account for a new number.
  std::uint32_t before = ports.clipboard.get_clipboard_sequence_number();
  std::vector<os::Input> copy = paste;
  // Events 1 and 2 are the letter's press and release; the Control events at 0 and 3 stay as they
  // are.
  copy[1].ki.vk = copy[2].ki.vk = 'C';
  ASSERT_EQ(ports.input.send_input(copy), 4u);
  env_->settle();
  EXPECT_NE(ports.clipboard.get_clipboard_sequence_number(), before);
  EXPECT_EQ(read_text(), "past");
  EXPECT_EQ(env_->field_text(hwnd), "pasted");
}

// A DIB is offered as a bitmap and in the other DIB form too; a byte-exact backup keeps only the
// DIB and lets the system rebuild the rest.
TEST_P(ClipboardContract, DibIsListedWithTheImageFormsTheSystemSynthesises) {
  // BITMAPINFOHEADER of a 1 x 1, 32-bit image, then its one pixel.
  std::vector<std::byte> dib(40 + 4);
  const std::uint32_t header[] = {40, 1, 1};
  // Size, width and height fill bytes 0 to 11, and planes and bit depth follow at offset 12. The
  // rest of the header stays zero, which means uncompressed.
  std::memcpy(dib.data(), header, sizeof(header));
  const std::uint16_t planes_bits[] = {1, 32};
  std::memcpy(dib.data() + 12, planes_bits, sizeof(planes_bits));
  dib[40] = std::byte{0x7F};
  ASSERT_TRUE(write(os::kCfDib, dib));
  auto listed = formats();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), os::kCfDib);
  for (std::uint32_t synthesized : {os::kCfBitmap, os::kCfDibV5})
    EXPECT_NE(std::find(listed.begin(), listed.end(), synthesized), listed.end()) << synthesized;
}

// A multi-line edit control removes a "\r\n" break with one Backspace.
TEST_P(ClipboardContract, BackspaceRemovesALineBreakAsOne) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Lines", FieldKind::MultiLine);
  env_->set_field_text(hwnd, "ab\r\n");
  env_->settle();
  // The characters a, b, CR and LF take positions 0 to 3, so an empty selection at 4 is a caret
  // behind the break. Removing only one character would leave "ab" with a CR.
  env_->select(hwnd, 4, 4);  // after the break
  std::vector<os::Input> back{os::keyboard_input(os::kVkBack, 0), os::keyboard_input(os::kVkBack, os::kKeyeventfKeyUp)};
  ASSERT_EQ(ports.input.send_input(back), 2u);
  env_->settle();
  EXPECT_EQ(env_->field_text(hwnd), "ab");
}

// The environment's name becomes the suffix of each test name, so it must be unique in the list
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Ports, WindowContract, ::testing::ValuesIn(contract_envs()), env_name);
INSTANTIATE_TEST_SUITE_P(Ports, ClipboardContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace
}  // namespace voxella::platform::testing
