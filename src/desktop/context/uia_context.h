#pragma once
// The UI Automation readers of the focused control: the text around the caret (for the rewrite
// request, the polish and the undo check) and the control's whole text (for dictionary learning).
// UI Automation calls into the foreground application, which may be slow or hung, so each read
// runs as a blocking job on the runtime's blocking pool, at most one at a time in the process,
// behind a short wait for its turn and a short time limit. No read ever fails: every problem
// ends in the empty result. Nothing is read from a password field or a sensitive window, a
// placeholder shown by an empty control is not taken for its text, and no text of the control
// ever reaches a log line (only lengths).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/runtime.h"
#include "base/runtime/semaphore.h"
#include "platform/os/com_port.h"
#include "platform/os/uia_port.h"
#include "platform/os/window_port.h"

namespace voxella::desktop {

// What an insertion at the caret would do.
enum class UiaInsertMode : std::uint8_t { Append, Insert, ReplaceSelection };
// How a cursor-context read went.
enum class UiaReadMode : std::uint8_t { TextPattern, ValuePattern, Failed };
// Why a document text was taken for a placeholder.
enum class PlaceholderEvidence : std::uint8_t { LogicalValueEmpty, ExplicitPlaceholderMatch };

std::string_view uia_insert_mode_name(UiaInsertMode mode);
std::string_view uia_read_mode_name(UiaReadMode mode);
std::string_view placeholder_evidence_name(PlaceholderEvidence evidence);

// The caret context of the focused control. The default is the empty context every failure
// gives: no texts, Append, Failed.
struct UiaCursorContext {
  std::optional<std::string> before;    // at most the last 200 characters before the caret or selection
  std::optional<std::string> after;     // at most the first 200 characters after it
  std::optional<std::string> selected;  // at most the first 2000 characters of the selection
  UiaInsertMode mode = UiaInsertMode::Append;
  UiaReadMode probe = UiaReadMode::Failed;

  friend bool operator==(const UiaCursorContext&, const UiaCursorContext&) = default;
};

inline constexpr std::size_t kCursorSideChars = 200;
inline constexpr std::size_t kSelectedChars = 2000;
inline constexpr std::size_t kFullTextMaxChars = 5000;
inline constexpr auto kUiaPermitWait = std::chrono::milliseconds{30};
inline constexpr auto kCursorReadLimit = std::chrono::milliseconds{120};
inline constexpr auto kFullTextReadLimit = std::chrono::milliseconds{150};

// The blocking reads, on the calling thread (a blocking-pool thread): COM initialised as a
// single-threaded apartment for the read, a new automation object, the focused element.
UiaCursorContext read_uia_cursor_context(platform::os::ComPort& com, platform::os::UiaPort& uia);
// The whole text as read (not trimmed); none when unreadable, a password, a placeholder or
// only white space.
std::optional<std::string> read_uia_full_text(platform::os::ComPort& com, platform::os::UiaPort& uia);

// The process's one read permit, shared by both reads; the shell closes it at shutdown.
std::shared_ptr<base::Semaphore> uia_read_permits();

struct UiaReaderPorts {
  platform::os::ComPort& com;
  platform::os::UiaPort& uia;
  platform::os::WindowPort& windows;  // the foreground snapshot for the sensitive-window check
};

// The async reads. The ports and the runtime must outlive every job started, a hung one too.
class UiaReaders {
 public:
  UiaReaders(UiaReaderPorts ports, base::Runtime& runtime,
             std::shared_ptr<base::Semaphore> permits = uia_read_permits());

  // The caret context of whatever control has the focus now; the empty context on any failure.
  boost::asio::awaitable<UiaCursorContext> read_cursor_context();
  // The focused control's whole text; none on any failure or above 5000 characters.
  boost::asio::awaitable<std::optional<std::string>> read_focused_text();

 private:
  // True (with its line) when the window in front is one the program must not read.
  bool sensitive_window_in_front();

  UiaReaderPorts ports_;
  base::Runtime& runtime_;
  std::shared_ptr<base::Semaphore> permits_;
};

}  // namespace voxella::desktop
