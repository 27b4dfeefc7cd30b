#include "desktop/context/uia_context.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/runtime/oneshot.h"
#include "base/utf8.h"
#include "core/assistant/sensitive_window.h"
#include "platform/os/os_result.h"
#include "desktop/delivery/focus.h"

namespace voxella::desktop {
namespace {

constexpr std::string_view kAcquireTimeoutLine = "[uia] semaphore acquire timeout ({}ms) → skip";
constexpr std::string_view kSemaphoreClosedLine = "[uia] semaphore closed → skip";
constexpr std::string_view kReadTimeoutLine = "[uia] read timeout ({}ms) → default";
constexpr std::string_view kJoinErrorLine = "[uia] spawn_blocking join error: {} → default";
constexpr std::string_view kResultLine =
    "[uia] result: probe={}, mode={}, before_len={}, after_len={}, selected_len={}";
constexpr std::string_view kSensitiveLine = "[uia] 前台为敏感窗口，跳过 UI Automation 读取";
constexpr std::string_view kCoInitializeLine = "[uia] CoInitializeEx failed: {}";
constexpr std::string_view kCreateLine = "[uia] CoCreateInstance CUIAutomation failed: {}";
constexpr std::string_view kFocusedLine = "[uia] GetFocusedElement failed: {}";
constexpr std::string_view kPasswordContextLine = "[uia] focused element is password-protected → skip context read";
constexpr std::string_view kPasswordFullTextLine = "[uia] focused element is password-protected → skip full-text read";
constexpr std::string_view kPattern2DocumentLine = "[uia] TextPattern2.DocumentRange failed: {}";
constexpr std::string_view kPattern2CaretLine = "[uia] TextPattern2.GetCaretRange failed: {}";
constexpr std::string_view kPatternDocumentLine = "[uia] TextPattern.DocumentRange failed: {}";
constexpr std::string_view kPatternSelectionLine = "[uia] TextPattern.GetSelection failed: {} → Failed";
constexpr std::string_view kPatternNoCaretLine = "[uia] TextPattern: selection empty, no GetCaretRange → Failed";
constexpr std::string_view kCloneBeforeLine = "[uia] Clone doc_range for before failed: {}";
constexpr std::string_view kMoveBeforeLine = "[uia] MoveEndpoint for before_range failed";
constexpr std::string_view kCloneAfterLine = "[uia] Clone doc_range for after failed: {}";
constexpr std::string_view kMoveAfterLine = "[uia] MoveEndpoint for after_range failed";
constexpr std::string_view kPlaceholderLine = "[uia] placeholder filtered: surface={}, evidence={}";
constexpr std::string_view kSurfaceContext = "context";
constexpr std::string_view kSurfaceFullText = "full_text";

constexpr int kNoLimit = -1;

enum class Surface : std::uint8_t { Context, FullText };

std::string error_text(std::uint32_t code) { return platform::os::system_error_text(code); }

bool hresult_succeeded(std::uint32_t hr) { return hr == platform::os::kSOk || hr == platform::os::kSFalse; }

// CoUninitialize when the scope ends, for a successful CoInitializeEx; the COM objects of the
// read live in an inner scope, so they are released before it.
class ComApartment {
 public:
  explicit ComApartment(platform::os::ComPort& com) : com_(com) {}
  ~ComApartment() { com_.co_uninitialize(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  platform::os::ComPort& com_;
};

// What the focused element says about its value before any text is read.
enum class ValueState : std::uint8_t { Unread, Empty, NonEmpty };
struct ValueProbe {
  std::optional<std::u16string> help_text;  // only when readable and not empty
  bool has_value_pattern = false;
  ValueState value = ValueState::Unread;
};

ValueProbe probe_value(platform::os::UiaElement& element) {
  ValueProbe probe;
  if (auto help = element.current_help_text(); help.ok() && !help->empty()) probe.help_text = std::move(*help);
  auto pattern = element.value_pattern();
  if (!pattern.ok() || !*pattern) return probe;
  probe.has_value_pattern = true;
  auto value = (*pattern)->current_value();
  if (value.ok()) probe.value = value->empty() ? ValueState::Empty : ValueState::NonEmpty;
  return probe;
}

std::u16string_view trim_line_breaks(std::u16string_view text) {
  auto is_break = [](char16_t c) { return c == u'\r' || c == u'\n'; };
  while (!text.empty() && is_break(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_break(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<PlaceholderEvidence> placeholder_evidence(const ValueProbe& probe, std::u16string_view document) {
  if (document.empty()) return std::nullopt;
  switch (probe.value) {
    case ValueState::NonEmpty:
      return std::nullopt;
    case ValueState::Empty:
      return PlaceholderEvidence::LogicalValueEmpty;
    case ValueState::Unread:
      if (probe.help_text && trim_line_breaks(document) == trim_line_breaks(*probe.help_text)) {
        return PlaceholderEvidence::ExplicitPlaceholderMatch;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The whole text of a range; a failed GetText reads as empty.
std::u16string whole_text(const platform::os::UiaTextRange& range) {
  auto text = range.get_text(kNoLimit);
  return text.ok() ? std::move(*text) : std::u16string();
}

// Logs and gives the evidence when the document shows only a placeholder.
std::optional<PlaceholderEvidence> filter_placeholder(const ValueProbe& probe, std::u16string_view document,
                                                      Surface surface) {
  auto evidence = placeholder_evidence(probe, document);
  if (evidence) {
    base::log_linef(fmt::runtime(kPlaceholderLine), surface == Surface::Context ? kSurfaceContext : kSurfaceFullText,
                    placeholder_evidence_name(*evidence));
  }
  return evidence;
}

UiaCursorContext placeholder_context() {
  return UiaCursorContext{{}, {}, {}, UiaInsertMode::Append, UiaReadMode::TextPattern};
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The document's text on one side of the split range: `moved` of a clone goes to `to` of the split.
std::optional<std::string> side_text(const platform::os::UiaTextRange& document, const platform::os::UiaTextRange& split,
                                     platform::os::TextRangeEndpoint moved, platform::os::TextRangeEndpoint to, std::string_view clone_line,
                                     std::string_view move_line) {
  auto clone = document.clone();
  if (!clone.ok() || !*clone) {
    base::log_linef(fmt::runtime(clone_line), error_text(clone.ok() ? platform::os::kEPointer : clone.error()));
    return std::nullopt;
  }
  if (!(*clone)->move_endpoint_by_range(moved, split, to).ok()) {
    base::log_line(move_line);
    return std::nullopt;
  }
  return non_empty(base::utf8::from_utf16(whole_text(**clone)));
}

UiaCursorContext build_context(const platform::os::UiaTextRange& document, const platform::os::UiaTextRange& split,
                               const std::optional<std::u16string>& selection) {
  UiaCursorContext context;
  if (auto before = side_text(document, split, platform::os::TextRangeEndpoint::End, platform::os::TextRangeEndpoint::Start,
                              kCloneBeforeLine, kMoveBeforeLine)) {
    context.before = std::string(base::utf8::last_scalars(*before, kCursorSideChars));
  }
  if (selection) {
    context.selected =
        non_empty(std::string(base::utf8::take_scalars(base::utf8::from_utf16(*selection), kSelectedChars)));
  }
  if (auto after = side_text(document, split, platform::os::TextRangeEndpoint::Start, platform::os::TextRangeEndpoint::End, kCloneAfterLine,
                             kMoveAfterLine)) {
    context.after = std::string(base::utf8::take_scalars(*after, kCursorSideChars));
  }
  context.mode =
      selection ? UiaInsertMode::ReplaceSelection : (context.after ? UiaInsertMode::Insert : UiaInsertMode::Append);
  context.probe = UiaReadMode::TextPattern;
  return context;
}

// The first selection range and its text (none when the range text is empty), or none when
// the selection cannot be read or has no range.
struct FirstSelection {
  std::unique_ptr<platform::os::UiaTextRange> range;
  std::optional<std::u16string> text;
};
std::optional<FirstSelection> first_selection(platform::os::OsResult<platform::os::UiaTextRanges>& selection) {
  if (!selection.ok() || selection->empty() || !selection->front()) return std::nullopt;
  FirstSelection first{std::move(selection->front()), std::nullopt};
  std::u16string text = whole_text(*first.range);
  if (!text.empty()) first.text = std::move(text);
  return first;
}

UiaCursorContext read_with_text_pattern2(platform::os::UiaTextPattern2& pattern, const ValueProbe& probe) {
  auto document = pattern.document_range();
  if (!document.ok() || !*document) {
    base::log_linef(fmt::runtime(kPattern2DocumentLine), error_text(document.ok() ? platform::os::kEPointer : document.error()));
    return {};
  }
  if (filter_placeholder(probe, whole_text(**document), Surface::Context)) return placeholder_context();
  auto selection = pattern.get_selection();
  if (auto first = first_selection(selection)) return build_context(**document, *first->range, first->text);
  auto caret = pattern.get_caret_range();
  if (!caret.ok() || !caret->range) {
    base::log_linef(fmt::runtime(kPattern2CaretLine), error_text(caret.ok() ? platform::os::kEPointer : caret.error()));
    return {};
  }
  return build_context(**document, *caret->range, std::nullopt);
}

UiaCursorContext read_with_text_pattern(platform::os::UiaTextPattern& pattern, const ValueProbe& probe) {
  auto document = pattern.document_range();
  if (!document.ok() || !*document) {
    base::log_linef(fmt::runtime(kPatternDocumentLine), error_text(document.ok() ? platform::os::kEPointer : document.error()));
    return {};
  }
  if (filter_placeholder(probe, whole_text(**document), Surface::Context)) return placeholder_context();
  auto selection = pattern.get_selection();
  if (!selection.ok()) {
    base::log_linef(fmt::runtime(kPatternSelectionLine), error_text(selection.error()));
    return {};
  }
  if (auto first = first_selection(selection)) return build_context(**document, *first->range, first->text);
  base::log_line(kPatternNoCaretLine);
  return {};
}

// The focused element, or none after its step's line (when `log` is set).
std::unique_ptr<platform::os::UiaElement> focused_element(platform::os::UiaPort& uia, std::unique_ptr<platform::os::UiaAutomation>& automation,
                                                bool log) {
  auto created = uia.create_automation();
  if (!created.ok() || !*created) {
    if (log) base::log_linef(fmt::runtime(kCreateLine), error_text(created.ok() ? platform::os::kEPointer : created.error()));
    return nullptr;
  }
  automation = std::move(*created);
  auto element = automation->get_focused_element();
  if (!element.ok() || !*element) {
    if (log) base::log_linef(fmt::runtime(kFocusedLine), error_text(element.ok() ? platform::os::kEPointer : element.error()));
    return nullptr;
  }
  return std::move(*element);
}

// A password field, or one whose flag cannot be read.
bool password_protected(platform::os::UiaElement& element) {
  auto password = element.current_is_password();
  return !password.ok() || *password;
}

UiaCursorContext cursor_context_in_apartment(platform::os::UiaPort& uia) {
  std::unique_ptr<platform::os::UiaAutomation> automation;
  auto element = focused_element(uia, automation, true);
  if (!element) return {};
  if (password_protected(*element)) {
    base::log_line(kPasswordContextLine);
    return {};
  }
  const ValueProbe probe = probe_value(*element);
  if (auto pattern2 = element->text_pattern2(); pattern2.ok() && *pattern2) {
    return read_with_text_pattern2(**pattern2, probe);
  }
  if (auto pattern = element->text_pattern(); pattern.ok() && *pattern) return read_with_text_pattern(**pattern, probe);
  UiaCursorContext none;
  none.probe = probe.has_value_pattern ? UiaReadMode::ValuePattern : UiaReadMode::Failed;
  return none;
}

std::optional<std::string> full_text_in_apartment(platform::os::UiaPort& uia) {
  std::unique_ptr<platform::os::UiaAutomation> automation;
  auto element = focused_element(uia, automation, false);
  if (!element) return std::nullopt;
  if (password_protected(*element)) {
    base::log_line(kPasswordFullTextLine);
    return std::nullopt;
  }
  const ValueProbe probe = probe_value(*element);
  std::unique_ptr<platform::os::UiaTextRange> document;
  if (auto pattern2 = element->text_pattern2(); pattern2.ok() && *pattern2) {
    auto range = (*pattern2)->document_range();
    if (!range.ok()) return std::nullopt;
    document = std::move(*range);
  } else if (auto pattern = element->text_pattern(); pattern.ok() && *pattern) {
    auto range = (*pattern)->document_range();
    if (!range.ok()) return std::nullopt;
    document = std::move(*range);
  }
  if (!document) return std::nullopt;
  const std::u16string text = whole_text(*document);
  if (filter_placeholder(probe, text, Surface::FullText)) return std::nullopt;
  std::string utf8 = base::utf8::from_utf16(text);
  if (base::utf8::trim(utf8).empty()) return std::nullopt;
  return utf8;
}

std::size_t chars_of(const std::optional<std::string>& text) { return text ? base::utf8::count_scalars(*text) : 0; }

// How a blocking job ended for the caller that waited for it.
template <class T>
struct JobEnd {
  enum class Kind : std::uint8_t { Done, TimedOut, JoinFailed } kind = Kind::TimedOut;
  std::optional<T> value;
  std::string join_error;
};

// Runs `read` on the blocking pool with the permit, which goes back when the read returns; waits
// at most `limit` for it. A job the caller stopped waiting for runs on, its result dropped.
template <class T, class Read>
boost::asio::awaitable<JobEnd<T>> run_read(base::Runtime& runtime, base::Semaphore::Permit permit,
                                           base::Clock::duration limit, Read read) {
  auto [sender, receiver] = base::make_oneshot<base::Result<T>>();
  (void)runtime.spawn_blocking(
      [permit = std::move(permit), sender = std::move(sender), read = std::move(read)]() mutable {
        std::optional<base::Result<T>> out;
        try {
          out.emplace(read());
        } catch (...) {
          out.emplace(base::Err(base::detail::describe_task_failure(std::current_exception())));
        }
        permit.release();
        (void)std::move(sender).send(std::move(*out));
      });
  auto got = co_await receiver.recv_within(limit);
  if (!got) co_return JobEnd<T>{};
  // A job dropped unrun (the pool stopped) closes the reply without a value.
  if (!got->ok()) co_return JobEnd<T>{JobEnd<T>::Kind::JoinFailed, std::nullopt, got->error()};
  base::Result<T> job = std::move(*got).value();
  if (!job.ok()) co_return JobEnd<T>{JobEnd<T>::Kind::JoinFailed, std::nullopt, job.error()};
  co_return JobEnd<T>{JobEnd<T>::Kind::Done, std::move(job).value(), {}};
}

std::uint64_t millis(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

}  // namespace

std::string_view uia_insert_mode_name(UiaInsertMode mode) {
  switch (mode) {
    case UiaInsertMode::Append:
      return "Append";
    case UiaInsertMode::Insert:
      return "Insert";
    case UiaInsertMode::ReplaceSelection:
      return "ReplaceSelection";
  }
  return "Append";
}

std::string_view uia_read_mode_name(UiaReadMode mode) {
  switch (mode) {
    case UiaReadMode::TextPattern:
      return "TextPattern";
    case UiaReadMode::ValuePattern:
      return "ValuePattern";
    case UiaReadMode::Failed:
      return "Failed";
  }
  return "Failed";
}

std::string_view placeholder_evidence_name(PlaceholderEvidence evidence) {
  switch (evidence) {
    case PlaceholderEvidence::LogicalValueEmpty:
      return "LogicalValueEmpty";
    case PlaceholderEvidence::ExplicitPlaceholderMatch:
      return "ExplicitPlaceholderMatch";
  }
  return "LogicalValueEmpty";
}

UiaCursorContext read_uia_cursor_context(platform::os::ComPort& com, platform::os::UiaPort& uia) {
  const std::uint32_t init = com.co_initialize_ex(platform::os::kCoinitApartmentThreaded);
  if (!hresult_succeeded(init)) {
    base::log_linef(fmt::runtime(kCoInitializeLine), error_text(init));
    return {};
  }
  ComApartment apartment(com);
  return cursor_context_in_apartment(uia);
}

std::optional<std::string> read_uia_full_text(platform::os::ComPort& com, platform::os::UiaPort& uia) {
  if (!hresult_succeeded(com.co_initialize_ex(platform::os::kCoinitApartmentThreaded))) return std::nullopt;
  ComApartment apartment(com);
  return full_text_in_apartment(uia);
}

std::shared_ptr<base::Semaphore> uia_read_permits() {
  static const auto permits = std::make_shared<base::Semaphore>(1);
  return permits;
}

UiaReaders::UiaReaders(UiaReaderPorts ports, base::Runtime& runtime, std::shared_ptr<base::Semaphore> permits)
    : ports_(ports), runtime_(runtime), permits_(std::move(permits)) {}

bool UiaReaders::sensitive_window_in_front() {
  if (!core::is_sensitive_window(capture_focus_snapshot(ports_.windows))) return false;
  base::log_line(kSensitiveLine);
  return true;
}

boost::asio::awaitable<UiaCursorContext> UiaReaders::read_cursor_context() {
  if (sensitive_window_in_front()) co_return UiaCursorContext{};
  base::Semaphore::Acquisition turn = co_await permits_->acquire_within(kUiaPermitWait);
  if (turn.outcome == base::Semaphore::Outcome::Closed) {
    base::log_line(kSemaphoreClosedLine);
    co_return UiaCursorContext{};
  }
  if (turn.outcome == base::Semaphore::Outcome::TimedOut) {
    base::log_linef(fmt::runtime(kAcquireTimeoutLine), millis(kUiaPermitWait));
    co_return UiaCursorContext{};
  }
  JobEnd<UiaCursorContext> end = co_await run_read<UiaCursorContext>(
      runtime_, std::move(*turn.permit), kCursorReadLimit,
      [com = &ports_.com, uia = &ports_.uia] { return read_uia_cursor_context(*com, *uia); });
  if (end.kind == JobEnd<UiaCursorContext>::Kind::TimedOut) {
    base::log_linef(fmt::runtime(kReadTimeoutLine), millis(kCursorReadLimit));
    co_return UiaCursorContext{};
  }
  if (end.kind == JobEnd<UiaCursorContext>::Kind::JoinFailed) {
    base::log_linef(fmt::runtime(kJoinErrorLine), end.join_error);
    co_return UiaCursorContext{};
  }
  const UiaCursorContext& context = *end.value;
  base::log_linef(fmt::runtime(kResultLine), uia_read_mode_name(context.probe), uia_insert_mode_name(context.mode),
                  chars_of(context.before), chars_of(context.after), chars_of(context.selected));
  co_return std::move(*end.value);
}

boost::asio::awaitable<std::optional<std::string>> UiaReaders::read_focused_text() {
  if (sensitive_window_in_front()) co_return std::nullopt;
  base::Semaphore::Acquisition turn = co_await permits_->acquire_within(kUiaPermitWait);
  if (turn.outcome != base::Semaphore::Outcome::Acquired) co_return std::nullopt;
  JobEnd<std::optional<std::string>> end = co_await run_read<std::optional<std::string>>(
      runtime_, std::move(*turn.permit), kFullTextReadLimit,
      [com = &ports_.com, uia = &ports_.uia] { return read_uia_full_text(*com, *uia); });
  if (end.kind != JobEnd<std::optional<std::string>>::Kind::Done || !*end.value) co_return std::nullopt;
  // Too long a text is dropped whole: a cut text would compare as an edit.
  if (base::utf8::count_scalars(**end.value) > kFullTextMaxChars) co_return std::nullopt;
  co_return std::move(*end.value);
}

}  // namespace voxella::desktop
