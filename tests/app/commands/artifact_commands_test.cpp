/*
 * Drives the save, open and reveal commands for agent artifacts through the command fixture. A
 * save downloads the bytes from the fake backend, may print HTML to PDF, asks a scripted dialog
 * for the target, writes and marks the file, and then opens or reveals it on request. Open and
 * reveal instead look the file up by id in an index kept in the artifact folder. Each test has to
 * register its route and script its dialog answer before it calls the command, and reads the
 * effects from the simulated shell and the recorded requests.
 */
#include "app/commands/artifact_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/commands/command_fixture.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "core/backend/backend_access.h"
#include "core/backend/proxy_user_token.h"
#include "platform/sim/desktop.h"
#include "support/fake_backend.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;
using platform::sim::ShellCall;
using platform::sim::ShellOp;
using test_support::FakeBackend;
using test_support::FakeResponse;

// Routes match the request target, so the id segment put after this prefix has to be in its
// percent-encoded form.
constexpr std::string_view kRoute = "/api/agent/artifacts/";

// Binary mode keeps NULs and line ends as they are, so contents compare byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FakeResponse body(int status, std::string bytes) {
  FakeResponse response;
  response.status = status;
  response.body = std::move(bytes);
  return response;
}

// The simulated shell records its targets in UTF-16, so expected paths are converted before they
// are compared.
std::u16string u16(const fs::path& path) { return base::utf8::to_utf16(path.string()); }

// The commands over a simulated desktop (profile folder, shell) and the fake backend as the
// agent API: PROXY_URL points at it for the fixture's life.
class ArtifactCommandsTest : public testing::CommandFixture {
 protected:
  ArtifactCommandsTest()
      : root_(fs::temp_directory_path() / ("voxella-artifact-cmd-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter_++))),
        desktop_(platform::sim::DesktopOptions{root_}),
        ports_(desktop_.ports()) {
    // The value is copied into a string before set_base overwrites the variable, because the
    // pointer from getenv need not survive a setenv.
    if (const char* old = std::getenv("PROXY_URL")) old_proxy_url_ = old;
    set_base(backend_.base_url() + "/api");
    // No browser until a test installs one: an HTML artifact asked as a PDF is then saved as HTML.
    services_->artifacts = std::make_shared<core::ArtifactHost>(
        core::ArtifactHost{ports_.known_folders, ports_.processes, [this](std::string_view name) {
                             // Variables are looked up in env_ and not in the process environment,
                             // so a browser installed on the test machine cannot change the
                             // result.
                             auto it = env_.find(std::string(name));
                             return it == env_.end() ? std::optional<std::string>() : std::optional(it->second);
                           }});
    services_->dialogs = std::make_shared<framework::Dialogs>();
    services_->opener = std::make_shared<framework::Opener>(ports_.shell);
    fs::create_directories(root_ / "out");
  }
  ~ArtifactCommandsTest() override {
    runtime_.shutdown();  // before the desktop the jobs use goes
    // The token store is shared by the whole process. A token left in it would add an
    // Authorization header to the requests of later tests.
    core::proxy_user_token_store().store(std::nullopt);
    if (old_proxy_url_) ::setenv("PROXY_URL", old_proxy_url_->c_str(), 1);
    else ::unsetenv("PROXY_URL");
    // The overload taking an error code does not throw for a file system error, which matters
    // inside a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void set_base(const std::string& base) { ::setenv("PROXY_URL", base.c_str(), 1); }

  // Returns "ok:" and the JSON answer, or the bare error text. The defaults describe a plain save
  // from a window that is allowed to ask, with nothing to do afterwards.
  std::string save(std::string_view id, std::string_view name, bool render_pdf = false,
                   std::string_view after = "none", std::string_view label = "agent-card") {
    return outcome_json("save_agent_artifact",
                   json::Value(json::Object{{"artifactId", json::Value(id)},
                                            {"suggestedFilename", json::Value(name)},
                                            {"renderPdf", json::Value(render_pdf)},
                                            {"afterSave", json::Value(after)}}),
                   label);
  }
  std::string action(std::string_view command, std::string_view id) {
    return outcome_json(command, json::Value(json::Object{{"artifactId", json::Value(id)}}), "agent-card");
  }
  // The handler owns a copy of the response, so one route can answer several saves in the same
  // test.
  void serve(const std::string& id_segment, FakeResponse response) {
    backend_.route("GET", std::string(kRoute) + id_segment, [response](const auto&) { return response; });
  }
  // Scripts the answer for a coming dialog and returns the path that it will choose. Call it
  // before each save that should reach the dialog. The true flag marks the entry as a local file.
  fs::path choose(const std::string& name) {
    const fs::path path = root_ / "out" / name;
    services_->dialogs->script(framework::DialogAnswer::chose({framework::DialogEntry{path.string(), true}}));
    return path;
  }
  // Filters the shell's record by kind of call and keeps the order, so the last element is the
  // latest such call.
  std::vector<ShellCall> calls_of(ShellOp op) const {
    std::vector<ShellCall> out;
    for (const auto& call : desktop_.shell().calls()) {
      if (call.op == op) out.push_back(call);
    }
    return out;
  }
  // An index in the artifact folder naming `files` (id → file name, written in the folder).
  fs::path saved_artifact(const std::string& id, const std::string& file) {
    // The folder is dereferenced unchecked, so the profile folder must still resolve: call this
    // before setting a known-folder fault.
    const fs::path dir = *core::agent_artifacts_dir(ports_.known_folders);
    fs::create_directories(dir);
    std::ofstream(dir / file) << "bytes";
    // Appending adds one JSON object per line, so several calls in a test leave all their
    // artifacts in the index.
    std::ofstream(dir / ".agent-artifacts.jsonl", std::ios::app)
        << json::write(json::Value(json::Object{{"artifact_id", json::Value(id)},
                                                {"file_path", json::Value((dir / file).string())},
                                                {"filename", json::Value(file)},
                                                {"ext", json::Value(fs::path(file).extension().string())},
                                                {"created_at", json::Value(std::uint64_t{1})},
                                                {"v", json::Value(std::uint64_t{1})}}))
        << "\n";
    return dir / file;
  }

  // Shared by all fixture instances: together with the process id it gives each test a folder of
  // its own.
  static inline int counter_ = 0;
  // Members are initialised in declaration order. desktop_ is built from root_ and ports_ is taken
  // from desktop_, so these three must keep their order.
  fs::path root_;
  // Mutable so that the const calls_of can reach the shell.
  mutable platform::sim::SimDesktop desktop_;
  platform::os::OsPorts ports_;
  FakeBackend backend_;
  // Empty when the variable was unset, which lets the destructor unset it again instead of leaving
  // an empty value.
  std::optional<std::string> old_proxy_url_;
  std::map<std::string, std::string> env_;
};

TEST(ArtifactNames, DownloadAddressProposedNameAndHtmlFallback) {
  // Trailing slashes of the base are dropped and the id is encoded as a single path segment. In
  // "a/b?c" the slash becomes %2F and the question mark %3F, so an id cannot add a path level or a
  // query. Other text is encoded by UTF-8 byte: é gives %C3%A9.
  EXPECT_EQ(artifact_download_url("https://h/api", "abc"), "https://h/api/agent/artifacts/abc");
  EXPECT_EQ(artifact_download_url("https://h/api//", "a/b?c"), "https://h/api/agent/artifacts/a%2Fb%3Fc");
  EXPECT_EQ(artifact_download_url("https://h", "x y#~-._é"), "https://h/agent/artifacts/x%20y%23~-._%C3%A9");

  // Only the part after the last slash or backslash counts. Characters that Windows forbids in
  // names and control characters are then removed, and outer spaces are trimmed. When nothing is
  // left, as with "dir/" or "*?", the name becomes "document".
  const std::pair<std::string_view, std::string_view> names[] = {
      {"report.pdf", "report.pdf"},        {"  report.pdf ", "report.pdf"}, {"../../x.exe", "x.exe"},
      {"C:\\Windows\\evil.bat", "evil.bat"}, {"a<b>c:d\"e|f?g*h.txt", "abcdefgh.txt"},
      {"tab\there.md", "tabhere.md"},      {"   ", "document"},           {"dir/", "document"},
      {"*?", "document"},                  {"报告.pdf", "报告.pdf"},
  };
  for (const auto& [given, proposed] : names) EXPECT_EQ(proposed_artifact_name(given), proposed) << given;

  // Only the last extension is replaced, so "a.b.c" gives "a.b.html". A name without one gets it
  // appended, and ".pdf" counts as nothing but an extension.
  const std::pair<std::string_view, std::string_view> fallbacks[] = {
      {"report.pdf", "report.html"}, {"a.b.c", "a.b.html"}, {".pdf", ".html"}, {"notes", "notes.html"}};
  for (const auto& [name, html] : fallbacks) EXPECT_EQ(html_fallback_filename(name), html) << name;
}

TEST_F(ArtifactCommandsTest, ASaveDownloadsTheTrimmedIdWritesTheBytesAndMarksTheFile) {
  // The explicit length of 10 keeps the NUL in the middle: four characters, the NUL and five more.
  // Without it the string would end at "%PDF".
  serve("abc", body(200, std::string("%PDF\0bytes", 10)));
  const fs::path target = choose("report.pdf");
  EXPECT_EQ(save(" abc ", "report.pdf"), R"(ok:{"artifact_id":"abc","saved":true,"rendered_pdf":false})");
  EXPECT_EQ(read_file(target), std::string("%PDF\0bytes", 10));
  // Zone 3 is the Windows internet zone, the mark of a file that came from the web.
  EXPECT_EQ(desktop_.shell().zone_of(u16(target)), 3);
  ASSERT_EQ(services_->dialogs->shown().size(), 1u);
  EXPECT_EQ(services_->dialogs->shown()[0].proposed_name, "report.pdf");
  EXPECT_TRUE(calls_of(ShellOp::OpenPath).empty());  // "none" does nothing after saving

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/agent/artifacts/abc");
  EXPECT_FALSE(requests[0].header("Authorization"));
  // Whether an agent token exists depends on the environment of the test, so only its presence is
  // compared with what the backend access reports.
  EXPECT_EQ(requests[0].header("X-Agent-Token").has_value(), core::backend_access().agent_proxy_token().has_value());
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(ArtifactCommandsTest, IdsBaseAndTokensShapeTheRequest) {
  // The id is judged after trimming, so " .. " is refused like "..". Dot segments have a meaning
  // of their own in a URL path and cannot name an artifact.
  for (const std::string_view blank : {"", "  ", ".", " .. "}) {
    EXPECT_EQ(save(blank, "x.pdf"), "invalid_artifact_id") << "[" << blank << "]";
  }
  EXPECT_EQ(save("abc", "x.pdf", false, "none", "capsule"), "not allowed");
  // None of the refused calls got as far as a download.
  EXPECT_TRUE(backend_.requests().empty());

  serve("a%2Fb%3Fc", body(200, "x"));
  set_base(backend_.base_url() + "/api//");
  core::proxy_user_token_store().store("user-token");
  services_->dialogs->script(framework::DialogAnswer::cancel());
  // The answer repeats the id as it was given, while the request carries the encoded form. A
  // cancelled dialog is a normal answer with saved false, not an error.
  EXPECT_EQ(save("a/b?c", "x.pdf"), R"(ok:{"artifact_id":"a/b?c","saved":false,"rendered_pdf":false})");
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/agent/artifacts/a%2Fb%3Fc");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer user-token");
}

TEST_F(ArtifactCommandsTest, AFailedDownloadSavesNothing) {
  serve("gone", body(404, "no"));
  EXPECT_EQ(save("gone", "x.pdf"), "download_failed");  // and no dialog is shown
  // 100 << 20 is 104857600, so this body is one byte over 100 MiB and is refused although its
  // status is 200.
  serve("big", body(200, std::string((std::size_t{100} << 20) + 1, 'x')));
  answer_wait_ = std::chrono::minutes{3};  // 100 MiB through the loopback
  EXPECT_EQ(save("big", "x.pdf"), "download_failed");
  EXPECT_TRUE(services_->dialogs->shown().empty());
}

TEST_F(ArtifactCommandsTest, ADownloadStalledForThirtySecondsFails) {
  // Time for the timeout moves only through advance, so the test need not last thirty real
  // seconds.
  base::FrozenClock clock;
  FakeResponse stalled;
  stalled.stall = test_support::Stall::BeforeHead;
  serve("slow", stalled);
  std::promise<std::string> answer;
  auto future = answer.get_future();
  // The save blocks until it is answered, so it runs on its own thread while this one moves the
  // clock.
  std::thread caller([&] { answer.set_value(save("slow", "x.pdf")); });
  // The clock may move only once the request hangs at the backend. Moved earlier, the time could
  // pass before the download has begun to count it.
  ASSERT_TRUE(backend_.wait_for_stalls(1));
  clock.advance(29s);
  // At 29 seconds the save must still be pending. The short real wait gives a premature answer the
  // chance to show up, and the next step brings the total to 31.
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  clock.advance(2s);
  EXPECT_EQ(future.wait_for(kAnswerWait), std::future_status::ready);
  caller.join();
  EXPECT_EQ(future.get(), "download_failed");
}

TEST_F(ArtifactCommandsTest, AnHtmlArtifactWithoutABrowserIsSavedAsHtmlUnderItsHtmlName) {
  serve("page", body(200, "<html>hi</html>"));
  const fs::path target = choose("report.html");
  EXPECT_EQ(save("page", "report.pdf", true), R"(ok:{"artifact_id":"page","saved":true,"rendered_pdf":false})");
  // The bytes stay HTML, so the dialog proposes an .html name although the caller suggested a .pdf
  // one.
  EXPECT_EQ(services_->dialogs->shown().at(0).proposed_name, "report.html");
  EXPECT_EQ(read_file(target), "<html>hi</html>");
}

TEST_F(ArtifactCommandsTest, AnHtmlArtifactPrintedByABrowserIsSavedAsItsPdf) {
  const fs::path programs = root_ / "pf";
  const fs::path edge = programs / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  fs::create_directories(edge.parent_path());
  std::ofstream(edge) << "MZ";
  // This entry leads the browser search to the file created above. The program installed under the
  // same path stands for its run.
  env_["ProgramFiles"] = programs.string();
  desktop_.install_program(edge.string(), [](const std::vector<std::u16string>& args) -> std::optional<std::uint32_t> {
    for (const auto& arg : args) {
      const std::string text = base::utf8::from_utf16(arg);
      // "--print-to-pdf=" is 15 characters long, so the rest of the argument is the output path
      // that the command expects to be filled.
      if (text.starts_with("--print-to-pdf=")) std::ofstream(text.substr(15), std::ios::binary) << "%PDF-1.7 printed";
    }
    return 0;
  });
  serve("page", body(200, "<html>hi</html>"));
  const fs::path target = choose("report.pdf");
  EXPECT_EQ(save("page", "report.pdf", true), R"(ok:{"artifact_id":"page","saved":true,"rendered_pdf":true})");
  EXPECT_EQ(services_->dialogs->shown().at(0).proposed_name, "report.pdf");
  EXPECT_EQ(read_file(target), "%PDF-1.7 printed");
  // A cancel after the printing still says what the content was.
  services_->dialogs->script(framework::DialogAnswer::cancel());
  EXPECT_EQ(save("page", "report.pdf", true, "open"), R"(ok:{"artifact_id":"page","saved":false,"rendered_pdf":true})");
  // "open" was asked for, but it applies only to a file that was really saved.
  EXPECT_TRUE(calls_of(ShellOp::OpenPath).empty());
}

TEST_F(ArtifactCommandsTest, DialogOutcomesAndTheActionAfterSaving) {
  serve("doc", body(200, "data"));
  // A location that is no local file, and a cancel.
  services_->dialogs->script(framework::DialogAnswer::chose({framework::DialogEntry{"content://x", false}}));
  EXPECT_EQ(save("doc", "a.pdf"), "save_failed");
  services_->dialogs->script(framework::DialogAnswer::cancel());
  EXPECT_EQ(save("doc", "a.pdf", false, "open"), R"(ok:{"artifact_id":"doc","saved":false,"rendered_pdf":false})");
  // A folder that does not exist cannot be written.
  services_->dialogs->script(
      framework::DialogAnswer::chose({framework::DialogEntry{(root_ / "none" / "a.pdf").string(), true}}));
  EXPECT_EQ(save("doc", "a.pdf"), "save_failed");
  // The three attempts left no file behind, so there was nothing for the shell to act on.
  EXPECT_TRUE(desktop_.shell().calls().empty());

  const fs::path pdf = choose("a.pdf");
  EXPECT_EQ(save("doc", "a.pdf", false, "open"), R"(ok:{"artifact_id":"doc","saved":true,"rendered_pdf":false})");
  EXPECT_EQ(calls_of(ShellOp::OpenPath), (std::vector<ShellCall>{{ShellOp::OpenPath, u16(pdf)}}));

  const fs::path kept = choose("b.pdf");
  save("doc", "b.pdf", false, "Open");  // only the exact word acts
  const fs::path revealed = choose("c.pdf");
  save("doc", "c.pdf", false, "reveal");
  // The list holds c.pdf alone, so "Open" did not cause a reveal of b.pdf. That file was saved all
  // the same, as the next check shows.
  EXPECT_EQ(calls_of(ShellOp::RevealPath), (std::vector<ShellCall>{{ShellOp::RevealPath, u16(revealed)}}));
  EXPECT_TRUE(fs::exists(kept));

  // A refusing shell changes nothing in the answer.
  desktop_.shell().set_fault(ShellOp::OpenPath, 5);
  choose("d.pdf");
  EXPECT_EQ(save("doc", "d.pdf", false, "open"), R"(ok:{"artifact_id":"doc","saved":true,"rendered_pdf":false})");
}

// Made safe: a downloaded program is never started by a click.
TEST_F(ArtifactCommandsTest, AProgramOrScriptIsMarkedAndShownButNeverOpened) {
  serve("prog", body(200, "MZ"));
  // "x.BAT" shows that the extension is compared without regard to case, and "noext" that a file
  // without an extension is handled like a program. For all of these "open" turns into a reveal.
  for (const std::string name : {"report.exe", "run.hta", "x.BAT", "setup.msi", "a.lnk", "noext"}) {
    const fs::path target = choose(name);
    EXPECT_EQ(save("prog", name, false, "open"), R"(ok:{"artifact_id":"prog","saved":true,"rendered_pdf":false})");
    EXPECT_EQ(desktop_.shell().zone_of(u16(target)), 3) << name;
    // The record grows over the loop, so the newest reveal belongs to this name. The assertion
    // keeps back() from being called on an empty list.
    const auto reveals = calls_of(ShellOp::RevealPath);
    ASSERT_FALSE(reveals.empty()) << name;
    EXPECT_EQ(reveals.back().target, u16(target)) << name;
  }
  EXPECT_TRUE(calls_of(ShellOp::OpenPath).empty());

  saved_artifact("old-exe", "report.exe");
  const fs::path pdf = saved_artifact("old-pdf", "report.pdf");
  // The same rule holds when a file is opened by id later on: a listed program is refused, while
  // revealing it stays possible.
  EXPECT_EQ(action("open_agent_artifact", "old-exe"), "open_failed");
  EXPECT_TRUE(calls_of(ShellOp::OpenPath).empty());
  EXPECT_EQ(action("reveal_agent_artifact", "old-exe"), R"(ok:{"artifact_id":"old-exe","ok":true})");
  EXPECT_EQ(action("open_agent_artifact", "old-pdf"), R"(ok:{"artifact_id":"old-pdf","ok":true})");
  EXPECT_EQ(calls_of(ShellOp::OpenPath), (std::vector<ShellCall>{{ShellOp::OpenPath, u16(pdf)}}));
}

TEST_F(ArtifactCommandsTest, OpenAndRevealFindTheFileOrAnswerWhyNot) {
  EXPECT_EQ(action("open_agent_artifact", "none"), "not_found");  // no index yet
  saved_artifact("a", "a.pdf");
  // A save trims the spaces around " abc ", but here a leading tab makes the id invalid.
  EXPECT_EQ(action("open_agent_artifact", "\ta"), "invalid_artifact_id");
  EXPECT_EQ(action("open_agent_artifact", "b"), "not_found");
  EXPECT_EQ(outcome_json("open_agent_artifact", json::Value(json::Object{{"artifactId", json::Value("a")}}), "capsule"),
            "not allowed");
  desktop_.shell().set_fault(ShellOp::OpenPath, 1155);
  desktop_.shell().set_fault(ShellOp::RevealPath, 2);
  // Different shell error codes end in the same answer, so the caller learns only that the action
  // failed.
  EXPECT_EQ(action("open_agent_artifact", "a"), "open_failed");
  EXPECT_EQ(action("reveal_agent_artifact", "a"), "open_failed");

  // Without the profile folder the index cannot be located, which reads as an unknown id. The
  // shell faults are still set, so this answer also shows that the lookup comes before the shell
  // call.
  desktop_.set_known_folder_fault(platform::os::KnownFolder::Profile, 0x80070002);
  EXPECT_EQ(action("reveal_agent_artifact", "a"), "not_found");
}

}  // namespace
}  // namespace voxella::app::commands
