#pragma once
// The program's clipboard operations on the Windows clipboard: write and read CF_UNICODETEXT,
// read it with its sequence number, take a byte-exact copy of every format and put it back,
// and the injector's backup that falls back to the text alone. Each operation opens and
// closes the clipboard itself and holds it only in between; none waits unless given a retry.
// All are blocking calls for any thread; failures come back as results and log lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/os/clipboard_port.h"

namespace voxella::desktop {

// One kept format: its number and a copy of its whole global block (possibly zero bytes).
struct ClipboardFormatEntry {
  std::uint32_t format = 0;
  std::vector<std::byte> bytes;
  friend bool operator==(const ClipboardFormatEntry&, const ClipboardFormatEntry&) = default;
};

// Every kept format in the order the clipboard listed them; no entries is the empty clipboard.
struct ClipboardFormatsBackup {
  std::vector<ClipboardFormatEntry> entries;
  bool empty() const { return entries.empty(); }
};

// The injector's backup: every format, or only the text when a byte-exact copy was refused,
// or nothing. A plain value holding copies, never handles.
using ClipboardBackup = std::variant<std::monostate, ClipboardFormatsBackup, std::string>;

// The clipboard text with the sequence number and the Unix time in ms taken before reading.
struct ClipboardTextCapture {
  std::string text;
  std::int64_t captured_at_ms = 0;
  std::uint32_t sequence_number = 0;
};

// Blocks the calling thread for a pause on the project clock.
using Pause = std::function<void(std::chrono::milliseconds)>;

// How often an open is tried again while another program holds the clipboard.
struct OpenRetry {
  int attempts = 1;
  std::chrono::milliseconds interval{0};
  Pause pause;
};

// Holds the clipboard open from a successful OpenClipboard(no owner) until it goes.
class ClipboardGuard {
 public:
  // Opens at once, or after the retry's pauses; open() says whether it worked.
  explicit ClipboardGuard(platform::os::ClipboardPort& port, const OpenRetry* retry = nullptr);
  ~ClipboardGuard();
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;
  bool open() const { return open_; }

 private:
  platform::os::ClipboardPort& port_;
  bool open_ = false;
};

// Replaces the whole clipboard with `text` as CF_UNICODETEXT.
bool set_clipboard_text(platform::os::ClipboardPort& port, std::string_view text, const OpenRetry* retry = nullptr);

// The CF_UNICODETEXT text to its first NUL; nothing when the clipboard cannot be opened or holds
// no lockable text block. An empty text is an empty text.
std::optional<std::string> get_clipboard_text(platform::os::ClipboardPort& port);

// The clipboard text for context capture: nothing also for an empty text.
std::optional<ClipboardTextCapture> read_clipboard_context(platform::os::ClipboardPort& port);

// Which listed formats a byte-exact backup copies, in list order, or the refusal text naming a
// format that has no global-memory form. Text and image forms that Windows synthesises from
// another listed format are skipped, since restoring the source makes Windows offer them again.
base::Result<std::vector<std::uint32_t>> formats_to_back_up(const std::vector<std::uint32_t>& listed);

// A copy of every format, or an error text saying why a byte-exact copy is not possible.
base::Result<ClipboardFormatsBackup> backup_clipboard_formats(platform::os::ClipboardPort& port);

// Puts a backup back; a refused format does not stop the others. True when all were set.
bool restore_clipboard_formats(platform::os::ClipboardPort& port, const ClipboardFormatsBackup& backup,
                               const OpenRetry* retry = nullptr);

// All formats, else the text alone (logging why), else nothing.
ClipboardBackup backup_clipboard_for_inject(platform::os::ClipboardPort& port);

// Restores what backup_clipboard_for_inject kept; logs an incomplete multi-format restore.
void restore_clipboard_after_inject(platform::os::ClipboardPort& port, const ClipboardBackup& backup,
                                    const OpenRetry* retry = nullptr);

}  // namespace voxella::desktop
