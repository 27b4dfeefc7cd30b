// The UI Automation readers on the simulated desktop, with a frozen clock: the caret context by
// pattern, selection and length limits, the placeholder rule, password fields, the full text's
// limits, COM initialisation, the one shared permit under a hanging application, and the
// sensitive-window check in front of every read. No line may ever carry the field's text.

#include "desktop/context/uia_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/utf8.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"
#include "support/boxed_task.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using platform::testing::TempDir;

// A window that passes the sensitive-window check, so the reads in most tests get as far as UI
// Automation.
constexpr std::string_view kNotes = "C:\\Apps\\Notes.exe";
// Logged by the caret read when it can't get the permit in time. The full-text read gives up after
// the same wait without a line.
constexpr std::string_view kAcquireLine = "[uia] semaphore acquire timeout (30ms) → skip";
constexpr std::string_view kCursorTimeoutLine = "[uia] read timeout (120ms) → default";
// The caret read's closing line when its job ran but got no text access. A read that is skipped,
// times out or throws doesn't write it.
constexpr std::string_view kFailedResultLine =
    "[uia] result: probe=Failed, mode=Append, before_len=0, after_len=0, selected_len=0";
// Field texts hold this, so any line that carries a text gives itself away.
constexpr std::string_view kSecret = "Zq";

// Repeats whole units, so n is a count of characters when the unit is one character, however many
// bytes it takes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// What the caret read returns whenever it gives up, whether on a timeout, a closed semaphore, an
// exception or a refused field. The tests compare with this value instead of expecting an error.
const UiaCursorContext kEmpty{};

// Runs the two readers against the simulated desktop. The reads are coroutines on runtime_, and
// the blocking UI Automation work holds the single permit in permits_. A test either waits for a
// read with cursor() or full_text(), or starts it with start() and moves the frozen clock itself,
// which is needed wherever a time limit has to expire. settle() and wait_permit_back() give the
// other threads real time to catch up.
class UiaReadersTest : public ::testing::Test {
 protected:
  UiaReadersTest()
      : root_("voxella-uia"),
        desktop_(platform::sim::DesktopOptions{root_.path()}),
        readers_({desktop_.ports().com, desktop_.ports().uia, desktop_.ports().windows}, runtime_, permits_) {}

  // A test that stops at a failed ASSERT may leave a job hanging inside the desktop. The hang is
  // released and the permit awaited first, because the members that the job uses are destroyed
  // right after this body.
  ~UiaReadersTest() override {
    desktop_.release_uia();
    wait_permit_back();
  }

  platform::os::Hwnd open(const std::string& text, std::size_t start, std::size_t end, platform::sim::FieldOptions field = {}) {
    // The patterns and properties are fixed when the window is created, so each variant of a field
    // needs a window of its own.
    const platform::os::Hwnd hwnd = desktop_.open_app(std::string(kNotes), "Draft - Notes", field);
    desktop_.set_field_text(hwnd, text);
    desktop_.select(hwnd, start, end);
    return hwnd;
  }

  // Blocks the test thread until the read ends. Nothing moves the clock meanwhile, so this suits
  // only reads that finish without a timeout.
  UiaCursorContext cursor() { return test_support::await_on(runtime_, readers_.read_cursor_context()); }
  std::optional<std::string> full_text() { return test_support::await_on(runtime_, readers_.read_focused_text()); }

  // Starts a read and returns at once, so the test can move the clock or look at the permit while
  // the read is pending.
  template <class T>
  test_support::BoxedTask<T> start(boost::asio::awaitable<T> read) {
    return test_support::spawn_boxed(runtime_, std::move(read));
  }

  // Moves the frozen clock by 1 ms steps until `task` ends; the virtual time it took.
  template <class T>
  milliseconds advance_until_done(test_support::BoxedTask<T>& task) {
    milliseconds passed{0};
    // The bound keeps a read that never ends from blocking the test forever. A result of 5000 ms
    // therefore means that the task may still be running.
    while (!task.is_finished() && passed < milliseconds{5000}) {
      clock_.advance(milliseconds{1});
      passed += milliseconds{1};
      // A real pause after each step lets the runtime's threads notice the new time before the
      // clock moves again.
      std::this_thread::sleep_for(milliseconds{1});
    }
    return passed;
  }

  // Real time for the runtime to reach its next wait (no assertion rests on it).
  static void settle() { std::this_thread::sleep_for(milliseconds{30}); }

  // The job gives the permit back on another thread, possibly after the reader has returned. This
  // waits about five seconds at the least before giving up, and reports nothing then, so callers
  // check available() themselves.
  void wait_permit_back() {
    for (int i = 0; i < 5000 && permits_->available() == 0; ++i) std::this_thread::sleep_for(milliseconds{1});
  }

  base::FrozenClock clock_;
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  base::Runtime runtime_{2, 4};
  // One permit means one UI Automation job at a time. It is shared, so a second UiaReaders built
  // on it competes for the same permit, as one test below does.
  std::shared_ptr<base::Semaphore> permits_ = std::make_shared<base::Semaphore>(1);
  // Declared last, since it is built from the desktop's ports, the runtime and the permits.
  UiaReaders readers_;
};

// ---- the caret context ----

TEST_F(UiaReadersTest, CaretContextBySelectionAndPattern) {
  const std::string secret(kSecret);
  // Two characters, a space, "Hello", a space and "world". Offset 3 is therefore the start of
  // "Hello" and offset 8 its end.
  const std::string hello = secret + " Hello world";  // 14 scalars
  platform::sim::FieldOptions plain;
  // Leaves the older TextPattern as the only text pattern, which has no call for the caret range.
  plain.text_pattern2 = false;
  platform::sim::FieldOptions no_selection_range;
  // The selection gives no range at a bare caret, so the reader has to ask TextPattern2 for the
  // caret range instead.
  no_selection_range.caret_selection_range = false;
  struct Case {
    std::string name;
    std::string text;
    std::size_t start, end;
    platform::sim::FieldOptions field;
    UiaCursorContext want;
    // Empty when the case checks only the returned value and not the log.
    std::string line;
  };
  // The mode follows from the parts: selected text gives ReplaceSelection, otherwise no text after
  // the caret gives Append, and text after it gives Insert. A caret at the start is thus Insert,
  // while an empty field is Append.
  const std::vector<Case> cases = {
      {"caret at the end",
       hello,
       14,
       14,
       {},
       {hello, {}, {}, UiaInsertMode::Append, UiaReadMode::TextPattern},
       "[uia] result: probe=TextPattern, mode=Append, before_len=14, after_len=0, selected_len=0"},
      {"caret in the middle",
       hello,
       8,
       8,
       {},
       {secret + " Hello", " world", {}, UiaInsertMode::Insert, UiaReadMode::TextPattern},
       "[uia] result: probe=TextPattern, mode=Insert, before_len=8, after_len=6, selected_len=0"},
      {"a selection",
       hello,
       3,
       8,
       {},
       {secret + " ", " world", "Hello", UiaInsertMode::ReplaceSelection, UiaReadMode::TextPattern},
       "[uia] result: probe=TextPattern, mode=ReplaceSelection, before_len=3, after_len=6, selected_len=5"},
      {"caret at the start",
       hello,
       0,
       0,
       {},
       {{}, hello, {}, UiaInsertMode::Insert, UiaReadMode::TextPattern},
       "[uia] result: probe=TextPattern, mode=Insert, before_len=0, after_len=14, selected_len=0"},
      {"no selection range: the caret range",
       hello,
       8,
       8,
       no_selection_range,
       {secret + " Hello", " world", {}, UiaInsertMode::Insert, UiaReadMode::TextPattern},
       ""},
      {"plain TextPattern with a selection",
       hello,
       3,
       8,
       plain,
       {secret + " ", " world", "Hello", UiaInsertMode::ReplaceSelection, UiaReadMode::TextPattern},
       ""},
      {"an empty field",
       "",
       0,
       0,
       {},
       {{}, {}, {}, UiaInsertMode::Append, UiaReadMode::TextPattern},
       "[uia] result: probe=TextPattern, mode=Append, before_len=0, after_len=0, selected_len=0"},
  };
  for (const auto& c : cases) {
    open(c.text, c.start, c.end, c.field);
    // Created anew for each case, so a line left by an earlier case can't satisfy this one.
    base::CapturedLines lines;
    EXPECT_EQ(cursor(), c.want) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.contains(c.line)) << c.name;
    }
  }
}

TEST_F(UiaReadersTest, CaretContextKeepsItsLengthLimitsInCharacters) {
  const std::string secret(kSecret);
  // The limits are 200 before, 200 after and 2000 selected, and the part nearest the caret is
  // kept. "Zq" plus 199 characters makes 201 before, so the "Z" is dropped. With 199 characters
  // plus "Zq" after the caret, the "q" goes instead.
  struct Case {
    std::string name;
    std::string text;
    // Counted in scalars as well: the caret behind 201 emoji is at 201, although they take 402
    // UTF-16 units.
    std::size_t start, end;
    UiaCursorContext want;
  };
  // Three-byte characters: the limits count characters, not bytes or UTF-16 units.
  const std::vector<Case> cases = {
      {"200 before stay whole",
       repeat("中", 200),
       200,
       200,
       {repeat("中", 200), {}, {}, UiaInsertMode::Append, UiaReadMode::TextPattern}},
      {"201 before keep the last 200",
       secret + repeat("中", 199),
       201,
       201,
       {"q" + repeat("中", 199), {}, {}, UiaInsertMode::Append, UiaReadMode::TextPattern}},
      {"201 after keep the first 200",
       repeat("中", 199) + secret,
       0,
       0,
       {{}, repeat("中", 199) + "Z", {}, UiaInsertMode::Insert, UiaReadMode::TextPattern}},
      {"2000 selected stay whole",
       repeat("字", 2000),
       0,
       2000,
       {{}, {}, repeat("字", 2000), UiaInsertMode::ReplaceSelection, UiaReadMode::TextPattern}},
      {"2001 selected keep the first 2000",
       repeat("字", 2000) + "!",
       0,
       2001,
       {{}, {}, repeat("字", 2000), UiaInsertMode::ReplaceSelection, UiaReadMode::TextPattern}},
      {"an emoji pair counts once",
       repeat("😀", 201),
       201,
       201,
       {repeat("😀", 200), {}, {}, UiaInsertMode::Append, UiaReadMode::TextPattern}},
  };
  for (const auto& c : cases) {
    open(c.text, c.start, c.end);
    EXPECT_EQ(cursor(), c.want) << c.name;
  }
}

TEST_F(UiaReadersTest, ControlsWithoutATextPattern) {
  // With both text patterns off, the read notices the ValuePattern and reports it as the probe,
  // but takes no text from it, since a value has no caret position.
  platform::sim::FieldOptions value_only;
  value_only.text_pattern2 = false;
  value_only.text_pattern = false;
  // Copied from value_only, so switching off the value as well leaves no pattern at all.
  platform::sim::FieldOptions nothing = value_only;
  nothing.value_pattern = false;
  // Neither route to the caret is left: the selection has no range, and plain TextPattern can't
  // supply a caret range. The read fails rather than guess a position.
  platform::sim::FieldOptions plain_no_range;
  plain_no_range.text_pattern2 = false;
  plain_no_range.caret_selection_range = false;
  struct Case {
    std::string name;
    platform::sim::FieldOptions field;
    UiaReadMode probe;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"value only", value_only, UiaReadMode::ValuePattern,
       "[uia] result: probe=ValuePattern, mode=Append, before_len=0, after_len=0, selected_len=0"},
      {"no pattern", nothing, UiaReadMode::Failed, std::string(kFailedResultLine)},
      {"TextPattern without a selection range", plain_no_range, UiaReadMode::Failed,
       "[uia] TextPattern: selection empty, no GetCaretRange → Failed"},
  };
  for (const auto& c : cases) {
    // The caret stands behind "Zq ", so text could be found on both sides. Empty parts in the
    // result therefore mean that nothing was taken, not that nothing was there.
    open(std::string(kSecret) + " text", 3, 3, c.field);
    base::CapturedLines lines;
    EXPECT_EQ(cursor(), (UiaCursorContext{{}, {}, {}, UiaInsertMode::Append, c.probe})) << c.name;
    EXPECT_TRUE(lines.contains(c.line)) << c.name;
  }
}

// ---- placeholders and passwords ----

TEST_F(UiaReadersTest, PlaceholderOfAnEmptyControlIsNoText) {
  // The value can be read and is empty, so whatever the document shows must be the placeholder.
  // That is the LogicalValueEmpty evidence.
  platform::sim::FieldOptions value_empty;
  value_empty.placeholder = "搜索";
  platform::sim::FieldOptions help_match;
  help_match.placeholder = "搜索";
  // With the value unreadable, emptiness can't be proved. The shown text is compared with the help
  // text instead, after line ends are trimmed from the latter: "\r\n搜索\n" becomes "搜索" and
  // matches.
  help_match.value_readable = false;
  help_match.help_text = "\r\n搜索\n";
  platform::sim::FieldOptions help_space = help_match;  // only CR and LF are trimmed
  help_space.help_text = " 搜索";
  platform::sim::FieldOptions typed_help = help_match;  // the user typed what the help text says
  // A readable value that isn't empty settles the matter before the help text counts, so typed
  // text is kept even when it equals the hint.
  typed_help.value_readable = true;
  typed_help.help_text = "搜索";
  platform::sim::FieldOptions no_value = help_match;  // no ValuePattern at all: the value is unread
  no_value.value_pattern = false;
  platform::sim::FieldOptions empty_doc = value_empty;  // an empty document is never a placeholder
  empty_doc.placeholder.clear();
  struct Case {
    std::string name;
    platform::sim::FieldOptions field;
    std::string typed;
    std::string evidence;  // empty: not a placeholder
  };
  const std::vector<Case> cases = {
      {"empty value, placeholder shown", value_empty, "", "LogicalValueEmpty"},
      {"unread value, help text matches", help_match, "", "ExplicitPlaceholderMatch"},
      {"no ValuePattern, help text matches", no_value, "", "ExplicitPlaceholderMatch"},
      {"help text differs by a space", help_space, "", ""},
      {"typed text equal to the help text", typed_help, "搜索", ""},
      {"empty document", empty_doc, "", ""},
  };
  for (const auto& c : cases) {
    // The typed text is two scalars but six bytes, and the caret needs the scalar count.
    const std::size_t end = base::utf8::count_scalars(c.typed);
    open(c.typed, end, end, c.field);
    base::CapturedLines lines;
    // Both readers run under the same log capture, so each case shows that they reach the same
    // verdict on the field.
    const UiaCursorContext read = cursor();
    const std::optional<std::string> text = full_text();
    if (c.evidence.empty()) {
      EXPECT_FALSE(lines.contains_fragment("placeholder filtered")) << c.name;
      EXPECT_EQ(read.probe, UiaReadMode::TextPattern) << c.name;
      // The case that differs by a space takes neither branch. For it, only the missing filter
      // line and the probe are checked.
      if (!c.typed.empty()) {
        EXPECT_EQ(read.before, c.typed) << c.name;
        EXPECT_EQ(text, c.typed) << c.name;
      } else if (c.field.placeholder.empty()) {
        EXPECT_FALSE(text) << c.name;
      }
      continue;
    }
    // A filtered placeholder still reports TextPattern: the read worked and the field is logically
    // empty, which is different from Failed.
    EXPECT_EQ(read, (UiaCursorContext{{}, {}, {}, UiaInsertMode::Append, UiaReadMode::TextPattern})) << c.name;
    EXPECT_FALSE(text) << c.name;
    EXPECT_TRUE(lines.contains("[uia] placeholder filtered: surface=context, evidence=" + c.evidence)) << c.name;
    EXPECT_TRUE(lines.contains("[uia] placeholder filtered: surface=full_text, evidence=" + c.evidence)) << c.name;
  }
}

TEST_F(UiaReadersTest, PasswordFieldsAreNeverRead) {
  platform::sim::FieldOptions password;
  password.password = true;
  // The password property itself can't be read here. Not knowing must count as a password field.
  platform::sim::FieldOptions unreadable;
  unreadable.password_readable = false;
  for (const auto& field : {password, unreadable}) {
    open(std::string(kSecret) + " pw", 2, 2, field);
    base::CapturedLines lines;
    EXPECT_EQ(cursor(), kEmpty);
    EXPECT_FALSE(full_text());
    // The caret read logs its skip and then the result line, while the full-text read logs the
    // skip alone. Comparing the whole list also rules out any extra line.
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"[uia] focused element is password-protected → skip context read",
                                        std::string(kFailedResultLine),
                                        "[uia] focused element is password-protected → skip full-text read"}));
  }
}

// ---- the full text ----

TEST_F(UiaReadersTest, FullTextLimits) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  };
  // At 5001 characters the result is nothing at all, unlike the caret context, which shortens its
  // parts. White space is trimmed only to decide whether there is any text, and what is returned
  // keeps its spaces and line ends.
  const std::vector<Case> cases = {
      {"5000 characters", repeat("字", 5000), repeat("字", 5000)},
      {"5001 characters are dropped, not cut", repeat("字", 5001), std::nullopt},
      {"only white space", "  \r\n ", std::nullopt},
      {"returned untrimmed", std::string(" ") + std::string(kSecret) + " \r\n",
       std::string(" ") + std::string(kSecret) + " \r\n"},
  };
  for (const auto& c : cases) {
    open(c.text, 0, 0);
    base::CapturedLines lines;
    EXPECT_EQ(full_text(), c.want) << c.name;
    // A dropped text leaves no line either, so the log doesn't tell a field that is too long from
    // an empty one.
    EXPECT_TRUE(lines.lines().empty()) << c.name;  // silent
  }
}

// ---- COM and UI Automation failures ----

TEST_F(UiaReadersTest, ComApartmentPerRead) {
  open(std::string(kSecret) + " x", 1, 1);
  struct Case {
    std::string name;
    std::optional<std::uint32_t> forced;
    bool reads;
    // Each successful CoInitializeEx, S_FALSE included, needs one CoUninitialize. A failed one
    // must have none, or it would undo an initialisation that belongs to someone else.
    std::size_t uninitialize_per_read;
  };
  const std::vector<Case> cases = {
      {"S_OK", std::nullopt, true, 1},
      {"S_FALSE", platform::os::kSFalse, true, 1},
      {"RPC_E_CHANGED_MODE", platform::os::kRpcEChangedMode, false, 0},
  };
  for (const auto& c : cases) {
    desktop_.set_co_initialize_result(c.forced);
    // The counter runs on across the cases, so only the difference belongs to this one.
    const std::size_t before = desktop_.com().uninitialize_calls();
    base::CapturedLines lines;
    EXPECT_EQ(cursor().probe == UiaReadMode::TextPattern, c.reads) << c.name;
    EXPECT_EQ(full_text().has_value(), c.reads) << c.name;
    // Two reads per case, each with its own initialisation: two calls when COM starts, none when
    // it refuses.
    EXPECT_EQ(desktop_.com().uninitialize_calls() - before, 2 * c.uninitialize_per_read) << c.name;
    EXPECT_EQ(lines.contains("[uia] CoInitializeEx failed: Cannot change thread mode after it is set. (0x80010106)"),
              !c.reads)
        << c.name;
    // The result line, after the failure's own; the full text is silent.
    EXPECT_EQ(lines.lines().size(), c.reads ? 1u : 2u) << c.name;
  }
  desktop_.set_co_initialize_result(std::nullopt);
  // After six reads no apartment may be left open, whichever way they ended.
  EXPECT_EQ(desktop_.com().open_apartments(), 0u);
}

TEST_F(UiaReadersTest, FocusedElementFailure) {
  open(std::string(kSecret) + " x", 1, 1);
  desktop_.set_uia_error(platform::os::kEFail);
  base::CapturedLines lines;
  EXPECT_EQ(cursor(), kEmpty);
  EXPECT_FALSE(full_text());
  // Two reads failed but only the caret read wrote lines, with the cause ahead of the result.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[uia] GetFocusedElement failed: Unspecified error (0x80004005)",
                                                     std::string(kFailedResultLine)}));
  desktop_.set_uia_error(std::nullopt);
}

// A port whose automation object cannot be made because the read throws.
class ThrowingUia final : public platform::os::UiaPort {
 public:
  platform::os::OsResult<std::unique_ptr<platform::os::UiaAutomation>> create_automation() override {
    // Thrown inside the blocking job, not in the coroutine that waits for it. The message comes
    // back in the join error's log line.
    throw std::runtime_error("automation broke");
  }
};

TEST_F(UiaReadersTest, AJobThatThrowsIsAJoinErrorAndGivesThePermitBack) {
  open(std::string(kSecret) + " x", 1, 1);
  ThrowingUia uia;
  // Shares the fixture's runtime and permit, so the check at the end shows whether a job that
  // throws loses the one permit that all readers need.
  UiaReaders readers({desktop_.ports().com, uia, desktop_.ports().windows}, runtime_, permits_);
  base::CapturedLines lines;
  EXPECT_EQ(test_support::await_on(runtime_, readers.read_cursor_context()), kEmpty);
  EXPECT_FALSE(test_support::await_on(runtime_, readers.read_focused_text()));
  // Both reads threw, but the full-text read stays silent. There is no result line, because the
  // job never got that far.
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"[uia] spawn_blocking join error: task panicked: automation broke → default"}));
  // The permit may come back slightly later than the result, so it is awaited before it is
  // counted.
  wait_permit_back();
  EXPECT_EQ(permits_->available(), 1u);
}

TEST_F(UiaReadersTest, AClosedSemaphoreSkips) {
  open(std::string(kSecret) + " x", 1, 1);
  // A closed semaphore refuses at once. Both reads end although the clock stands still, so the 30
  // ms wait plays no part here.
  permits_->close();
  base::CapturedLines lines;
  EXPECT_EQ(cursor(), kEmpty);
  EXPECT_FALSE(full_text());
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[uia] semaphore closed → skip"}));
}

TEST_F(UiaReadersTest, StderrNeverHoldsTheFieldsText) {
  const std::string secret(kSecret);
  ::testing::internal::CaptureStderr();
  // With this selection the secret is in the text before the caret, so a log line that printed
  // that part would show it.
  open(secret + " Hello world", 3, 8);
  (void)cursor();
  (void)full_text();
  platform::sim::FieldOptions placeholder;
  // The secret is in the placeholder here, to catch a filter line that quotes what it removed.
  placeholder.placeholder = secret + " 搜索";
  open("", 0, 0, placeholder);
  (void)cursor();
  (void)full_text();
  platform::sim::FieldOptions password;
  password.password = true;
  open(secret + " pw", 1, 1, password);
  (void)cursor();
  (void)full_text();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // This check and the next one prove that the lines did reach stderr. Without them, the search
  // for the secret would also pass on an empty capture.
  EXPECT_NE(err.find("[uia] result: probe=TextPattern, mode=ReplaceSelection"), std::string::npos) << err;
  EXPECT_NE(err.find("[uia] placeholder filtered: surface=full_text"), std::string::npos) << err;
  EXPECT_EQ(err.find(secret), std::string::npos) << err;
}

// ---- one permit, and an application that hangs in UI Automation ----

TEST_F(UiaReadersTest, AHungReadKeepsThePermitUntilItReturns) {
  const std::string text = std::string(kSecret) + " Hello";
  open(text, 8, 8);
  struct Case {
    std::string name;
    bool cursor_first;
    // How long the caller waits for the job: 120 ms for the caret context and 150 ms for the full
    // text. It is a different limit from the 30 ms for the permit.
    milliseconds limit;
    // The caret read logs its own timeout and, as the second caller, the missed permit. The
    // full-text read logs neither, so when it hangs first only the second caret read's line
    // remains.
    std::vector<std::string> lines;  // during the hang
  };
  const std::vector<Case> cases = {
      {"cursor context", true, milliseconds{120}, {std::string(kCursorTimeoutLine), std::string(kAcquireLine)}},
      {"full text", false, milliseconds{150}, {std::string(kAcquireLine)}},
  };
  for (const Case& c : cases) {
    desktop_.hang_uia();
    base::CapturedLines lines;
    // The first read takes the permit and blocks inside the application; its caller gives up
    // at its limit, not before.
    std::optional<test_support::BoxedTask<UiaCursorContext>> first_cursor;
    std::optional<test_support::BoxedTask<std::optional<std::string>>> first_text;
    if (c.cursor_first) {
      first_cursor.emplace(start(readers_.read_cursor_context()));
    } else {
      first_text.emplace(start(readers_.read_focused_text()));
    }
    // The job must be inside the application before the clock moves. Otherwise the time could pass
    // while the read was still on its way to the permit, and another limit would be tested.
    ASSERT_TRUE(desktop_.wait_uia_blocked(1)) << c.name;
    settle();
    // One millisecond short of the limit, thus 119 or 149 ms, at which point the caller must still
    // be waiting.
    clock_.advance(c.limit - milliseconds{1});
    settle();
    const bool early = first_cursor ? first_cursor->is_finished() : first_text->is_finished();
    EXPECT_FALSE(early) << c.name;
    if (first_cursor) {
      // Supplies the missing millisecond, and more if the runtime is slow to react.
      advance_until_done(*first_cursor);
      EXPECT_EQ(test_support::finish_boxed(*first_cursor), kEmpty) << c.name;
    } else {
      advance_until_done(*first_text);
      EXPECT_FALSE(test_support::finish_boxed(*first_text)) << c.name;
    }
    EXPECT_EQ(permits_->available(), 0u) << c.name;  // the hung job still holds it

    // Reads during the hang wait 30 ms for the permit, then give up.
    auto cursor_read = start(readers_.read_cursor_context());
    auto text_read = start(readers_.read_focused_text());
    // Both reads have to be waiting for the permit before the clock moves, or their 30 ms would
    // begin later than the test assumes.
    settle();
    // At 29 of 30 ms neither read may have given up.
    clock_.advance(milliseconds{29});
    settle();
    EXPECT_FALSE(cursor_read.is_finished()) << c.name;
    EXPECT_FALSE(text_read.is_finished()) << c.name;
    advance_until_done(cursor_read);
    // The clock is common to both reads, so this one's wait has usually run out already and the
    // loop ends quickly.
    advance_until_done(text_read);
    EXPECT_EQ(test_support::finish_boxed(cursor_read), kEmpty) << c.name;
    EXPECT_FALSE(test_support::finish_boxed(text_read)) << c.name;
    EXPECT_EQ(lines.lines(), c.lines) << c.name;

    // The pool's other jobs run on beside the hung one.
    auto other = runtime_.spawn_blocking([] { return 7; });
    // Waits in real time, because a plain job doesn't depend on the frozen clock.
    for (int i = 0; i < 5000 && !other.is_finished(); ++i) std::this_thread::sleep_for(milliseconds{1});
    ASSERT_TRUE(other.is_finished()) << c.name;
    EXPECT_EQ(*other.join(), 7) << c.name;

    // Once the application answers, the job ends, gives the permit back and reads work again.
    desktop_.release_uia();
    wait_permit_back();
    EXPECT_EQ(permits_->available(), 1u) << c.name;
    // The caret is at offset 8, the end of the text, so the part before it is the whole text.
    EXPECT_EQ(cursor().before, text) << c.name;
    EXPECT_EQ(full_text(), text) << c.name;
  }
}

TEST_F(UiaReadersTest, SensitiveWindowInFrontIsNeverRead) {
  const platform::os::Hwnd hwnd = desktop_.open_app("C:\\Program Files\\KeePass\\KeePass.exe", "Database - KeePass");
  desktop_.set_field_text(hwnd, std::string(kSecret) + " master");
  // Turns any contact with UI Automation into a blocked call that can be detected. A read that
  // skipped the window check would hang here instead of passing unnoticed.
  desktop_.hang_uia();
  base::CapturedLines lines;
  // Neither read takes the permit or touches UI Automation, so neither waits for the clock.
  EXPECT_EQ(test_support::await_on(runtime_, readers_.read_cursor_context(), milliseconds{5000}), kEmpty);
  EXPECT_FALSE(test_support::await_on(runtime_, readers_.read_focused_text(), milliseconds{5000}));
  // Watches a little longer, in case a job was started in the background and blocked after its
  // reader had returned.
  EXPECT_FALSE(desktop_.wait_uia_blocked(1, milliseconds{50}));
  EXPECT_EQ(permits_->available(), 1u);
  const std::string skip = "[uia] 前台为敏感窗口，跳过 UI Automation 读取";
  // One line from each reader: the full-text read, silent in most failures, does report this skip.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{skip, skip}));
}

}  // namespace
}  // namespace voxella::desktop
