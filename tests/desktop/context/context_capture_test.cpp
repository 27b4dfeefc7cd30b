// Desktop context capture on the simulated desktop, with a frozen clock whose pauses are
// recorded: the clipboard baseline, the clipboard text with its one retry, the selection copied
// under a full backup, and the privacy checks in front of every read.

#include "desktop/context/context_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/time.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"
#include "desktop/delivery/focus.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using platform::testing::TempDir;

// An ordinary window: neither its path nor the title "Draft - Notes" triggers a refusal. The same
// path with the title "Sign In - Browser" is refused below, so a title alone can make a window
// sensitive.
constexpr std::string_view kNotes = "C:\\Apps\\Notes.exe";
// Stands for the user's own text in the clipboard and the field, so a search for it shows whether
// a log line or stderr carries content. The texts below spell it out as a literal and must be
// changed together with it.
constexpr std::string_view kMarker = "MARKER-7f3a";
// Written once the shortcut has gone out. The tests that expect no key search for its beginning,
// "[text_injector] Ctrl+C", so that any other line about the shortcut would be caught too.
constexpr std::string_view kCopySentLine = "[text_injector] Ctrl+C 已发送（选区采集）";

// Lays text out as CF_UNICODETEXT does: each UTF-16 unit low byte first, then a terminator. The
// character U+5B57 becomes the bytes 57 5B 00 00.
std::vector<std::byte> utf16z(std::u16string_view text) {
  std::vector<std::byte> out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::byte>(u & 0xFF));
    out.push_back(static_cast<std::byte>(u >> 8));
  }
  // The two bytes added by the resize are zero, which makes them the terminating UTF-16 unit.
  out.resize(out.size() + 2);
  return out;
}

// Lowest byte first, as Windows stores a DWORD: 0x0409 becomes 09 04 00 00.
std::vector<std::byte> dword(std::uint32_t value) {
  std::vector<std::byte> out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
  return out;
}

// Appends whole units, so a multi-byte character is never split. n counts units, not bytes: 8001
// times a three-byte character is 24003 bytes but still 8001 scalars.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The clipboard port with every OpenClipboard counted.
class CountingClipboard final : public platform::os::ClipboardPort {
 public:
  // Keeps a reference only, so the wrapped port must outlive this object.
  explicit CountingClipboard(platform::os::ClipboardPort& real) : real_(real) {}
  platform::os::OsStatus open_clipboard(platform::os::Hwnd owner) override {
    // Counted before the call is forwarded, so an open that fails because the clipboard is busy
    // counts as well.
    ++opens;
    return real_.open_clipboard(owner);
  }
  platform::os::OsStatus close_clipboard() override { return real_.close_clipboard(); }
  platform::os::OsStatus empty_clipboard() override { return real_.empty_clipboard(); }
  int count_clipboard_formats() override { return real_.count_clipboard_formats(); }
  std::uint32_t enum_clipboard_formats(std::uint32_t previous) override {
    return real_.enum_clipboard_formats(previous);
  }
  platform::os::Hglobal get_clipboard_data(std::uint32_t format) override { return real_.get_clipboard_data(format); }
  platform::os::OsResult<platform::os::Hglobal> set_clipboard_data(std::uint32_t format, platform::os::Hglobal block) override {
    return real_.set_clipboard_data(format, block);
  }
  std::uint32_t get_clipboard_sequence_number() override { return real_.get_clipboard_sequence_number(); }
  bool is_clipboard_format_available(std::uint32_t format) override {
    return real_.is_clipboard_format_available(format);
  }
  platform::os::OsResult<std::uint32_t> register_clipboard_format(std::u16string_view name) override {
    return real_.register_clipboard_format(name);
  }
  platform::os::OsResult<platform::os::Hglobal> global_alloc(std::uint32_t flags, std::size_t bytes) override {
    return real_.global_alloc(flags, bytes);
  }
  platform::os::Hglobal global_free(platform::os::Hglobal block) override { return real_.global_free(block); }
  std::size_t global_size(platform::os::Hglobal block) override { return real_.global_size(block); }
  std::byte* global_lock(platform::os::Hglobal block) override { return real_.global_lock(block); }
  bool global_unlock(platform::os::Hglobal block) override { return real_.global_unlock(block); }
  // Only opens made through this wrapper are counted. The fixture's own helpers use
  // ports_.clipboard directly and leave the number alone, so it shows what the code under test
  // did. Tests set it to 0 before the call they measure.
  int opens = 0;

 private:
  platform::os::ClipboardPort& real_;
};

// Wires a ContextCapture to the simulated desktop. A test calls open() to put an application in
// front, fills the clipboard, runs a capture and then looks at the result, the log lines, the
// recorded pauses and the clipboard. The capture gets the counting clipboard, while the checks
// read the real port behind it. The members are built in the order of their declaration, and each
// one relies on those above it.
class ContextCaptureFixture : public ::testing::Test {
 protected:
  ContextCaptureFixture()
      : root_("context-capture"),
        desktop_(platform::sim::DesktopOptions{root_.path()}),
        ports_(desktop_.ports()),
        clipboard_(ports_.clipboard),
        router_(core::build_context_router(
            {core::ProcessMapEntry{
                {"cmd.exe", "WindowsTerminal.exe"}, model::Domain::Code, model::Scene::Command, 0.9F, ""}},
            {})),
        capture_(
            ports_.input, ports_.windows, clipboard_,
            [this](const model::FocusSnapshot& w) { return copy_shortcut_refused(router_, w); },
            [this](milliseconds d) {
              // Recorded before the hook runs, so the list is complete even while on_pause_
              // changes the desktop. No real time passes: the wait is only an advance of the
              // frozen clock.
              pauses_.push_back(d);
              // Calling an empty std::function throws, and most tests set no hook.
              if (on_pause_) on_pause_();
              clock_.advance(d);
            }) {}

  // An application in front whose field holds `text` with [start, end) selected.
  model::FocusSnapshot open(std::string_view exe, const std::string& title, const std::string& text, std::size_t start,
                            std::size_t end) {
    // Remembers the window opened last. A test that opens two windows can reach only the second
    // through hwnd_.
    hwnd_ = desktop_.open_app(std::string(exe), title);
    desktop_.set_field_text(hwnd_, text);
    // The offsets refer to the text set just before, so the text has to be in place first.
    desktop_.select(hwnd_, start, end);
    return capture_focus_snapshot(ports_.windows);
  }

  std::uint32_t registered(std::u16string_view name) { return *ports_.clipboard.register_clipboard_format(name); }

  // Every format a reader is offered, with the bytes of its block. Keyed by format: the order
  // of a restored clipboard lists the formats Windows synthesises after the given ones.
  std::map<std::uint32_t, std::vector<std::byte>> offered() {
    std::map<std::uint32_t, std::vector<std::byte>> out;
    // Windows allows formats to be enumerated and read only while the clipboard is open.
    ClipboardGuard open(ports_.clipboard);
    EXPECT_TRUE(open.open());
    // Enumeration starts from 0, continues from the format returned last, and ends when 0 comes
    // back.
    for (std::uint32_t f = ports_.clipboard.enum_clipboard_formats(0); f != 0;
         f = ports_.clipboard.enum_clipboard_formats(f)) {
      const platform::os::Hglobal block = ports_.clipboard.get_clipboard_data(f);
      const std::byte* bytes = ports_.clipboard.global_lock(block);
      std::vector<std::byte> copy;
      // A format whose block can't be locked still gets an entry, with no bytes, so a comparison
      // of two results notices when such a format disappears.
      if (bytes != nullptr) {
        // The bytes are copied while the block is locked, because the pointer may not be used
        // after the unlock. The length is the size of the whole block, so a change in size shows
        // up as a difference too.
        copy.assign(bytes, bytes + ports_.clipboard.global_size(block));
        (void)ports_.clipboard.global_unlock(block);
      }
      out.emplace(f, std::move(copy));
    }
    return out;
  }

  base::FrozenClock clock_;
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  platform::os::OsPorts ports_;
  CountingClipboard clipboard_;
  core::ContextRouter router_;
  // Grows through the whole test. A test that checks the list again after another capture must
  // clear it first.
  std::vector<milliseconds> pauses_;
  std::function<void()> on_pause_;
  // Declared after router_, pauses_, on_pause_ and clock_, because its callbacks reach all four
  // through `this`. Being built later, it is also destroyed before them.
  ContextCapture capture_;
  platform::os::Hwnd hwnd_ = 0;
};

TEST_F(ContextCaptureFixture, BaselineReadsTheSequenceNumberAndTheWallClock) {
  // With the wall clock fixed, the captured time can be compared to the millisecond.
  base::FrozenWallClock wall(base::WallTime{milliseconds{1769846709123}});
  desktop_.put_clipboard_text("x");
  const core::ContextBaseline baseline = capture_.snapshot_clipboard_baseline("trace-1");
  EXPECT_EQ(baseline, (core::ContextBaseline{"trace-1", desktop_.clipboard_sequence(), 1769846709123}));
  EXPECT_EQ(capture_.clipboard_sequence(), baseline.clipboard_sequence);
  desktop_.put_clipboard_text("y");
  // Every new clipboard content must move the sequence number away from the baseline, which is
  // what makes a later change recognisable.
  EXPECT_NE(capture_.clipboard_sequence(), baseline.clipboard_sequence);
}

TEST_F(ContextCaptureFixture, ClipboardTextIsReadOnceMoreAfter50ms) {
  open(kNotes, "Draft - Notes", "", 0, 0);
  base::FrozenWallClock wall(base::WallTime{milliseconds{1769846709123}});
  desktop_.put_clipboard_text("复制的文字");
  // The first open fails, the 50 ms pause runs the hook below, and the second open succeeds.
  desktop_.set_clipboard_busy(true);
  on_pause_ = [this] { desktop_.set_clipboard_busy(false); };  // busy only for the first read
  const auto got = capture_.capture_clipboard_context();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (ClipboardContext{"复制的文字", 1769846709123}));
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds{50}}));

  // Still busy after the pause, or no text at all: nothing, after exactly one retry.
  for (bool busy : {true, false}) {
    // The 50 ms from the previous capture are still in the list. Without the clear, the check for
    // exactly one pause would find two.
    pauses_.clear();
    // The hook from the first part would free the clipboard during the pause, and the busy case
    // would then succeed.
    on_pause_ = nullptr;
    if (busy) {
      desktop_.set_clipboard_busy(true);
    } else {
      // The busy round before this one left the clipboard locked. It is freed here so that the
      // empty text, not a failed open, is what the capture meets.
      desktop_.set_clipboard_busy(false);
      desktop_.put_clipboard_text("");
    }
    EXPECT_FALSE(capture_.capture_clipboard_context()) << busy;
    EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds{50}})) << busy;
  }
}

TEST_F(ContextCaptureFixture, ClipboardTextIsCutTo8000Scalars) {
  open(kNotes, "Draft - Notes", "", 0, 0);
  base::CapturedLines lines;
  // One scalar over the limit. The character takes three bytes, so a cut at 8000 bytes would give
  // a much shorter text and fail the comparison.
  desktop_.put_clipboard_text(repeat("字", 8001));
  const auto got = capture_.capture_clipboard_context();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, repeat("字", 8000));
  EXPECT_TRUE(lines.contains("[context_capture] 剪贴板文本过长 (8001 字符)，截断到 8000"));
}

TEST_F(ContextCaptureFixture, PrivateClipboardIsNeverRead) {
  open(kNotes, "Draft - Notes", "", 0, 0);
  struct Case {
    std::u16string flag;
    std::vector<std::byte> value;
    bool readable;
  };
  // Two formats forbid the read by being present at all, whatever their value. The history format
  // depends on its DWORD: 0 forbids, 1 allows.
  const Case cases[] = {
      {u"ExcludeClipboardContentFromMonitorProcessing", {}, false},
      {u"Clipboard Viewer Ignore", {}, false},
      {u"CanIncludeInClipboardHistory", dword(0), false},
      {u"CanIncludeInClipboardHistory", {}, false},  // unreadable: treated as "no"
      {u"CanIncludeInClipboardHistory", dword(1), true},
  };
  for (const auto& c : cases) {
    const std::string name = base::utf8::from_utf16(c.flag);
    // The text is present and readable in every case, so only the flag beside it can decide the
    // outcome.
    desktop_.put_clipboard({{platform::os::kCfUnicodeText, utf16z(u"MARKER-7f3a"), false}, {registered(c.flag), c.value, false}});
    base::CapturedLines lines;
    const auto got = capture_.capture_clipboard_context();
    EXPECT_EQ(got.has_value(), c.readable) << name;
    // The skip line must appear exactly when the read is refused, hence also be missing for the
    // readable case.
    EXPECT_EQ(lines.contains("[context_capture] 剪贴板内容被来源应用标记为不可采集，跳过"), !c.readable) << name;
  }
}

TEST_F(ContextCaptureFixture, SelectionIsCopiedAndTheClipboardComesBackByteForByte) {
  // The selection covers offsets 3 to 17: three characters for the first word and its space, then
  // 11 for the marker, one space and two more characters. That makes 14 selected characters.
  const model::FocusSnapshot target = open(kNotes, "Draft - Notes", "前文 MARKER-7f3a 选中 后文", 3, 17);
  const std::uint32_t rtf = registered(u"Rich Text Format");
  // The RTF block holds a zero byte and 0xFF, so a backup that treated it as text would cut or
  // change it. The locale entry checks a format that Windows can also synthesise.
  desktop_.put_clipboard({{platform::os::kCfUnicodeText, utf16z(u"user clip MARKER-7f3a"), false},
                          {platform::os::kCfLocale, dword(0x0409), false},
                          {rtf, {std::byte{'{'}, std::byte{0}, std::byte{0xFF}, std::byte{'}'}}, false}});
  const auto before = offered();

  base::CapturedLines lines;
  ::testing::internal::CaptureStderr();
  const auto got = capture_.capture_selection_via_copy(target);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "MARKER-7f3a 选中");
  EXPECT_EQ(offered(), before);
  // Both waits must happen once and in this order, even though the clipboard is free throughout.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds{30}, milliseconds{150}}));
  EXPECT_EQ(desktop_.field_text(hwnd_), "前文 MARKER-7f3a 选中 后文");  // a copy, not a cut
  EXPECT_TRUE(lines.contains(kCopySentLine));
  // The marker is in the user's clipboard and in the selection, so this catches a leak of either
  // one.
  for (const auto& line : lines.lines()) EXPECT_EQ(line.find(kMarker), std::string::npos) << line;
  EXPECT_EQ(stderr_text.find(kMarker), std::string::npos);
}

TEST_F(ContextCaptureFixture, AFormatRefusedOnRestoreIsLoggedAndTheRestComesBack) {
  const model::FocusSnapshot target = open(kNotes, "Draft - Notes", "some text", 0, 4);
  const std::uint32_t rtf = registered(u"Rich Text Format");
  constexpr std::uint32_t kErrorNotEnoughMemory = 8;
  desktop_.put_clipboard({{platform::os::kCfUnicodeText, utf16z(u"keep me"), false}, {rtf, {std::byte{'{'}}, false}});
  // Refused only after the clipboard has been filled, so the backup sees the format and the
  // restore can't put it back.
  desktop_.refuse_clipboard_format(rtf, kErrorNotEnoughMemory);
  base::CapturedLines lines;
  // The copied text is returned although the restore is incomplete.
  EXPECT_EQ(capture_.capture_selection_via_copy(target), "some");
  EXPECT_TRUE(lines.contains("[selection] 剪贴板恢复 best-effort 完成（部分格式可能丢失）"));
  EXPECT_EQ(get_clipboard_text(ports_.clipboard), "keep me");
}

TEST_F(ContextCaptureFixture, SelectionOf8001ScalarsIsCut) {
  // The selection has its own cut to the same 8000 scalars, tested here with one scalar too many.
  const model::FocusSnapshot target = open(kNotes, "Draft - Notes", repeat("字", 8001), 0, 8001);
  const auto got = capture_.capture_selection_via_copy(target);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, repeat("字", 8000));
}

TEST_F(ContextCaptureFixture, FailedCopiesGiveNothingAndRestoreTheClipboard) {
  struct Case {
    const char* name;
    std::size_t select_end;  // 0: caret only, nothing selected
    // How many key events SendInput accepts: no value means no limit, 0 refuses all, and 2 lets
    // Ctrl down and C down through but neither key-up.
    std::optional<std::size_t> send_input_cap;
    std::string line;
  };
  const Case cases[] = {
      {"nothing selected", 0, std::nullopt, "[selection] Ctrl+C 后 seq 未变化（可能没有选中文本）"},
      {"SendInput refused", 4, 0, "[selection] Ctrl+C SendInput 失败"},
      // The copy happened before the key-ups were refused: the user's clipboard must come back.
      {"SendInput cut short after the C key", 4, 2, "[selection] Ctrl+C SendInput 失败"},
  };
  for (const auto& c : cases) {
    const model::FocusSnapshot target = open(kNotes, "Draft - Notes", "some text", 0, c.select_end);
    desktop_.put_clipboard({{platform::os::kCfUnicodeText, utf16z(u"keep me"), false}});
    // Taken after the clipboard is filled and before the copy, so it is the state that must come
    // back.
    const auto before = offered();
    desktop_.set_send_input_cap(c.send_input_cap);
    base::CapturedLines lines;
    EXPECT_FALSE(capture_.capture_selection_via_copy(target)) << c.name;
    EXPECT_TRUE(lines.contains(c.line)) << c.name;
    EXPECT_EQ(offered(), before) << c.name;
    // A full restore must not be reported as a partial one.
    EXPECT_FALSE(lines.contains("[selection] 剪贴板恢复 best-effort 完成（部分格式可能丢失）")) << c.name;
    desktop_.set_send_input_cap(std::nullopt);
    // In the cut-short case both keys are still down, as their key-ups were refused. They are
    // released so that no held key carries over into the next case.
    for (std::uint8_t vk : {platform::os::kVkControl, std::uint8_t{'C'}}) desktop_.release(vk);
  }
}

TEST_F(ContextCaptureFixture, RefusedBackupSendsNoKeyAndLeavesTheClipboardUntouched) {
  const model::FocusSnapshot target = open(kNotes, "Draft - Notes", "some text", 0, 4);
  desktop_.put_clipboard({{platform::os::kCfEnhMetafile, {}, true}});
  const std::uint32_t sequence = desktop_.clipboard_sequence();
  base::CapturedLines lines;
  EXPECT_FALSE(capture_.capture_selection_via_copy(target));
  EXPECT_TRUE(lines.contains(
      "[selection] 剪贴板含无法安全备份的格式 (fmt=14 为非 HGLOBAL 格式（HBITMAP/HMETAFILE/HENHMETAFILE/HPALETTE "
      "等），无法安全字节备份)，放弃 Ctrl+C 选区采集"));
  EXPECT_FALSE(lines.contains_fragment("[text_injector] Ctrl+C"));
  // An unchanged sequence number shows that the clipboard was neither emptied nor rewritten.
  EXPECT_EQ(desktop_.clipboard_sequence(), sequence);
  // The refusal comes before the first wait of the copy.
  EXPECT_TRUE(pauses_.empty());

  // A bitmap with its DIB is backed up: the copy goes ahead and the picture comes back.
  const std::vector<std::byte> dib{std::byte{40}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1},
                                   std::byte{0},  std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
                                   std::byte{0},  std::byte{0}, std::byte{1}, std::byte{0}, std::byte{32},
                                   std::byte{0},  std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  // Only the DIB is given. Windows synthesises the bitmap from it, so the bitmap needs no bytes of
  // its own in the backup.
  desktop_.put_clipboard({{platform::os::kCfDib, dib, false}});
  const auto before = offered();
  EXPECT_EQ(capture_.capture_selection_via_copy(target), "some");
  EXPECT_EQ(offered(), before);
}

TEST_F(ContextCaptureFixture, SensitiveOrConsoleWindowsGetNoKeyAndNoClipboardOpen) {
  struct Case {
    const char* name;
    std::string_view exe;
    std::string title;
    bool target_is_front;  // else the target is a notes window behind the sensitive one
    std::string line;
  };
  const Case cases[] = {
      {"password manager in front", "C:\\Program Files\\KeePass\\KeePass.exe", "Vault", false,
       "[selection] 敏感窗口，跳过选区采集"},
      {"login page in front", kNotes, "Sign In - Browser", true, "[selection] 敏感窗口，跳过选区采集"},
      {"console target", "C:\\Windows\\System32\\cmd.exe", "Command Prompt", true,
       "[selection] 目标为命令行窗口，不发送 Ctrl+C"},
  };
  for (const auto& c : cases) {
    // Opened first, so that the window opened next ends up in front of it.
    const model::FocusSnapshot notes = open(kNotes, "Draft - Notes", "some text", 0, 4);
    const model::FocusSnapshot front = open(c.exe, c.title, "secret text", 0, 6);
    // In the password manager case the target itself is harmless. The refusal must therefore come
    // from a look at the front window, not only at the target.
    const model::FocusSnapshot target = c.target_is_front ? front : notes;
    desktop_.put_clipboard_text("MARKER-7f3a");
    const std::uint32_t sequence = desktop_.clipboard_sequence();
    clipboard_.opens = 0;
    base::CapturedLines lines;
    EXPECT_FALSE(capture_.capture_selection_via_copy(target)) << c.name;
    EXPECT_TRUE(lines.contains(c.line)) << c.name;
    // Zero opens means the check runs before the backup, not merely before the key.
    EXPECT_EQ(clipboard_.opens, 0) << c.name;
    EXPECT_EQ(desktop_.clipboard_sequence(), sequence) << c.name;
    EXPECT_FALSE(lines.contains_fragment("[text_injector] Ctrl+C")) << c.name;
  }

  // A sensitive window in front: no clipboard read either.
  open("C:\\Program Files\\KeePass\\keepass.exe", "Vault", "", 0, 0);
  clipboard_.opens = 0;
  base::CapturedLines lines;
  // The path is in lower case here and in mixed case above. Both spellings must count as
  // sensitive.
  EXPECT_FALSE(capture_.capture_clipboard_context());
  EXPECT_EQ(clipboard_.opens, 0);
  EXPECT_TRUE(lines.contains("[context_capture] 敏感窗口在前台，跳过剪贴板采集"));
}

TEST(CopyShortcutRefused, OnlyWindowsRoutedToTheCommandScene) {
  // Both entries share the domain and differ only in the scene, so the refusal has to rest on the
  // scene.
  const core::ContextRouter router = core::build_context_router(
      {core::ProcessMapEntry{{"cmd.exe"}, model::Domain::Code, model::Scene::Command, 0.9F, ""},
       core::ProcessMapEntry{{"code.exe"}, model::Domain::Code, model::Scene::Document, 0.9F, ""}},
      {});
  EXPECT_TRUE(copy_shortcut_refused(router, model::FocusSnapshot{"cmd.exe", "C:\\cmd.exe", "Prompt"}));
  EXPECT_FALSE(copy_shortcut_refused(router, model::FocusSnapshot{"code.exe", "C:\\code.exe", "main.cpp"}));
  // A program with no entry in the map is not refused.
  EXPECT_FALSE(copy_shortcut_refused(router, model::FocusSnapshot{"notes.exe", "C:\\notes.exe", "Draft"}));
}

}  // namespace
}  // namespace voxella::desktop
