/*
 * Checks the path of an assistant's artifact from its index entry to a printed PDF: finding the
 * file by id, preparing the HTML, serving it once from loopback and having a browser print it. The
 * fixtures give each test its own root folder with simulated known folders and processes; a
 * simulated browser is a function that gets the command line and may write the PDF. The last group
 * runs a real chromium through the same calls, where one is installed, and uses a local HTTP
 * backend as a beacon: a request that arrives there shows that a script ran or the network was
 * reached.
 */
#include "core/assistant/agent_artifacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/runtime/clock.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/assistant/print_page_server.h"
#include "core/env_fixture.h"
#include "platform/sim/sim_known_folders.h"
#include "platform/sim/sim_processes.h"
#include "support/fake_backend.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare environ. It is passed to posix_spawn so that chromium
// inherits this process's environment.
extern char** environ;
#endif

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
using platform::os::KnownFolder;
using platform::sim::SimKnownFolders;
using platform::sim::SimProcesses;

// The simulated process id of the program itself. It comes back in the names of the temporary
// files, which start with "voxella-artifact-4242-".
constexpr platform::os::ProcessId kSelfPid = 4242;
constexpr std::uint32_t kProfileUnavailable = 0x80070005;

// Makes a name only; the folder appears when something is written below it. The clock reading
// separates test runs, and the counter separates calls that get the same reading.
fs::path unique_root(const std::string& name) {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return fs::temp_directory_path() / (name + std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1)));
}

// Creates the missing parent folders and replaces an existing file. The stream is closed on
// return, so a reader that comes next sees all the bytes.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Escapes only quotes and backslashes, which is enough for ids and paths. A control character
// would go out raw and break the JSON, so rows that need one go through with_escapes.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The id and the path are quoted here, but v and created_at go in as raw JSON. A caller can
// therefore give them a wrong type, such as "\"yesterday\"" for the stamp.
std::string entry_line(std::string_view id, std::string_view path, std::string_view v = "1",
                       std::string_view created_at = "1765800000") {
  return "{\"artifact_id\":" + json_text(id) + ",\"file_path\":" + json_text(path) +
         ",\"filename\":\"r.pdf\",\"ext\":\"pdf\",\"created_at\":" + std::string(created_at) +
         ",\"v\":" + std::string(v) + "}";
}

// A file URL of a test path (the test paths need no escaping).
std::string file_url(const fs::path& path) { return "file://" + path.generic_string(); }

struct HttpAnswer {
  unsigned status = 0;
  std::string policy;  // the Content-Security-Policy header
  std::string body;
};

// One request to a loopback URL "http://127.0.0.1:{port}{target}", or to `target` at its port
// with another method or Host; nothing when the connection fails.
std::optional<HttpAnswer> http_request(std::uint16_t port, const std::string& target,
                                       boost::beast::http::verb method = boost::beast::http::verb::get,
                                       std::string host = {}) {
  namespace http = boost::beast::http;
  // The calls below block this thread and the context is never run, so a server under test has to
  // answer from a thread of its own.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> req(method, target, 11);
  // The default Host names the address and the port, as a browser would send it. Tests pass
  // another one to see it refused.
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  // Sets the length header that goes with the body; the POST request, which has no body, gets a
  // Content-Length of 0.
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return std::nullopt;
  // A missing header reads as an empty string, so an empty policy here means either no header or
  // an empty one.
  return HttpAnswer{res.result_int(), std::string(res["Content-Security-Policy"]), res.body()};
}

// The port and target of a loopback URL the page server printed.
std::pair<std::uint16_t, std::string> split_loopback_url(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  const std::size_t slash = url.find('/', prefix.size());
  return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))), url.substr(slash)};
}

// The line with every `@` made the backslash of a JSON escape.
std::string with_escapes(std::string line) {
  // This runs on the finished line because json_text would double a backslash given to entry_line.
  // It changes each @, so the line must hold no other one.
  std::replace(line.begin(), line.end(), '@', '\\');
  return line;
}

// A profile folder of its own under the temporary directory.
class ArtifactFolders : public ::testing::Test {
 protected:
  ArtifactFolders() : root_(unique_root("voxella-artifacts-")), folders_(root_) {}
  ~ArtifactFolders() override {
    // The error code overload keeps the clean-up from throwing out of the destructor; a folder
    // that cannot be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Must stay declared ahead of folders_, which is built from it: members are initialized in the
  // order of their declaration.
  fs::path root_;
  SimKnownFolders folders_;
};

TEST_F(ArtifactFolders, FolderIsTheProfilesLiteralDocumentsTarnAndIsNotCreated) {
  // The Documents known folder may be redirected; the artifact folder ignores it.
  folders_.set_fault(KnownFolder::Documents, kProfileUnavailable);
  const auto dir = agent_artifacts_dir(folders_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, root_ / "Users" / "user" / "Documents" / "Tarn");
  EXPECT_EQ(agent_artifacts_index_path(folders_), *dir / ".agent-artifacts.jsonl");
  EXPECT_FALSE(fs::exists(*dir));

  // Without the profile folder there is no base for the path, so both functions give nothing
  // instead of a partial path.
  folders_.set_fault(KnownFolder::Profile, kProfileUnavailable);
  EXPECT_FALSE(agent_artifacts_dir(folders_));
  EXPECT_FALSE(agent_artifacts_index_path(folders_));
}

TEST_F(ArtifactFolders, IndexLookUpAnswersTheFileOrTheReasonItIsNotUsable) {
  const fs::path dir = *agent_artifacts_dir(folders_);
  const fs::path index = *agent_artifacts_index_path(folders_);
  const fs::path outside = root_ / "Users" / "user" / "Downloads";
  write_file(dir / "first.pdf", "1");
  write_file(dir / "sub" / "second.pdf", "2");
  write_file(outside / "secret.pdf", "s");
  // Both links lie inside the artifact folder but lead out of it. A check that looked only at the
  // text of the path would accept them.
  fs::create_directory_symlink(outside, dir / "linked");
  fs::create_symlink(outside / "secret.pdf", dir / "alias.pdf");
  // The file is written and removed again, so the entry names a proper place inside the folder
  // that is now empty. That has to give file_missing and not path_escape.
  write_file(dir / "deleted.pdf", "d");
  fs::remove(dir / "deleted.pdf");
  const std::string d = dir.string();

  // For a repeated id the last usable line wins, so dup gives second.pdf. Lines that are no JSON,
  // have another version or hold a stamp of the wrong type are passed over without hiding an
  // earlier entry: v2-later and odd-stamp still give first.pdf. Spaces and a carriage return
  // around an entry do no harm.
  const std::vector<std::string> lines = {
      entry_line("dup", d + "/first.pdf"),
      "not json at all",
      "",
      "   " + entry_line("dup", d + "/sub/second.pdf") + "  \r",
      entry_line("v2-only", d + "/first.pdf", "2"),
      entry_line("v2-later", d + "/first.pdf"),
      entry_line("v2-later", d + "/sub/second.pdf", "2"),
      entry_line("odd-stamp", d + "/first.pdf"),
      entry_line("odd-stamp", d + "/sub/second.pdf", "1", "\"yesterday\""),
      entry_line("relative", "Documents/Tarn/first.pdf"),
      entry_line("dotdot", d + "/../Tarn/first.pdf"),
      entry_line("dot", d + "/./first.pdf"),
      entry_line("outside", (outside / "secret.pdf").string()),
      entry_line("other-case", (dir.parent_path() / "tarn" / "first.pdf").string()),
      entry_line("the-folder", d),
      entry_line("linked-folder", d + "/linked/secret.pdf"),
      entry_line("linked-file", d + "/alias.pdf"),
      entry_line("deleted", d + "/deleted.pdf"),
      // JSON escapes of control characters in the path: `@` stands for the backslash.
      with_escapes(entry_line("nul", d + "/first.pdf@u0000.exe")),
      with_escapes(entry_line("bell", d + "/fir@u0007st.pdf")),
      with_escapes(entry_line("c1", d + "/first.pdf@u0085")),
      entry_line(std::string(200, 'x'), d + "/first.pdf"),
  };
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  write_file(index, text);

  struct Case {
    std::string id;
    std::string expected;  // the file, or the error code
  };
  // An id may have up to 200 characters: 200 are looked up and 201 are refused. An empty id or one
  // with a control character is refused before any match, so "dup\t" is not trimmed to dup. Dot
  // segments fail even when they lead back into the folder, and "tarn" does not pass for "Tarn".
  const std::vector<Case> cases = {
      {"dup", d + "/sub/second.pdf"},
      {"v2-only", "not_found"},
      {"v2-later", d + "/first.pdf"},
      {"odd-stamp", d + "/first.pdf"},
      {"unknown", "not_found"},
      {"relative", "path_escape"},
      {"dotdot", "path_escape"},
      {"dot", "path_escape"},
      {"outside", "path_escape"},
      {"other-case", "path_escape"},
      {"the-folder", "path_escape"},
      {"linked-folder", "path_escape"},
      {"linked-file", "path_escape"},
      {"deleted", "file_missing"},
      {"nul", "path_escape"},
      {"bell", "path_escape"},
      {"c1", "path_escape"},
      {std::string(200, 'x'), d + "/first.pdf"},
      {std::string(201, 'x'), "invalid_artifact_id"},
      {"", "invalid_artifact_id"},
      {"dup\t", "invalid_artifact_id"},
      {"dup\xC2\x85", "invalid_artifact_id"},  // U+0085
      {"dup\x7F", "invalid_artifact_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = resolve_artifact_file(index, dir, c.id);
    EXPECT_EQ(found ? found->string() : found.error(), c.expected);
  }
}

TEST_F(ArtifactFolders, AnIndexThatCannotBeReadFindsNothing) {
  const fs::path dir = *agent_artifacts_dir(folders_);
  const fs::path index = *agent_artifacts_index_path(folders_);
  write_file(dir / "first.pdf", "1");
  EXPECT_EQ(resolve_artifact_file(index, dir, "a").error(), "not_found");  // no index yet
  // The byte FF occurs nowhere in UTF-8. Unlike a line that is merely no JSON, it makes the whole
  // index unreadable, so even the good entry above it is not found.
  write_file(index, entry_line("a", (dir / "first.pdf").string()) + "\n\xFF\n");
  EXPECT_EQ(resolve_artifact_file(index, dir, "a").error(), "not_found");
}

// The exact tag that the prepared HTML must carry. Its content is the same policy that the page
// server is expected to send as a header further down.
const std::string kPolicyMeta =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
    "img-src data:; font-src data:\">";

TEST(ArtifactHtml, ThePolicyGoesRightAfterTheDoctype) {
  const std::string& meta = kPolicyMeta;
  struct Case {
    std::string html;
    std::string expected;
  };
  // White space and a byte order mark may come before the doctype, and its case does not matter.
  // If anything else comes first, or the doctype has no closing bracket, it does not count: the
  // policy goes to the front, though still behind a byte order mark.
  const std::vector<Case> cases = {
      {"<!DOCTYPE html><html><script>x()</script></html>", "<!DOCTYPE html>" + meta + "<html><script>x()</script></html>"},
      {"\n  <!doctype html>\n<p>", "\n  <!doctype html>" + meta + "\n<p>"},
      {"\xEF\xBB\xBF<!DocType html><p>", "\xEF\xBB\xBF<!DocType html>" + meta + "<p>"},
      {"<html><p>", meta + "<html><p>"},
      {"\xEF\xBB\xBF<p>", "\xEF\xBB\xBF" + meta + "<p>"},
      {"<!-- c --><!DOCTYPE html>", meta + "<!-- c --><!DOCTYPE html>"},
      {"<!DOCTYPE", meta + "<!DOCTYPE"},
      {"", meta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(printable_artifact_html(c.html), c.expected);
  }
}

TEST(ArtifactHtml, EveryHttpEquivButTheCharacterSetIsCutOut) {
  struct Case {
    std::string html;
    std::string kept;  // what follows the policy
  };
  // The value decides only what is kept, so a disguised one is cut as well: &#114; is the letter
  // r. In the nested row, taking out only the inner tag would leave "<meta http-equiv=refresh
  // content=0>a", so that must go too and just "a" remains. A tag that never closes is cut to the
  // end of the text.
  const std::vector<Case> cases = {
      {"<meta http-equiv=refresh content=\"0;url=file:///etc/\"><p>x", "<p>x"},
      {"<META HTTP-EQUIV=\"Refresh\" CONTENT=\"0\">a", "a"},
      {"<meta\ncontent='0;url=file:///x' http-equiv = 'refresh' >a", "a"},
      {"<meta/http-equiv=refresh/>a", "a"},
      {"<meta http-equiv=\"&#114;efresh\" content=0>a", "a"},
      {"<meta http-equiv=\"Content-Security-Policy\" content=\"img-src *\">a", "a"},
      // Cutting one tag must not assemble another from the text around it.
      {"<me<meta http-equiv=x>ta http-equiv=refresh content=0>a", "a"},
      {"<meta http-equiv=refresh content=0", ""},
      // Kept: the character set, other meta tags, and text that only looks alike.
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">"},
      {"<meta charset=utf-8><meta name=x content=refresh>", "<meta charset=utf-8><meta name=x content=refresh>"},
      {"<metadata http-equiv=refresh>", "<metadata http-equiv=refresh>"},
      {"<p title=\"http-equiv=refresh\">", "<p title=\"http-equiv=refresh\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // None of the rows has a doctype, so the policy is expected at the very front, followed by the
    // kept text.
    EXPECT_EQ(printable_artifact_html(c.html), kPolicyMeta + c.kept);
  }
}

TEST(PrintPageServer, HandsThePageOutOnceAtItsOwnPathAndHost) {
  namespace http = boost::beast::http;
  auto server = PrintPageServer::start("<p>page</p>", "default-src 'none'");
  ASSERT_TRUE(server);
  const auto [port, target] = split_loopback_url(server->url());
  EXPECT_EQ(port, server->port());
  EXPECT_GT(target.size(), 30u) << "the path is not guessable";

  struct Case {
    const char* name;
    std::string target;
    http::verb method;
    std::string host;
  };
  // None of these is the page, and none of them uses it up.
  const std::vector<Case> refused = {
      {"the root", "/", http::verb::get, ""},
      {"another path", target + "x", http::verb::get, ""},
      {"another method", target, http::verb::post, ""},
      {"another host", target, http::verb::get, "localhost:" + std::to_string(port)},
  };
  // These requests have to come before the real one. They show that a refused request leaves the
  // page in place, which could not be seen once the page was handed out.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto answer = http_request(port, c.target, c.method, c.host);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404u);
    // The refusal must not carry the page's text in its body either.
    EXPECT_EQ(answer->body.find("page"), std::string::npos);
  }
  EXPECT_FALSE(server->served());

  auto page = http_request(port, target);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, "<p>page</p>");
  EXPECT_EQ(page->policy, "default-src 'none'");
  EXPECT_TRUE(server->served());
  // The same request that just got the page now gets 404: the page is used up, while the server
  // still answers.
  auto again = http_request(port, target);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404u);

  // A connection that never sends a head does not hold the page back from the next one.
  auto second = PrintPageServer::start("<p>two</p>", "");
  ASSERT_TRUE(second);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  // This connection is opened first and stays silent. A server that waited for its request before
  // taking the next connection would keep the call below waiting.
  idle.connect({boost::asio::ip::address_v4::loopback(), second->port()});
  const auto [second_port, second_target] = split_loopback_url(second->url());
  auto two = http_request(second_port, second_target);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, "<p>two</p>");
  EXPECT_EQ(two->policy, "");

  // Once it is gone the port answers nothing.
  server.reset();
  // An empty answer means that the connection itself failed, which is different from the 404 of a
  // server that has already handed out its page.
  EXPECT_FALSE(http_request(port, target));
}

// The simulated desktop with browser folders the test fills, and the process's environment.
class ArtifactRendering : public ArtifactFolders {
 protected:
  ArtifactRendering() : processes_(u"C:\\Program Files\\VOXELLA\\voxella.exe", kSelfPid) {}

  fs::path temp() { return *folders_.get_temp_path(); }

  // Installs a program at the path of a browser and makes its file.
  fs::path install(const fs::path& folder, const fs::path& relative, platform::sim::SimProgram program) {
    const fs::path exe = folder / relative;
    // The file on disk and the registered program are two separate things. Rendering finds a
    // browser by its file, so with neither the result is no_browser, and with a file that has no
    // program behind it the result is render_failed.
    write_file(exe, "MZ");
    processes_.install_program(exe.u16string(), std::move(program));
    return exe;
  }

  // Gives the PDF's bytes or an error code. The environment is passed per call because it decides
  // which folders are searched for a browser.
  base::Result<std::string> render(const testing::EnvVars& env, std::string_view html = "<p>hi</p>") {
    ArtifactHost host{folders_, processes_, testing::env_of(env)};
    return render_artifact_pdf(host, html);
  }

  // Lists what a rendering left behind. The iterator throws if the folder is missing, so an empty
  // list means that the folder exists and is empty.
  std::vector<std::string> temp_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp())) names.push_back(entry.path().filename().string());
    return names;
  }

  SimProcesses processes_;
};

// Relative to one of the program folders, so a test can put either browser into any of them.
const fs::path kEdge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
const fs::path kChrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";

std::string arg_value(const std::vector<std::u16string>& args, std::string_view prefix) {
  for (const auto& arg : args) {
    const std::string text = base::utf8::from_utf16(arg);
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return {};
}

// A browser that writes `pdf` (unless empty) and exits with `exit_code`.
platform::sim::SimProgram printer(std::string pdf, std::uint32_t exit_code) {
  // The captures are copies because the simulator runs the program later, when the parameters of
  // printer are gone. A number ends the process with that status; nullopt, used in the
  // thirty-second test, leaves it running.
  return [pdf, exit_code](const std::vector<std::u16string>& args) -> std::optional<std::uint32_t> {
    if (!pdf.empty()) write_file(arg_value(args, "--print-to-pdf="), pdf);
    return exit_code;
  };
}

TEST_F(ArtifactRendering, NoBrowserInAnyFolderLeavesNoPage) {
  const testing::EnvVars env = {{"ProgramFiles(x86)", (root_ / "pf86").string()},
                                {"ProgramFiles", (root_ / "pf").string()},
                                {"LOCALAPPDATA", (root_ / "local").string()}};
  // A blank folder is no folder: it would name a program in the current directory.
  fs::create_directories(root_ / "pf");
  EXPECT_EQ(render(env).error(), "no_browser");
  EXPECT_EQ(render({{"ProgramFiles", ""}}).error(), "no_browser");
  // Without a browser nothing may be started and no temporary file may be made.
  EXPECT_TRUE(processes_.spawned().empty());
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ArtifactRendering, FolderOrderComesBeforeBrowserOrderAndTheArgumentsAreInOrder) {
  // Edge sits in ProgramFiles and Chrome in the x86 folder. If the browser came before the folder,
  // Edge would be chosen; the expected Chrome shows that the x86 folder is searched first,
  // whatever the order of the map below.
  install(root_ / "pf", kEdge, printer("%PDF-edge", 0));
  const fs::path chrome = install(root_ / "pf86", kChrome, printer("%PDF-chrome", 0));
  const testing::EnvVars env = {{"ProgramFiles", (root_ / "pf").string()},
                                {"ProgramFiles(x86)", (root_ / "pf86").string()}};
  const std::string html = "<!DOCTYPE html><script>alert(1)</script>";
  std::optional<HttpAnswer> seen_page;
  std::optional<HttpAnswer> seen_again;
  // Takes the place of the printer installed for Chrome above. It captures by reference, which
  // holds because the program runs during render, while these locals are alive.
  processes_.install_program(chrome.u16string(), [&](const std::vector<std::u16string>& args) {
    const auto [port, target] = split_loopback_url(base::utf8::from_utf16(args.back()));
    // Both requests are made while the browser runs, since that is the time when the page is on
    // offer. The first must get it and the second must not.
    seen_page = http_request(port, target);
    seen_again = http_request(port, target);
    write_file(arg_value(args, "--print-to-pdf="), "%PDF-chrome");
    return std::optional<std::uint32_t>(0);
  });

  auto pdf = render(env, html);
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(*pdf, "%PDF-chrome");
  // The browser is handed the page, with its policy as a header too, from loopback and once.
  ASSERT_TRUE(seen_page);
  EXPECT_EQ(seen_page->status, 200u);
  EXPECT_EQ(seen_page->body, printable_artifact_html(html));
  EXPECT_EQ(seen_page->policy, "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:");
  ASSERT_TRUE(seen_again);
  EXPECT_EQ(seen_again->status, 404u);

  const auto spawned = processes_.spawned();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].application, chrome.u16string());
  std::vector<std::string> args;
  for (const auto& arg : spawned[0].arguments) args.push_back(base::utf8::from_utf16(arg));
  ASSERT_EQ(args.size(), 11u);
  // The PDF and the profile folder share one stem, which is recovered by taking the option's
  // prefix and the ".pdf" off the fourth argument.
  const std::string pdf_path = args[3].substr(std::string("--print-to-pdf=").size());
  const std::string base = pdf_path.substr(0, pdf_path.size() - std::string(".pdf").size());
  EXPECT_EQ(fs::path(pdf_path).parent_path(), temp());
  EXPECT_TRUE(fs::path(base).filename().string().starts_with("voxella-artifact-4242-")) << base;
  // The ports are chosen at run time, so arguments 8 and 10 stand here as themselves and are
  // checked below. The entry <-loopback> takes away Chromium's built-in exception for loopback
  // addresses, so requests to them go to the proxy too, except those to the page's own port.
  const std::vector<std::string> expected = {
      "--headless=new",
      "--disable-gpu",
      "--no-pdf-header-footer",
      "--print-to-pdf=" + base + ".pdf",
      "--user-data-dir=" + base + "-profile",
      "--no-first-run",
      "--disable-extensions",
      "--disable-background-networking",
      args[8],
      "--proxy-bypass-list=<-loopback>;127.0.0.1:" + std::to_string(split_loopback_url(args[10]).first),
      args[10],
  };
  EXPECT_EQ(args, expected);
  // The proxy is a loopback port that nobody serves; the page comes from another one.
  EXPECT_TRUE(args[8].starts_with("--proxy-server=http://127.0.0.1:")) << args[8];
  EXPECT_TRUE(args[10].starts_with("http://127.0.0.1:")) << args[10];
  // If both ports were the same, the page server would also be the proxy and would see the
  // requests that are meant to lead nowhere.
  EXPECT_NE(std::stoi(args[8].substr(args[8].rfind(':') + 1)), split_loopback_url(args[10]).first);
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ArtifactRendering, TheLastFolderAndTwoRenderingsGetTheirOwnFiles) {
  // LOCALAPPDATA is the only absolute folder in the environment below, so the Edge in it has to be
  // the one that is started.
  install(root_ / "local", kEdge, printer("%PDF-", 0));
  // A relative folder is skipped even when it leads to a browser from the current directory.
  install(root_ / "pf", kEdge, printer("%PDF-relative", 0));
  const testing::EnvVars env = {{"ProgramFiles", fs::relative(root_ / "pf").string()},
                                {"LOCALAPPDATA", (root_ / "local").string()}};
  // Both renderings get the same wall time, so the different PDF paths compared below cannot come
  // from a time stamp.
  base::set_wall_source([] { return base::WallTime(std::chrono::seconds{1765800000}); });
  ASSERT_TRUE(render(env));
  ASSERT_TRUE(render(env));
  base::set_wall_source({});
  const auto spawned = processes_.spawned();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0].application, (root_ / "local" / kEdge).u16string());
  EXPECT_NE(spawned[0].arguments[3], spawned[1].arguments[3]);
}

TEST_F(ArtifactRendering, OnlyThePdfOnDiskCountsWhateverTheExitStatus) {
  struct Case {
    const char* name;
    platform::sim::SimProgram program;
    std::string expected;  // the PDF, or the error code
  };
  // The PDF decides and the exit status does not: status 1 with a file is a success, status 0
  // without a file is render_failed.
  const std::vector<Case> cases = {
      {"fails but prints", printer("%PDF-1.7 partial", 1), "%PDF-1.7 partial"},
      {"succeeds without printing", printer("", 0), "render_failed"},
  };
  const testing::EnvVars env = {{"ProgramFiles", (root_ / "pf").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(root_ / "pf", kChrome, c.program);
    auto pdf = render(env);
    EXPECT_EQ(pdf ? *pdf : pdf.error(), c.expected);
    // The temporary files must be gone after a failure as well as after a success.
    EXPECT_TRUE(temp_entries().empty());
  }

  // The browser's file is there but it cannot be started.
  write_file(root_ / "pf86" / kEdge, "MZ");
  EXPECT_EQ(render({{"ProgramFiles(x86)", (root_ / "pf86").string()}}).error(), "render_failed");
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ArtifactRendering, ABrowserStillRunningAfterThirtySecondsIsKilled) {
  // Writes a profile and half a PDF and then does not end. The clean-up has a folder with content
  // to remove, and the half-written file must not be taken for a result.
  install(root_ / "pf", kEdge, [](const std::vector<std::u16string>& args) -> std::optional<std::uint32_t> {
    fs::create_directories(arg_value(args, "--user-data-dir=") + "/Default");
    write_file(arg_value(args, "--print-to-pdf="), "%PDF-half");
    return std::nullopt;
  });
  // Has to be in place before the rendering starts, so that its limit is measured on this clock
  // and not on real time.
  base::FrozenClock clock;
  // The rendering blocks until its limit is reached, so it runs on a second thread while this one
  // moves the clock.
  auto rendering = std::async(std::launch::async, [&] { return render({{"ProgramFiles", (root_ / "pf").string()}}); });
  // Every moment the rendering waits is moved by the test, so the total it needed is a lower bound
  // of what it waited.
  auto advanced = std::chrono::milliseconds{0};
  // Each pass waits up to 2 ms of real time and moves the clock by 100 ms. Thirty seconds
  // therefore take at least 300 passes, well under a second of waiting, and the test stops at 600.
  while (rendering.wait_for(std::chrono::milliseconds{2}) != std::future_status::ready) {
    clock.advance(std::chrono::milliseconds{100});
    advanced += std::chrono::milliseconds{100};
    ASSERT_LT(advanced, std::chrono::seconds{60}) << "the rendering never gave up";
  }
  EXPECT_GE(advanced, std::chrono::seconds{30});
  // The half-written PDF is on disk at this point, yet the timeout has to win over it.
  EXPECT_EQ(rendering.get().error(), "render_timeout");
  EXPECT_EQ(processes_.killed().size(), 1u);
  EXPECT_TRUE(temp_entries().empty());
}

#if !defined(_WIN32)
// Walks PATH entry by entry: for "/a:/b" it tries "/a/chromium", goes on from index 3 to
// "/b/chromium", and stops when start is 6. The <= lets an empty last entry be tried, which stands
// for the current directory.
std::optional<std::string> chromium_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// Runs chromium with the arguments it was given, and --no-sandbox, which it needs as root.
std::optional<std::uint32_t> run_chromium(const std::string& chromium, const std::vector<std::u16string>& args) {
  std::vector<std::string> argv_text = {chromium, "--no-sandbox"};
  for (const auto& arg : args) argv_text.push_back(base::utf8::from_utf16(arg));
  // The pointers are taken only after argv_text is complete, because a growing vector moves its
  // strings and would leave them dangling. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Chromium reads from and writes to /dev/null, so its messages do not mix with the test output.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, chromium.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The wait above lasts until chromium has ended, so a number is returned on each path and the
  // simulator never takes it for a running process. The values 127 and 128 stand for a failed
  // start and an end without an exit status.
  return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 128;
}

// A simulated desktop whose Chrome is the machine's chromium, in a folder of its own.
struct RealPrinter {
  explicit RealPrinter(const std::string& chromium, std::string_view prefix)
      : root(unique_root(std::string(prefix))), folders(root), processes(u"C:\\voxella.exe", kSelfPid) {
    const fs::path exe = root / "pf" / kChrome;
    write_file(exe, "MZ");
    processes.install_program(exe.u16string(), [chromium](const std::vector<std::u16string>& args) {
      return run_chromium(chromium, args);
    });
  }
  ~RealPrinter() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  base::Result<std::string> print(std::string_view html) {
    ArtifactHost host{folders, processes, testing::env_of({{"ProgramFiles", (root / "pf").string()}})};
    return render_artifact_pdf(host, html);
  }

  // The order of these members matters: folders is built from root.
  fs::path root;
  SimKnownFolders folders;
  SimProcesses processes;
};

TEST(ArtifactRealPrint, ChromiumPrintsTheArtifactWithoutRunningItsScripts) {
  const auto chromium = chromium_path();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  // The temporary folder's path holds characters a URL would misread.
  RealPrinter printer(*chromium, "voxella-print #%1 x-");

  test_support::FakeBackend backend;
  // Each asks the fake backend for a path naming where it ran.
  auto beacon = [&](std::string_view where) {
    // The request is synchronous, so a script that ran would have reached the backend before the
    // page finished loading. The code uses only single quotes, because it also goes into the
    // double-quoted onerror attribute.
    return "var r=new XMLHttpRequest();r.open('GET','" + backend.base_url() + "/" + std::string(where) +
           "',false);try{r.send()}catch(e){}";
  };
  // Two ways to run a script: a script element, and an error handler that fires because the image
  // cannot be loaded.
  const std::string html = "<!DOCTYPE html><html><head><title>Quarterly</title><script>" + beacon("script") +
                           "</script></head><body><h1>Report</h1><img src=\"missing.png\" onerror=\"" +
                           beacon("onerror") + "\"></body></html>";

  auto pdf = printer.print(html);
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_TRUE(pdf->starts_with("%PDF-"));
  // The page itself was printed, not an error page in its place.
  EXPECT_NE(pdf->find("/Title (Quarterly)"), std::string::npos);
  // The message is built only when the check fails. There is at least one request then, so front()
  // has something to return.
  EXPECT_TRUE(backend.requests().empty()) << backend.requests().front().path;
  EXPECT_TRUE(fs::is_empty(*printer.folders.get_temp_path()));
}

TEST(ArtifactRealPrint, APrintReachesNeitherTheNetworkNorLocalFiles) {
  const auto chromium = chromium_path();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  RealPrinter printer(*chromium, "voxella-print-isolated-");

  // Every request the page or a local file it reaches could make lands here.
  test_support::FakeBackend beacon;
  const std::string b = beacon.base_url();
  // Lies under the printer's root, so its destructor removes it with the rest. The local page
  // carries beacons of its own and reports if it is opened and may run scripts or load images.
  const fs::path local = printer.root / "local" / "local.html";
  write_file(local, "<html><head><title>LOCALSECRET</title></head><body>LOCALSECRET<script>var r=new XMLHttpRequest();r.open('GET','" + b +
                        "/local-script',false);try{r.send()}catch(e){}</script><img src=\"" + b +
                        "/local-img\"></body></html>");
  const std::string local_url = file_url(local);
  // Tries one route after another: a refresh that would replace the page by the local file, a
  // stylesheet, an image and a frame from the network, and frames for the local file and for its
  // folder.
  const std::string html = "<!DOCTYPE html><html><head><meta http-equiv=refresh content=\"0;url=" + local_url +
                           "\"><title>Quarterly</title><link rel=stylesheet href=\"" + b + "/css\"></head><body><h1>Report</h1><img src=\"" +
                           b + "/img\"><iframe src=\"" + b + "/frame\"></iframe><iframe src=\"" + local_url +
                           "\"></iframe><iframe src=\"" + file_url(local.parent_path()) +
                           "/\"></iframe></body></html>";

  auto pdf = printer.print(html);
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_TRUE(pdf->starts_with("%PDF-"));
  // Printed as the page, not navigated to the local file.
  EXPECT_NE(pdf->find("/Title (Quarterly)"), std::string::npos);
  // LOCALSECRET is also the local page's title, so after a successful refresh it would stand in
  // the PDF where Quarterly is expected.
  EXPECT_EQ(pdf->find("LOCALSECRET"), std::string::npos);
  // Each request is a failure of its own, and its path names the route that got through.
  for (const auto& r : beacon.requests()) ADD_FAILURE() << "the print reached " << r.path;
}

// The second wall on its own: a page whose scripts run and whose network is open, but that is
// served from the printing origin, frames and reads no local file, where the same page opened
// from a file frames one.
TEST(ArtifactRealPrint, ThePrintingOriginReachesNoLocalFileEvenWithoutThePolicy) {
  const auto chromium = chromium_path();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  const fs::path root = unique_root("voxella-print-origin-");
  test_support::FakeBackend beacon;
  const std::string b = beacon.base_url();
  // The argument is a JavaScript expression and not plain text: "'local-script'" with its quotes
  // is a fixed path, while "seen" is a variable whose value is read when the script runs.
  auto beacon_call = [&](const std::string& path) {
    return "var r=new XMLHttpRequest();r.open('GET','" + b + "/'+" + path + ",false);try{r.send()}catch(e){}";
  };
  const fs::path local = root / "local" / "local.html";
  write_file(local, "<html><body>LOCALSECRET<script>" + beacon_call("'local-script'") + "</script></body></html>");
  // The variable seen starts as read-refused and keeps that value when reading the file throws.
  // Otherwise it becomes read-ok or read-empty, depending on whether the secret was in the answer.
  // The beacon then asks for a path of that name.
  const std::string page = "<!DOCTYPE html><html><head><title>Quarterly</title></head><body><h1>Report</h1><iframe src=\"" + file_url(local) +
                           "\"></iframe><script>var seen='read-refused';try{var x=new XMLHttpRequest();x.open('GET','" +
                           file_url(local) + "',false);x.send();seen=x.responseText.indexOf('LOCALSECRET')>=0?'read-ok':"
                           "'read-empty'}catch(e){}" + beacon_call("seen") + "</script></body></html>";

  auto print = [&](const std::string& url) {
    // The number of requests so far marks where this print's own requests begin, and it also names
    // the PDF and the profile folder.
    const std::size_t before = beacon.requests().size();
    const std::string run = std::to_string(before);
    // Built by hand instead of going through render_artifact_pdf, so no proxy is set and the
    // network stays open.
    const std::vector<std::u16string> args = {u"--headless=new",
                                              u"--disable-gpu",
                                              base::utf8::to_utf16("--print-to-pdf=" + (root / (run + ".pdf")).string()),
                                              base::utf8::to_utf16("--user-data-dir=" + (root / run).string()),
                                              u"--no-first-run",
                                              base::utf8::to_utf16(url)};
    run_chromium(*chromium, args);
    std::vector<std::string> paths;
    const auto requests = beacon.requests();
    for (std::size_t i = before; i < requests.size(); ++i) paths.push_back(requests[i].path);
    // If no PDF was written, the stream yields nothing and the text is empty, which makes the
    // title check below fail.
    std::ifstream in(root / (run + ".pdf"), std::ios::binary);
    return std::make_pair(paths, std::string(std::istreambuf_iterator<char>(in), {}));
  };

  // Opened from a file, the page frames the local file and its script runs.
  write_file(root / "page.html", page);
  // The control half: it proves that the page can frame the local file and that the beacon gets
  // through. Without it, the refusal below might only mean that nothing worked at all.
  const auto [from_file, file_pdf] = print(file_url(root / "page.html"));
  EXPECT_NE(std::find(from_file.begin(), from_file.end(), "/local-script"), from_file.end())
      << "the control print did not frame the local file";

  // The page is handed over unprepared and with an empty policy, so where it is served from is the
  // only thing left to keep the local file out.
  auto server = PrintPageServer::start(page, "");
  ASSERT_TRUE(server);
  const auto [from_loopback, pdf] = print(server->url());
  EXPECT_TRUE(server->served());
  EXPECT_NE(pdf.find("/Title (Quarterly)"), std::string::npos);
  // The page's script ran and reported, and nothing of the local file was reached.
  EXPECT_EQ(from_loopback, std::vector<std::string>{"/read-refused"});

  std::error_code ignored;
  fs::remove_all(root, ignored);
}
#endif

}  // namespace
}  // namespace voxella::core
