/*
 * Moves text and whole sets of formats between the Windows clipboard and plain C++ values,
 * reaching the system only through the clipboard port. Each operation opens the clipboard with a
 * scoped guard and copies bytes through locked global blocks. A backup lists the formats, reduces
 * the list to what can and need be copied, then copies each block; a restore builds new blocks
 * from those bytes and hands them over. The injector's pair sits on top and chooses between the
 * full copy and the text. Nothing is remembered between calls, so the caller carries the backup
 * from one to the other.
 */
#include "desktop/delivery/clipboard.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::desktop {
namespace {

// The texts with {} are filled in at run time, so a placeholder that does not fit its argument
// shows up only when the line is built, not when the code is compiled.
constexpr std::string_view kWriteOpenFailedLine = "[clipboard] OpenClipboard 失败（写入）";
constexpr std::string_view kEmptyFailedLine = "[clipboard] EmptyClipboard 失败";
constexpr std::string_view kAllocFailedLine = "[clipboard] GlobalAlloc 失败: {}";
constexpr std::string_view kLockFailedLine = "[clipboard] GlobalLock 失败";
constexpr std::string_view kSetFailedLine = "[clipboard] SetClipboardData 失败: {}";
constexpr std::string_view kReadOpenFailedLine = "[clipboard] OpenClipboard 失败";
constexpr std::string_view kContextOpenFailedLine = "[clipboard_context] OpenClipboard 失败";

// These four are returned as error texts, not logged where they arise; backup_clipboard_for_inject
// puts them into the {} of its own line.
constexpr std::string_view kBackupOpenFailed = "OpenClipboard 失败";
constexpr std::string_view kBackupRefusedFormat =
    "fmt={} 为非 HGLOBAL 格式（HBITMAP/HMETAFILE/HENHMETAFILE/HPALETTE 等），无法安全字节备份";
constexpr std::string_view kBackupNoData = "GetClipboardData fmt={} 返回空";
constexpr std::string_view kBackupLockFailed = "GlobalLock fmt={} 失败（可能非 HGLOBAL 格式）";

constexpr std::string_view kRestoreEmptyOpenFailedLine = "[clipboard] restore Empty: OpenClipboard 失败";
constexpr std::string_view kRestoreEmptyEmptyFailedLine = "[clipboard] restore Empty: EmptyClipboard 失败";
constexpr std::string_view kRestoreAllocFailedLine = "[clipboard] restore: GlobalAlloc fmt={} 失败 {}，放弃恢复";
constexpr std::string_view kRestoreLockFailedLine = "[clipboard] restore: GlobalLock fmt={} 失败，放弃恢复";
constexpr std::string_view kRestoreFullOpenFailedLine = "[clipboard] restore Full: OpenClipboard 失败";
constexpr std::string_view kRestoreFullEmptyFailedLine = "[clipboard] restore Full: EmptyClipboard 失败";
constexpr std::string_view kRestoreFullSetFailedLine =
    "[clipboard] restore Full: SetClipboardData fmt={} 失败 (best-effort, 继续)";

constexpr std::string_view kInjectTextOnlyLine = "[runtime] 注入备份降级 text-only（backup_full unsafe: {}）";
constexpr std::string_view kInjectRestoreIncompleteLine = "[runtime] 注入后多格式恢复失败（best-effort，已尽力）";

// Handle formats with no global-memory form: a byte copy of them is impossible.
constexpr std::array<std::uint32_t, 5> kNeverCopied = {platform::os::kCfMetafilePict, platform::os::kCfEnhMetafile, platform::os::kCfDspBitmap,
                                                       platform::os::kCfDspMetafilePict, platform::os::kCfDspEnhMetafile};
// The GDI image handles; Windows rebuilds them from a DIB form.
constexpr std::array<std::uint32_t, 2> kGdiImages = {platform::os::kCfBitmap, platform::os::kCfPalette};
// The text forms Windows rebuilds from CF_UNICODETEXT.
constexpr std::array<std::uint32_t, 3> kSynthesisedText = {platform::os::kCfText, platform::os::kCfOemText, platform::os::kCfLocale};
// A block is never smaller than this: GlobalAlloc of 0 bytes gives a block that cannot be locked.
constexpr std::size_t kMinBlockBytes = 1;

template <std::size_t N>
bool one_of(const std::array<std::uint32_t, N>& set, std::uint32_t format) {
  return std::find(set.begin(), set.end(), format) != set.end();
}

bool is_dib(std::uint32_t format) { return format == platform::os::kCfDib || format == platform::os::kCfDibV5; }

// A global block the program allocated; freed when it goes unless the system took it.
class OwnedBlock {
 public:
  OwnedBlock(platform::os::ClipboardPort& port, platform::os::Hglobal block) : port_(&port), block_(block) {}
  ~OwnedBlock() {
    if (block_ != platform::os::kNullHglobal) (void)port_->global_free(block_);
  }
  // Nulling the source keeps a moved-from object from freeing the block a second time. The vector
  // in restore_clipboard_formats needs this constructor, since copying is deleted.
  OwnedBlock(OwnedBlock&& other) noexcept : port_(other.port_), block_(std::exchange(other.block_, platform::os::kNullHglobal)) {}
  OwnedBlock& operator=(OwnedBlock&&) = delete;
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;
  platform::os::Hglobal get() const { return block_; }
  // After a successful SetClipboardData the block belongs to the system.
  void release() { block_ = platform::os::kNullHglobal; }

 private:
  platform::os::ClipboardPort* port_;
  platform::os::Hglobal block_;
};

// The CF_UNICODETEXT block's text to its first NUL unit; the clipboard must be open.
std::optional<std::string> read_unicode_text(platform::os::ClipboardPort& port) {
  // The handle still belongs to the clipboard, so it is locked and unlocked here but never wrapped
  // in an OwnedBlock, which would free it.
  const platform::os::Hglobal block = port.get_clipboard_data(platform::os::kCfUnicodeText);
  if (block == platform::os::kNullHglobal) return std::nullopt;
  const std::byte* bytes = port.global_lock(block);
  if (bytes == nullptr) return std::nullopt;
  // A block of 7 bytes gives 3 units. This count also ends the loop when the text has no NUL.
  const std::size_t units = port.global_size(block) / sizeof(char16_t);  // an odd last byte is ignored
  std::u16string text;
  for (std::size_t i = 0; i < units; ++i) {
    // The units are stored low byte first: bytes 60 4F become 0x4F60. set_clipboard_text writes
    // them in the same order.
    const auto unit = static_cast<char16_t>(std::to_integer<unsigned>(bytes[2 * i]) |
                                            (std::to_integer<unsigned>(bytes[2 * i + 1]) << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  (void)port.global_unlock(block);
  return base::utf8::from_utf16(text);
}

}  // namespace

ClipboardGuard::ClipboardGuard(platform::os::ClipboardPort& port, const OpenRetry* retry) : port_(port) {
  // Without a retry there is exactly one attempt, and a retry asking for zero or fewer still gets
  // one.
  const int attempts = retry == nullptr ? 1 : std::max(retry->attempts, 1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (port_.open_clipboard(platform::os::kNullHwnd)) {
      open_ = true;
      return;
    }
    // Pauses fall only between attempts: 3 attempts at 10 ms pause twice, 20 ms in all. With a
    // null retry, attempts is 1, so the first test is false and the pointer is not read.
    if (attempt < attempts && retry->pause) retry->pause(retry->interval);
  }
}

ClipboardGuard::~ClipboardGuard() {
  if (open_) (void)port_.close_clipboard();  // a failing close changes nothing for the caller
}

bool set_clipboard_text(platform::os::ClipboardPort& port, std::string_view text, const OpenRetry* retry) {
  std::u16string units = base::utf8::to_utf16(text);
  // CF_UNICODETEXT ends at a NUL unit, so it is part of the block: "hi" takes 3 units, 6 bytes. An
  // empty text still gives a 2-byte block.
  units.push_back(u'\0');
  ClipboardGuard clipboard(port, retry);
  if (!clipboard.open()) {
    base::log_line(kWriteOpenFailedLine);
    return false;
  }
  // From here the old contents are gone, so a later failure returns false with the clipboard left
  // empty. A caller that wants them back must have taken a backup before.
  if (!port.empty_clipboard()) {
    base::log_line(kEmptyFailedLine);
    return false;
  }
  // SetClipboardData expects memory allocated as moveable, which is why the block must be locked
  // to get a pointer for writing.
  auto allocated = port.global_alloc(platform::os::kGmemMoveable, units.size() * sizeof(char16_t));
  if (!allocated) {
    base::log_line(fmt::format(fmt::runtime(kAllocFailedLine), platform::os::system_error_text(allocated.error())));
    return false;
  }
  // Owned from here on, so each early return below frees the block. It is declared after the guard
  // and therefore goes before the clipboard is closed.
  OwnedBlock block(port, *allocated);
  std::byte* bytes = port.global_lock(block.get());
  if (bytes == nullptr) {
    base::log_line(kLockFailedLine);
    return false;
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    bytes[2 * i] = static_cast<std::byte>(units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::byte>(units[i] >> 8);
  }
  (void)port.global_unlock(block.get());
  auto set = port.set_clipboard_data(platform::os::kCfUnicodeText, block.get());
  if (!set) {
    base::log_line(fmt::format(fmt::runtime(kSetFailedLine), platform::os::system_error_text(set.error())));
    return false;
  }
  // Only a successful hand-over may release the block; freeing it after that would destroy memory
  // the clipboard now uses.
  block.release();
  return true;
}

std::optional<std::string> get_clipboard_text(platform::os::ClipboardPort& port) {
  ClipboardGuard clipboard(port);
  if (!clipboard.open()) {
    base::log_line(kReadOpenFailedLine);
    return std::nullopt;
  }
  return read_unicode_text(port);
}

std::optional<ClipboardTextCapture> read_clipboard_context(platform::os::ClipboardPort& port) {
  // Taken before opening on purpose. If another program writes in between, the new text carries
  // the older number, so a later comparison reports a change instead of missing one.
  const std::uint32_t sequence = port.get_clipboard_sequence_number();
  const auto captured_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::wall_now().time_since_epoch()).count();
  ClipboardGuard clipboard(port);
  if (!clipboard.open()) {
    base::log_line(kContextOpenFailedLine);
    return std::nullopt;
  }
  auto text = read_unicode_text(port);
  if (!text || text->empty()) return std::nullopt;
  return ClipboardTextCapture{std::move(*text), captured_at, sequence};
}

// Works on the list alone, without touching the clipboard. Listed 13, 16, 1, 7 (Unicode text,
// locale, text, OEM text) keeps only 13, while a list with just 1 keeps 1.
base::Result<std::vector<std::uint32_t>> formats_to_back_up(const std::vector<std::uint32_t>& listed) {
  const bool unicode = std::find(listed.begin(), listed.end(), platform::os::kCfUnicodeText) != listed.end();
  const auto first_dib = std::find_if(listed.begin(), listed.end(), is_dib);
  // Zero can mean "no DIB" because it is not a valid format number. Of the two DIB forms, the one
  // listed first is taken as the source for the other.
  const std::uint32_t dib = first_dib == listed.end() ? 0 : *first_dib;
  std::vector<std::uint32_t> kept;
  for (std::uint32_t format : listed) {
    // Refusal comes before the skips below, so one metafile refuses the whole list even beside
    // text. A bitmap or palette is refused only when no DIB is listed to rebuild it from.
    if (one_of(kNeverCopied, format) || (one_of(kGdiImages, format) && dib == 0)) {
      return base::Errf(kBackupRefusedFormat, format);
    }
    if (unicode && one_of(kSynthesisedText, format)) continue;
    // Listed 2, 8, 17 (bitmap, DIB, DIBV5) sets dib to 8 and keeps only 8; listed 17, 8, 2 keeps
    // only 17.
    if (dib != 0 && (one_of(kGdiImages, format) || (is_dib(format) && format != dib))) continue;
    kept.push_back(format);
  }
  return kept;
}

base::Result<ClipboardFormatsBackup> backup_clipboard_formats(platform::os::ClipboardPort& port) {
  ClipboardGuard clipboard(port);
  if (!clipboard.open()) return base::Err(std::string(kBackupOpenFailed));
  // An empty clipboard is a successful backup, and restoring it empties the clipboard again.
  if (port.count_clipboard_formats() == 0) return ClipboardFormatsBackup{};
  std::vector<std::uint32_t> listed;
  // Enumeration starts from 0, continues from the format just returned, and ends when 0 comes
  // back.
  for (std::uint32_t format = port.enum_clipboard_formats(0); format != 0;
       format = port.enum_clipboard_formats(format)) {
    listed.push_back(format);
  }
  auto kept = formats_to_back_up(listed);
  if (!kept) return std::move(kept).take_error();
  ClipboardFormatsBackup backup;
  for (std::uint32_t format : *kept) {
    const platform::os::Hglobal block = port.get_clipboard_data(format);
    // One unreadable format fails the whole backup, so a caller never takes a partial copy for a
    // complete one.
    if (block == platform::os::kNullHglobal) return base::Errf(kBackupNoData, format);
    const std::byte* bytes = port.global_lock(block);
    if (bytes == nullptr) return base::Errf(kBackupLockFailed, format);
    // This is the size of the allocated block, which may exceed what its writer asked for; any
    // extra bytes are copied too.
    const std::size_t size = port.global_size(block);
    backup.entries.push_back(ClipboardFormatEntry{format, std::vector<std::byte>(bytes, bytes + size)});
    (void)port.global_unlock(block);
  }
  return backup;
}

bool restore_clipboard_formats(platform::os::ClipboardPort& port, const ClipboardFormatsBackup& backup, const OpenRetry* retry) {
  // Without entries there are no blocks to build, so restoring means only emptying the clipboard.
  if (backup.empty()) {
    ClipboardGuard clipboard(port, retry);
    if (!clipboard.open()) {
      base::log_line(kRestoreEmptyOpenFailedLine);
      return false;
    }
    if (!port.empty_clipboard()) {
      base::log_line(kRestoreEmptyEmptyFailedLine);
      return false;
    }
    return true;
  }

  // Every block is built before the clipboard is opened, so it is held only for the handing over.
  std::vector<OwnedBlock> blocks;
  blocks.reserve(backup.entries.size());
  for (const auto& entry : backup.entries) {
    auto allocated = port.global_alloc(platform::os::kGmemMoveable, std::max(entry.bytes.size(), kMinBlockBytes));
    if (!allocated) {
      base::log_line(
          fmt::format(fmt::runtime(kRestoreAllocFailedLine), entry.format, platform::os::system_error_text(allocated.error())));
      return false;
    }
    // Wrapped straight away, so a failure on a later entry frees all blocks built so far, with the
    // present clipboard contents still untouched.
    blocks.emplace_back(port, *allocated);
    // The block is already in the vector when the copy is skipped, so blocks[i] keeps matching
    // entries[i] in the hand-over loop.
    if (entry.bytes.empty()) continue;
    std::byte* bytes = port.global_lock(blocks.back().get());
    if (bytes == nullptr) {
      base::log_line(fmt::format(fmt::runtime(kRestoreLockFailedLine), entry.format));
      return false;
    }
    std::memcpy(bytes, entry.bytes.data(), entry.bytes.size());
    (void)port.global_unlock(blocks.back().get());
  }

  ClipboardGuard clipboard(port, retry);
  if (!clipboard.open()) {
    base::log_line(kRestoreFullOpenFailedLine);
    return false;
  }
  if (!port.empty_clipboard()) {
    base::log_line(kRestoreFullEmptyFailedLine);
    return false;
  }
  bool all_set = true;
  // The backup's order is kept, because the clipboard lists formats in the order they were set and
  // programs often take the first one they can use.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint32_t format = backup.entries[i].format;
    if (port.set_clipboard_data(format, blocks[i].get())) {
      blocks[i].release();
      continue;
    }
    // The refused block was not released, so its owner frees it on return; the remaining formats
    // are still tried.
    base::log_line(fmt::format(fmt::runtime(kRestoreFullSetFailedLine), format));
    all_set = false;
  }
  return all_set;
}

ClipboardBackup backup_clipboard_for_inject(platform::os::ClipboardPort& port) {
  // The guard inside this call has closed the clipboard by the time it returns, so the text
  // fallback below can open it again.
  auto full = backup_clipboard_formats(port);
  if (full) return std::move(*full);
  base::log_line(fmt::format(fmt::runtime(kInjectTextOnlyLine), full.error()));
  // An empty text still counts as a backup and is written back as empty text; only a failed read
  // leads to the empty state.
  if (auto text = get_clipboard_text(port)) return std::move(*text);
  return std::monostate{};
}

// The empty state matches neither branch, so the clipboard then keeps whatever the injection left
// on it. A failed text restore has already been logged by set_clipboard_text.
void restore_clipboard_after_inject(platform::os::ClipboardPort& port, const ClipboardBackup& backup, const OpenRetry* retry) {
  if (const auto* formats = std::get_if<ClipboardFormatsBackup>(&backup)) {
    if (!restore_clipboard_formats(port, *formats, retry)) base::log_line(kInjectRestoreIncompleteLine);
  } else if (const auto* text = std::get_if<std::string>(&backup)) {
    (void)set_clipboard_text(port, *text, retry);
  }
}

}  // namespace voxella::desktop
