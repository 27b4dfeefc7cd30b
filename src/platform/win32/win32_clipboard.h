#pragma once
// The clipboard port on Win32: the system clipboard with its synthesised formats, and global
// memory blocks passed through as the system's own HGLOBALs.

#include "platform/os/clipboard_port.h"

namespace voxella::platform::win32 {

class Win32Clipboard final : public os::ClipboardPort {
 public:
  os::OsStatus open_clipboard(os::Hwnd owner) override;
  os::OsStatus close_clipboard() override;
  os::OsStatus empty_clipboard() override;
  int count_clipboard_formats() override;
  std::uint32_t enum_clipboard_formats(std::uint32_t previous) override;
  os::Hglobal get_clipboard_data(std::uint32_t format) override;
  os::OsResult<os::Hglobal> set_clipboard_data(std::uint32_t format, os::Hglobal block) override;
  std::uint32_t get_clipboard_sequence_number() override;
  bool is_clipboard_format_available(std::uint32_t format) override;
  os::OsResult<std::uint32_t> register_clipboard_format(std::u16string_view name) override;

  os::OsResult<os::Hglobal> global_alloc(std::uint32_t flags, std::size_t bytes) override;
  os::Hglobal global_free(os::Hglobal block) override;
  std::size_t global_size(os::Hglobal block) override;
  std::byte* global_lock(os::Hglobal block) override;
  bool global_unlock(os::Hglobal block) override;
};

}  // namespace voxella::platform::win32
