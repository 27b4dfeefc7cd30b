#pragma once
// The desktop framework's opener: a file's default action, File Explorer on a file, and the
// `plugin:opener|open_url` command the pages' links go through. A path or an address is handed
// to the shell as one argument, never through a command interpreter.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/os/shell_port.h"

namespace voxella::framework {

class App;

// Documents and pictures, by extension in any case: the only files the program opens with a
// click. Anything else (a program, a script, a shortcut, an installer) could run downloaded code.
bool is_openable_document(const std::filesystem::path& path);

class Opener {
 public:
  explicit Opener(platform::os::ShellPort& shell) : shell_(shell) {}

  // The default action of a document; a path with a control character, or a file of any other
  // type, is refused and nothing is started.
  base::Result<void> open_path(const std::filesystem::path& path);
  // File Explorer on the file's folder with the file selected.
  base::Result<void> reveal_path(const std::filesystem::path& path);
  // An address already checked by `checked_open_url` and the window's URL scopes.
  base::Result<void> open_url(std::string_view url);
  // Marks a file written from a download, so the shell warns before running it.
  base::Result<void> mark_downloaded(const std::filesystem::path& path);

 private:
  platform::os::ShellPort& shell_;
};

// Registers `plugin:opener|open_url` {url, with?}: the address read strictly, checked against the
// URL scopes of the grant that admitted the call, then opened as it was re-serialised.
void register_opener_plugin(App& app, std::shared_ptr<Opener> opener);

}  // namespace voxella::framework
