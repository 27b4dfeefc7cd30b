// Simulated desktop only: the fault switches and the behaviour the driver sets up.

#include <gtest/gtest.h>

#include <future>

#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// The members depend on their order: the desktop is built on the scratch folder's path and the
// ports come from the desktop, so both must be declared after what they use. The frozen clock
// comes first and so outlives the desktop.
class SimFaults : public ::testing::Test {
 protected:
  SimFaults() : root_("sim-faults"), desktop_(sim::DesktopOptions{root_.path()}), ports_(desktop_.ports()) {}

  // Reads the text from the start of the focused field up to the caret, the way a UI Automation
  // client does. It copies the document range and pulls the copy's end back to the start of the
  // caret range. A failed step before that, or a field without the second text pattern, gives
  // nullopt.
  std::optional<std::string> before_caret() {
    auto automation = ports_.uia.create_automation();
    if (!automation) return std::nullopt;
    auto element = (*automation)->get_focused_element();
    if (!element) return std::nullopt;
    auto pattern = (*element)->text_pattern2();
    if (!pattern || !*pattern) return std::nullopt;
    auto doc = (*pattern)->document_range();
    auto caret = (*pattern)->get_caret_range();
    if (!doc || !caret) return std::nullopt;
    auto before = (*doc)->clone();
    (void)(*before)->move_endpoint_by_range(os::TextRangeEndpoint::End, *caret->range, os::TextRangeEndpoint::Start);
    // A length of -1 asks for the whole range, without a limit.
    return u8(*(*before)->get_text(-1));
  }

  base::FrozenClock clock_;
  TempDir root_;
  sim::SimDesktop desktop_;
  os::OsPorts ports_;
};

TEST_F(SimFaults, ABusyClipboardOpensForNobodyAndPastesNothing) {
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\chat.exe", "Chat");
  desktop_.put_clipboard_text("secret");
  desktop_.set_clipboard_busy(true);
  EXPECT_EQ(ports_.clipboard.open_clipboard(os::kNullHwnd).error(), os::kErrorAccessDenied);
  // The paste has to open the clipboard as well, so the field stays empty. The same chord works
  // once the switch is off, which shows that the text itself was never lost.
  desktop_.chord({os::kVkLControl, 'V'});
  EXPECT_EQ(desktop_.field_text(hwnd), "");
  desktop_.set_clipboard_busy(false);
  desktop_.chord({os::kVkLControl, 'V'});
  EXPECT_EQ(desktop_.field_text(hwnd), "secret");
}

TEST_F(SimFaults, CopyWithoutASelectionLeavesTheClipboardAlone) {
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\chat.exe", "Chat");
  desktop_.set_field_text(hwnd, "text");
  desktop_.put_clipboard_text("kept");
  // Taken after the text is put, since that changes the number too. An equal number later shows
  // that the copy did not even write the same text again, which comparing the text alone would
  // miss.
  std::uint32_t sequence = desktop_.clipboard_sequence();
  desktop_.chord({os::kVkLControl, 'C'});
  EXPECT_EQ(desktop_.clipboard_sequence(), sequence);
  EXPECT_EQ(desktop_.clipboard_text(), "kept");
}

TEST_F(SimFaults, GdiFormatsAndSystemBlocksRefuseByteAccess) {
  // The bitmap is marked as a GDI format and has no bytes: its handle is not null, yet locking it
  // gives null. The DIB has two bytes, hence the size of 2 below.
  desktop_.put_clipboard({{os::kCfBitmap, {}, true}, {os::kCfDib, {std::byte{1}, std::byte{2}}, false}});
  ASSERT_TRUE(ports_.clipboard.open_clipboard(os::kNullHwnd).ok());
  os::Hglobal bitmap = ports_.clipboard.get_clipboard_data(os::kCfBitmap);
  ASSERT_NE(bitmap, os::kNullHglobal);
  EXPECT_EQ(ports_.clipboard.global_lock(bitmap), nullptr);
  os::Hglobal dib = ports_.clipboard.get_clipboard_data(os::kCfDib);
  EXPECT_EQ(ports_.clipboard.global_size(dib), 2u);
  // global_free follows the Windows convention: it returns the handle when it fails and null when
  // it succeeds. Getting the DIB's handle back therefore means that it was not freed.
  EXPECT_EQ(ports_.clipboard.global_free(dib), dib);  // the system owns it

  desktop_.refuse_clipboard_format(os::kCfDib, os::kErrorNotEnoughMemory);
  auto block = ports_.clipboard.global_alloc(os::kGmemMoveable, 4);
  ASSERT_TRUE(block.ok());
  // Ownership of a block passes to the clipboard only when setting it succeeds. After this refusal
  // the caller must still free it, and the two formats put at the start remain.
  EXPECT_EQ(ports_.clipboard.set_clipboard_data(os::kCfDib, *block).error(), os::kErrorNotEnoughMemory);
  EXPECT_EQ(ports_.clipboard.global_free(*block), os::kNullHglobal);  // still the caller's to free
  ASSERT_TRUE(ports_.clipboard.close_clipboard().ok());
  EXPECT_EQ(desktop_.clipboard_contents().size(), 2u);
}

TEST_F(SimFaults, UiaHangHoldsTheReaderUntilReleased) {
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\editor.exe", "Doc");
  desktop_.set_field_text(hwnd, "before caret");
  desktop_.hang_uia();
  // The async policy is needed: a deferred task would not start until get(), so nothing would ever
  // block in UI Automation and the wait below would fail.
  auto read = std::async(std::launch::async, [&] { return before_caret(); });
  // Waits until the reader is really held. Without this, the zero wait that follows could time out
  // merely because the thread had not got that far.
  ASSERT_TRUE(desktop_.wait_uia_blocked());
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
  desktop_.release_uia();
  EXPECT_EQ(read.get(), "before caret");
}

TEST_F(SimFaults, UiaErrorsAndFieldsWithoutPatterns) {
  // Creates a new automation object on each call, so every check sees the switches as they stand
  // at that moment.
  auto focused = [&] { return (*ports_.uia.create_automation())->get_focused_element(); };
  desktop_.open_app("C:\\Apps\\editor.exe", "Doc");
  desktop_.set_uia_error(os::kUiaEElementNotAvailable);
  EXPECT_EQ(focused().error(), os::kUiaEElementNotAvailable);
  desktop_.set_uia_error(std::nullopt);

  sim::FieldOptions value_only;
  // A pattern that a field lacks is a successful call with a null result, not an error, so callers
  // must check both.
  value_only.text_pattern2 = value_only.text_pattern = false;
  desktop_.open_app("C:\\Apps\\form.exe", "Form", value_only);
  auto element = focused();
  ASSERT_TRUE(element.ok());
  EXPECT_EQ(*(*element)->text_pattern(), nullptr);
  EXPECT_NE(*(*element)->value_pattern(), nullptr);

  // With no foreground window there is still a focused element, but it has no value pattern.
  desktop_.set_no_foreground(true);
  auto desktop_element = focused();
  ASSERT_TRUE(desktop_element.ok());
  EXPECT_EQ(*(*desktop_element)->value_pattern(), nullptr);
  EXPECT_EQ(ports_.windows.get_foreground_window(), os::kNullHwnd);
}

// The text pattern reports the placeholder as if it were content, while the value is empty. Only
// the two together tell an untouched field from one where somebody typed "Search". The selection
// call succeeds with no ranges, so there is no caret to read from either.
TEST_F(SimFaults, AnEmptyFieldShowsItsPlaceholderWithAnEmptyValue) {
  sim::FieldOptions search;
  search.placeholder = "Search";
  search.help_text = "Search";
  search.text_pattern2 = false;
  search.caret_selection_range = false;
  desktop_.open_app("C:\\Apps\\browser.exe", "Browser", search);
  auto element = *(*ports_.uia.create_automation())->get_focused_element();
  auto pattern = *element->text_pattern();
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(u8(*(*pattern->document_range())->get_text(-1)), "Search");
  EXPECT_TRUE(pattern->get_selection()->empty());
  EXPECT_EQ(*(*element->value_pattern())->current_value(), u"");
  EXPECT_EQ(*element->current_help_text(), u"Search");
}

TEST_F(SimFaults, WindowsOfElevatedProcessesAndLockedForegroundRefuse) {
  // Set up with false, the process cannot be opened even with the limited query right, which is
  // the weakest one for reading process information.
  os::ProcessId admin = desktop_.add_process(sim::ProcessSetup{"C:\\Windows\\regedit.exe", false});
  sim::WindowSetup desc;
  desc.process = admin;
  desc.title = "Registry Editor";
  os::Hwnd hwnd = desktop_.add_window(desc);
  EXPECT_EQ(ports_.windows.open_process(os::kProcessQueryLimitedInformation, admin).error(), os::kErrorAccessDenied);
  // The refusal belongs to the switch and not to the window: the same call on the same handle
  // succeeds once it is off.
  desktop_.set_foreground_refused(true);
  EXPECT_FALSE(ports_.windows.set_foreground_window(hwnd));
  desktop_.set_foreground_refused(false);
  EXPECT_TRUE(ports_.windows.set_foreground_window(hwnd));
}

TEST_F(SimFaults, CredentialAndRegistryFaultsReturnTheirConfiguredNumbers) {
  os::Credential credential;
  credential.target_name = u"k.svc";
  // Stored before any fault is set, so that the read after the loop has something to find.
  ASSERT_TRUE(ports_.credentials.cred_write(credential, 0).ok());
  struct CredCase {
    sim::CredentialOp op;
    std::uint32_t error;
  };
  // Each operation gets a different number, so an error taken from the wrong operation would show.
  // The fault is cleared at the end of each turn, which leaves one active at a time.
  for (auto c : {CredCase{sim::CredentialOp::Write, os::kErrorNoSuchLogonSession}, CredCase{sim::CredentialOp::Read, 1783},
                 CredCase{sim::CredentialOp::Delete, os::kErrorInvalidParameter}}) {
    desktop_.set_credential_fault(c.op, c.error);
    std::uint32_t got = c.op == sim::CredentialOp::Write  ? ports_.credentials.cred_write(credential, 0).error()
                        : c.op == sim::CredentialOp::Read ? ports_.credentials.cred_read(u"k.svc", os::kCredTypeGeneric, 0).error()
                                                          : ports_.credentials.cred_delete(u"k.svc", os::kCredTypeGeneric, 0).error();
    EXPECT_EQ(got, c.error);
    desktop_.set_credential_fault(c.op, std::nullopt);
  }
  // Finds the entry by a name in other case, so lookup ignores case. It also shows that the
  // faulted delete removed nothing.
  EXPECT_TRUE(ports_.credentials.cred_read(u"K.SVC", os::kCredTypeGeneric, 0).ok());

  auto key = ports_.registry.reg_create_key_ex(os::kHkeyCurrentUser, u"Software\\Run", 0, os::kKeyAllAccess);
  ASSERT_TRUE(key.ok());
  os::RegKey run(ports_.registry, *key);
  // Faults are held per operation: the key was created and opened before, and only setting a value
  // fails now. The open below then fails although the key exists.
  desktop_.set_registry_fault(sim::RegistryOp::Set, os::kErrorAccessDenied);
  EXPECT_EQ(ports_.registry.reg_set_value_ex(run.get(), u"V", os::kRegSz, os::reg_sz_data(u"x")).error(), os::kErrorAccessDenied);
  desktop_.set_registry_fault(sim::RegistryOp::Open, 1018);  // ERROR_KEY_DELETED
  EXPECT_EQ(ports_.registry.reg_open_key_ex(os::kHkeyCurrentUser, u"Software\\Run", os::kKeyRead).error(), 1018u);
}

TEST_F(SimFaults, CredentialLimitsAreCheckedBeforeStoring) {
  os::Credential credential;
  credential.target_name = u"big";
  // One byte over the limit is refused and exactly the limit is accepted, so the bound is
  // inclusive.
  credential.blob.resize(os::kCredMaxCredentialBlobSize + 1);
  EXPECT_EQ(ports_.credentials.cred_write(credential, 0).error(), os::kErrorInvalidParameter);
  credential.blob.resize(os::kCredMaxCredentialBlobSize);
  EXPECT_TRUE(ports_.credentials.cred_write(credential, 0).ok());
  credential.user_name.assign(os::kCredMaxUsernameLength + 1, u'u');
  EXPECT_EQ(ports_.credentials.cred_write(credential, 0).error(), os::kErrorBadUsername);
  // The user name is still too long here, yet the error is the one for a bad parameter: the empty
  // target is reported ahead of the user name.
  credential.target_name.clear();
  EXPECT_EQ(ports_.credentials.cred_write(credential, 0).error(), os::kErrorInvalidParameter);
}

TEST_F(SimFaults, KnownFoldersLieUnderTheRootUnlessFaulted) {
  auto local = ports_.known_folders.sh_get_known_folder_path(os::KnownFolder::LocalAppData);
  ASSERT_TRUE(local.ok());
  // The first mismatch lies at the end of the root only when the whole root is a prefix of the
  // folder's path.
  EXPECT_EQ(std::mismatch(root_.path().begin(), root_.path().end(), local->begin()).first, root_.path().end());
  desktop_.set_known_folder_fault(os::KnownFolder::Profile, os::kEFail);
  EXPECT_EQ(ports_.known_folders.sh_get_known_folder_path(os::KnownFolder::Profile).error(), os::kEFail);
}

TEST_F(SimFaults, InstalledProgramsRunAndCanBeKilled) {
  // A program is a function that returns its exit code, or nothing to keep running. So the first
  // has ended with 0 at once, and the second runs until kill(1) gives it the exit code 1.
  desktop_.install_program("C:\\Apps\\quick.exe", [](const auto&) { return std::optional<std::uint32_t>{0}; });
  desktop_.install_program("C:\\Apps\\stuck.exe", [](const auto&) { return std::optional<std::uint32_t>{}; });
  // The path differs in case from the installed one and still finds the program.
  auto quick = ports_.processes.spawn(u"c:\\apps\\QUICK.exe", {u"--a", u"b c"});
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*(*quick)->try_wait(), std::optional<std::uint32_t>{0});
  auto stuck = ports_.processes.spawn(u"C:\\Apps\\stuck.exe", {});
  ASSERT_TRUE(stuck.ok());
  EXPECT_EQ(*(*stuck)->try_wait(), std::nullopt);
  EXPECT_TRUE((*stuck)->kill(1).ok());
  EXPECT_EQ(*(*stuck)->try_wait(), std::optional<std::uint32_t>{1});
  auto spawned = desktop_.spawned();
  ASSERT_EQ(spawned.size(), 2u);
  // Arguments are recorded as they were passed, one string each: "b c" is neither split nor
  // quoted, and the program's own path is not among them.
  EXPECT_EQ(spawned[0].arguments, (std::vector<std::u16string>{u"--a", u"b c"}));
}

TEST_F(SimFaults, AudioSessionsMuteThroughTheCoreAudioChain) {
  int player = desktop_.add_audio_session({1234, os::AudioSessionState::Active, false});
  int failing = desktop_.add_audio_session({1240, os::AudioSessionState::Active, false});
  // The fault is tied to one session. The loop goes on past errors, so the results show that the
  // other session is muted all the same.
  desktop_.fail_set_mute(failing, os::kEFail);
  auto endpoint = (*ports_.audio_sessions.create_device_enumerator())->get_default_audio_endpoint(os::kERender, os::kEMultimedia);
  ASSERT_TRUE(endpoint.ok());
  auto sessions = *(*(*endpoint)->activate_session_manager())->get_session_enumerator();
  ASSERT_EQ(*sessions->get_count(), 2);
  // One entry for each session in the order they were added, with 0 for success.
  std::vector<std::uint32_t> results;
  for (int i = 0; i < 2; ++i) {
    auto control = *sessions->get_session(i);
    auto volume = *control->query_simple_audio_volume();
    auto set = volume->set_mute(true);
    results.push_back(set ? 0u : set.error());
  }
  EXPECT_EQ(results, (std::vector<std::uint32_t>{0u, os::kEFail}));
  EXPECT_TRUE(desktop_.audio_session_muted(player));
  EXPECT_FALSE(desktop_.audio_session_muted(failing));

  // Without a default device the enumerator can still be created; it is the endpoint lookup that
  // reports not found.
  desktop_.set_default_render_device(false);
  auto none = (*ports_.audio_sessions.create_device_enumerator())->get_default_audio_endpoint(os::kERender, os::kEMultimedia);
  EXPECT_EQ(none.error(), os::kENotFound);
}

}  // namespace
}  // namespace voxella::platform::testing
