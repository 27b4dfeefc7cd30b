#pragma once
// The system shell's file and address actions: a file's default action, a File Explorer window
// with a file selected, an address handed to its default program, and the mark Windows puts on a
// downloaded file. Paths and addresses are one argument each, never a command line to interpret.

#include <string>

#include "platform/os/os_result.h"

namespace voxella::platform::os {

class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // ShellExecuteW with no verb, `path` as its file and no parameters, shown normally.
  virtual OsStatus open_path(const std::u16string& path) = 0;
  // explorer.exe started with the single argument "/select,<path>".
  virtual OsStatus reveal_path(const std::u16string& path) = 0;
  // ShellExecuteW with no verb and `url` as its file.
  virtual OsStatus open_url(const std::u16string& url) = 0;
  // Writes the file's "Zone.Identifier" stream with ZoneId=3 (from the Internet), so the shell
  // warns before running it.
  virtual OsStatus mark_downloaded(const std::u16string& path) = 0;
};

}  // namespace voxella::platform::os
