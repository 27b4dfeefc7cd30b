// The clipboard operations on the simulated desktop: text, byte-exact backups, restores.

#include "desktop/delivery/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using platform::testing::TempDir;

// Puts raw clipboard blocks on a simulated desktop, runs the text, backup and restore functions
// through its clipboard port, and compares what the simulation then holds. The table test needs no
// desktop and pins down which listed formats a full backup keeps or refuses. The round-trip tests
// overwrite the clipboard between backup and restore, so a restore that did nothing would be
// noticed. Where log lines matter, the capture object is created before the calls under test, and
// the simulation's busy and refusal switches provoke the failures.
std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// UTF-16LE units of `text` with the NUL that clipboard writers append.
std::vector<std::byte> utf16z(std::u16string_view text) {
  // Units go in low byte first. For u"ab" the result is 61 00 62 00 00 00, six bytes: two units
  // and the terminator.
  std::vector<std::byte> out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::byte>(u & 0xFF));
    out.push_back(static_cast<std::byte>(u >> 8));
  }
  // Growing a byte vector zero-fills the new elements, so these two bytes are the NUL unit. Empty
  // text therefore still gives a two-byte block.
  out.resize(out.size() + 2);
  return out;
}

// Keeps the order of the items, so comparing its result checks the order of the formats as well as
// their presence.
std::vector<std::uint32_t> formats_of(const std::vector<platform::sim::ClipItem>& items) {
  std::vector<std::uint32_t> out;
  for (const auto& item : items) out.push_back(item.format);
  return out;
}

class ClipboardFixture : public ::testing::Test {
 protected:
  // The port is reached through the desktop, so desktop_ has to be built before clip_. Members are
  // initialised in declaration order, whatever order this list shows.
  ClipboardFixture()
      : root_("clipboard"), desktop_(platform::sim::DesktopOptions{root_.path()}), clip_(desktop_.ports().clipboard) {}

  std::uint32_t registered(std::u16string_view name) { return *clip_.register_clipboard_format(name); }

  // Declared first, so the clock is frozen before the desktop is built and stays so until the
  // desktop is gone.
  base::FrozenClock clock_;
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  // A reference, not a copy: calls through it act on the same clipboard that desktop_ fills and
  // inspects.
  platform::os::ClipboardPort& clip_;
};

// The order of the listed formats matters here: the kept list follows it, and of two DIB forms the
// one listed first wins. One handle-only format that cannot be rebuilt refuses the whole list,
// even beside text that could be saved.
TEST(FormatsToBackUp, SkipsWhatWindowsSynthesisesAndRefusesHandleOnlyFormats) {
  using platform::os::kCfBitmap, platform::os::kCfDib, platform::os::kCfDibV5, platform::os::kCfPalette, platform::os::kCfUnicodeText, platform::os::kCfText, platform::os::kCfOemText,
      platform::os::kCfLocale;
  // Windows gives registered formats numbers from 0xC000 to 0xFFFF, so this stands for a private
  // format without registering one.
  constexpr std::uint32_t kRtf = 0xC010;
  struct Case {
    std::vector<std::uint32_t> listed;
    std::vector<std::uint32_t> kept;  // empty with a refusal
    // Zero is no clipboard format, so it can mean that the case expects no refusal.
    std::uint32_t refused = 0;
  };
  // Take the fourth row: the DIB comes first and is kept, the text is kept, and the bitmap,
  // palette and DIBV5 are dropped because the DIB can produce them again. In the sixth row DIBV5
  // is listed first, so it stays and the plain DIB goes. A palette beside text alone has no DIB to
  // come from and is refused.
  const Case cases[] = {
      {{kCfUnicodeText, kCfLocale, kCfText, kCfOemText}, {kCfUnicodeText}},
      {{kCfText, kCfLocale}, {kCfText, kCfLocale}},  // no Unicode text to rebuild them from
      {{kRtf, kCfUnicodeText, kCfLocale, kCfText}, {kRtf, kCfUnicodeText}},
      {{kCfDib, kCfUnicodeText, kCfBitmap, kCfPalette, kCfDibV5}, {kCfDib, kCfUnicodeText}},
      {{kCfBitmap, kCfDib, kCfDibV5}, {kCfDib}},  // a bitmap with its synthesised DIB forms
      {{kCfDibV5, kCfBitmap, kCfPalette, kCfDib}, {kCfDibV5}},
      {{kCfBitmap}, {}, kCfBitmap},  // no DIB to rebuild it from
      {{kCfUnicodeText, kCfPalette}, {}, kCfPalette},
      {{kCfUnicodeText, platform::os::kCfEnhMetafile}, {}, platform::os::kCfEnhMetafile},
      {{kCfDib, platform::os::kCfMetafilePict}, {}, platform::os::kCfMetafilePict},
      {{platform::os::kCfDspBitmap, kCfDib}, {}, platform::os::kCfDspBitmap},
      {{platform::os::kCfDspMetafilePict}, {}, platform::os::kCfDspMetafilePict},
      {{platform::os::kCfDspEnhMetafile}, {}, platform::os::kCfDspEnhMetafile},
      {{platform::os::kCfHdrop, kRtf}, {platform::os::kCfHdrop, kRtf}},
  };
  for (const auto& c : cases) {
    auto kept = formats_to_back_up(c.listed);
    // All rows share the same assertions, so the printed input list is what identifies a failing
    // row.
    const std::string name = ::testing::PrintToString(c.listed);
    if (c.refused != 0) {
      // An ASSERT, since reading the error makes sense only for a refused list. It leaves the
      // test, so later rows do not run after such a failure.
      ASSERT_FALSE(kept.ok()) << name;
      EXPECT_EQ(kept.error(),
                fmt::format("fmt={} 为非 HGLOBAL 格式（HBITMAP/HMETAFILE/HENHMETAFILE/HPALETTE 等），无法安全字节备份",
                            c.refused))
          << name;
    } else {
      ASSERT_TRUE(kept.ok()) << name << kept.error();
      EXPECT_EQ(*kept, c.kept) << name;
    }
  }
}

TEST_F(ClipboardFixture, FullBackupRestoresEveryFormatByteForByte) {
  const std::uint32_t rtf = registered(u"Rich Text Format");
  const std::uint32_t marker = registered(u"Empty Marker");
  // The first block holds a zero byte and 0xFF, which a copy made as a C string or as text would
  // cut or change.
  const std::vector<platform::sim::ClipItem> original{
      {rtf, bytes_of({'{', '\\', 'r', 't', 'f', 0, 0xFF, '}'}), false},
      {platform::os::kCfUnicodeText, utf16z(std::u16string(u"one") + u'\0' + u"two"), false},  // an embedded NUL
      {marker, {}, false},
  };
  desktop_.put_clipboard(original);
  auto backup = backup_clipboard_formats(clip_);
  ASSERT_TRUE(backup.ok()) << backup.error();
  ASSERT_EQ(backup->entries.size(), 3u);  // CF_TEXT, CF_OEMTEXT and CF_LOCALE are not kept

  // Replaces all three formats, so the checks below can pass only if the restore brings them back.
  desktop_.put_clipboard_text("something else");
  ASSERT_TRUE(restore_clipboard_formats(clip_, *backup));
  auto restored = desktop_.clipboard_contents();
  // Has to be an ASSERT: the lines below index three items and would read past the end of a
  // shorter list.
  ASSERT_EQ(formats_of(restored), (std::vector<std::uint32_t>{rtf, platform::os::kCfUnicodeText, marker}));
  EXPECT_EQ(restored[0].bytes, original[0].bytes);
  EXPECT_EQ(restored[1].bytes, original[1].bytes);
  EXPECT_EQ(restored[2].bytes.size(), 1u);      // a zero-byte block comes back as one byte
  EXPECT_EQ(get_clipboard_text(clip_), "one");  // read up to the NUL
}

// The bitmap that Windows derives from a DIB must not be stored by the backup. After the restore
// just the two formats put on by hand are there, in their old order, and the DIB is unchanged.
TEST_F(ClipboardFixture, DibAndTextRoundTripWithoutTheSynthesisedBitmap) {
  const auto dib = bytes_of({40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 32, 0, 0xAA, 0xBB, 0xCC, 0xDD});
  desktop_.put_clipboard({{platform::os::kCfDib, dib, false}, {platform::os::kCfUnicodeText, utf16z(u"caption"), false}});
  auto backup = backup_clipboard_formats(clip_);
  ASSERT_TRUE(backup.ok()) << backup.error();
  desktop_.put_clipboard_text("pasted");
  ASSERT_TRUE(restore_clipboard_formats(clip_, *backup));
  auto restored = desktop_.clipboard_contents();
  ASSERT_EQ(formats_of(restored), (std::vector<std::uint32_t>{platform::os::kCfDib, platform::os::kCfUnicodeText}));
  EXPECT_EQ(restored[0].bytes, dib);
}

TEST_F(ClipboardFixture, LoneMetafileRefusesTheFullBackupAndTheInjectorFallsBack) {
  // The last field is true for formats whose handle is not a plain memory block. The block itself
  // can stay empty, because the refusal goes by the format number.
  desktop_.put_clipboard({{platform::os::kCfEnhMetafile, {}, true}});
  // 14 is the Windows value of CF_ENHMETAFILE, written out so that the message is checked as a
  // reader of the log sees it.
  const std::string refusal =
      "fmt=14 为非 HGLOBAL 格式（HBITMAP/HMETAFILE/HENHMETAFILE/HPALETTE 等），无法安全字节备份";
  auto backup = backup_clipboard_formats(clip_);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error(), refusal);

  base::CapturedLines lines;
  // The injector's backup does not fail on a refusal. It logs the reason and tries the text alone;
  // with no text on the clipboard it holds the empty alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(backup_clipboard_for_inject(clip_)));  // and no text either
  EXPECT_TRUE(lines.contains("[runtime] 注入备份降级 text-only（backup_full unsafe: " + refusal + "）"));

  // The metafile still rules out a full backup, but there is now text to fall back on, so the
  // variant holds a string.
  desktop_.put_clipboard({{platform::os::kCfEnhMetafile, {}, true}, {platform::os::kCfUnicodeText, utf16z(u"alt"), false}});
  EXPECT_EQ(std::get<std::string>(backup_clipboard_for_inject(clip_)), "alt");
}

// An empty clipboard is a successful backup with no entries, not an error. Restoring it has to
// clear what was put there since, or injected text would stay behind.
TEST_F(ClipboardFixture, EmptyClipboardBacksUpAsEmptyAndRestoresEmpty) {
  auto backup = backup_clipboard_formats(clip_);
  ASSERT_TRUE(backup.ok());
  EXPECT_TRUE(backup->empty());
  desktop_.put_clipboard_text("injected");
  ASSERT_TRUE(restore_clipboard_formats(clip_, *backup));
  EXPECT_TRUE(desktop_.clipboard_contents().empty());
}

TEST_F(ClipboardFixture, RefusedFormatDoesNotStopTheRestore) {
  const std::uint32_t rtf = registered(u"Rich Text Format");
  desktop_.put_clipboard({{rtf, bytes_of({'{', '}'}), false}, {platform::os::kCfUnicodeText, utf16z(u"plain"), false}});
  auto backup = backup_clipboard_formats(clip_);
  ASSERT_TRUE(backup.ok());
  // Set after the backup, so that only the restore meets the refusal. The refused format comes
  // before the text in the backup, which shows that the loop goes on after a failure.
  desktop_.refuse_clipboard_format(rtf, platform::os::kErrorAccessDenied);
  base::CapturedLines lines;
  // False reports that the restore was incomplete, although the text did go back. Callers cannot
  // read it as "nothing was restored".
  EXPECT_FALSE(restore_clipboard_formats(clip_, *backup));
  EXPECT_TRUE(
      lines.contains(fmt::format("[clipboard] restore Full: SetClipboardData fmt={} 失败 (best-effort, 继续)", rtf)));
  EXPECT_EQ(desktop_.clipboard_text(), "plain");
}

TEST_F(ClipboardFixture, TextReadsToTheFirstNulAndIgnoresAnOddLastByte) {
  // The six bytes of u"ab" are cut to five and the last is overwritten, giving 61 00 62 00 63.
  // That leaves two whole units and no NUL, so the read has to stop at the block's size and drop
  // the half unit.
  auto odd = utf16z(u"ab");
  odd.resize(5);  // 'a', 'b' and half a unit
  odd[4] = std::byte{'c'};
  desktop_.put_clipboard({{platform::os::kCfUnicodeText, odd, false}});
  EXPECT_EQ(get_clipboard_text(clip_), "ab");

  ASSERT_TRUE(set_clipboard_text(clip_, "写入 😀"));
  EXPECT_EQ(desktop_.clipboard_contents()[0].bytes, utf16z(u"写入 😀"));  // with its terminating NUL
  auto context = read_clipboard_context(clip_);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->text, "写入 😀");
  // Nothing is written between the capture and this call, so the numbers must agree. A later write
  // would move the clipboard's number past the stored one.
  EXPECT_EQ(context->sequence_number, clip_.get_clipboard_sequence_number());
  EXPECT_GT(context->captured_at_ms, 0);

  // A plain text read tells "empty text" from "no text", while the context read treats both as
  // having nothing to offer.
  ASSERT_TRUE(set_clipboard_text(clip_, ""));
  EXPECT_EQ(get_clipboard_text(clip_), "");                 // an empty text is a text
  EXPECT_FALSE(read_clipboard_context(clip_).has_value());  // but no context
}

TEST_F(ClipboardFixture, BusyClipboardFailsEachOperationWithItsLine) {
  desktop_.put_clipboard_text("kept");
  desktop_.set_clipboard_busy(true);
  base::CapturedLines lines;
  EXPECT_FALSE(set_clipboard_text(clip_, "new"));
  EXPECT_FALSE(get_clipboard_text(clip_).has_value());
  EXPECT_FALSE(read_clipboard_context(clip_).has_value());
  auto backup = backup_clipboard_formats(clip_);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error(), "OpenClipboard 失败");
  EXPECT_FALSE(restore_clipboard_formats(clip_, ClipboardFormatsBackup{{{platform::os::kCfUnicodeText, utf16z(u"x")}}}));
  // An empty backup is restored by a branch with its own log line, so it needs its own call while
  // the clipboard is busy.
  EXPECT_FALSE(restore_clipboard_formats(clip_, ClipboardFormatsBackup{}));
  // Six calls give five lines: the failed backup logs nothing and carries its message in the
  // result instead. The list follows the order of the calls.
  const std::vector<std::string> expected{
      "[clipboard] OpenClipboard 失败（写入）",        "[clipboard] OpenClipboard 失败",
      "[clipboard_context] OpenClipboard 失败",        "[clipboard] restore Full: OpenClipboard 失败",
      "[clipboard] restore Empty: OpenClipboard 失败",
  };
  EXPECT_EQ(lines.lines(), expected);
  desktop_.set_clipboard_busy(false);
  // None of the failed calls may have changed the contents.
  EXPECT_EQ(desktop_.clipboard_text(), "kept");
}

TEST_F(ClipboardFixture, OpenRetryWaitsOutAHolder) {
  desktop_.set_clipboard_busy(true);
  int pauses = 0;
  // The pause callback stands in for sleeping and frees the clipboard on its second run. The first
  // two opens fail, each followed by a pause, and the third succeeds, hence exactly two pauses.
  const OpenRetry retry{3, std::chrono::milliseconds{10}, [&](std::chrono::milliseconds) {
                          if (++pauses == 2) desktop_.set_clipboard_busy(false);
                        }};
  EXPECT_TRUE(set_clipboard_text(clip_, "late", &retry));
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(desktop_.clipboard_text(), "late");
}

}  // namespace
}  // namespace voxella::desktop
