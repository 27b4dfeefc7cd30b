#pragma once
// The clipboard family: open and close, formats as the OS lists them, global-memory blocks as
// bytes, the sequence number, empty and set. Format selection, backups and retries stay in the
// program's clipboard code.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/os/input_port.h"
#include "platform/os/os_result.h"

namespace voxella::platform::os {

using Hglobal = std::uint64_t;
inline constexpr Hglobal kNullHglobal = 0;

// Standard clipboard formats.
inline constexpr std::uint32_t kCfText = 1;
inline constexpr std::uint32_t kCfBitmap = 2;
inline constexpr std::uint32_t kCfMetafilePict = 3;
inline constexpr std::uint32_t kCfOemText = 7;
inline constexpr std::uint32_t kCfDib = 8;
inline constexpr std::uint32_t kCfPalette = 9;
inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfEnhMetafile = 14;
inline constexpr std::uint32_t kCfHdrop = 15;
inline constexpr std::uint32_t kCfLocale = 16;
inline constexpr std::uint32_t kCfDibV5 = 17;
inline constexpr std::uint32_t kCfDspBitmap = 0x0082;
inline constexpr std::uint32_t kCfDspMetafilePict = 0x0083;
inline constexpr std::uint32_t kCfDspEnhMetafile = 0x008E;

// GlobalAlloc flags.
inline constexpr std::uint32_t kGmemMoveable = 0x0002;
inline constexpr std::uint32_t kGmemZeroInit = 0x0040;

class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;

  // OpenClipboard(owner): fails (ERROR_ACCESS_DENIED) while another thread holds it open.
  virtual OsStatus open_clipboard(Hwnd owner) = 0;
  virtual OsStatus close_clipboard() = 0;
  virtual OsStatus empty_clipboard() = 0;
  // CountClipboardFormats and EnumClipboardFormats(previous): 0 ends the list. Formats the
  // system synthesises (CF_TEXT, CF_OEMTEXT, CF_LOCALE beside CF_UNICODETEXT) are listed too.
  virtual int count_clipboard_formats() = 0;
  virtual std::uint32_t enum_clipboard_formats(std::uint32_t previous) = 0;
  // GetClipboardData: kNullHglobal when the format is absent or the clipboard is not open. The
  // handle of a GDI format (bitmap, palette, metafile) is not a global block.
  virtual Hglobal get_clipboard_data(std::uint32_t format) = 0;
  // SetClipboardData: on success the block belongs to the system.
  virtual OsResult<Hglobal> set_clipboard_data(std::uint32_t format, Hglobal block) = 0;
  virtual std::uint32_t get_clipboard_sequence_number() = 0;
  virtual bool is_clipboard_format_available(std::uint32_t format) = 0;
  // RegisterClipboardFormatW: the same name always gives the same number (0xC000 and up).
  virtual OsResult<std::uint32_t> register_clipboard_format(std::u16string_view name) = 0;

  // GlobalAlloc, GlobalFree (kNullHglobal on success), GlobalSize, GlobalLock (nullptr when the
  // handle is not a lockable block) and GlobalUnlock.
  virtual OsResult<Hglobal> global_alloc(std::uint32_t flags, std::size_t bytes) = 0;
  virtual Hglobal global_free(Hglobal block) = 0;
  virtual std::size_t global_size(Hglobal block) = 0;
  virtual std::byte* global_lock(Hglobal block) = 0;
  virtual bool global_unlock(Hglobal block) = 0;
};

}  // namespace voxella::platform::os
