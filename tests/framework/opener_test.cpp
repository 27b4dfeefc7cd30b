/*
 * Exercises opening links and files through a simulated shell that records its calls. Links go the
 * whole way a page's request takes: through the App's capability check for the calling window, the
 * strict reading of the address and the window's scopes, and only then to the shell. Paths are
 * tested on the Opener directly, where the file type and control characters decide. Counting the
 * recorded calls at the end of each path shows that refused input never got as far as the shell.
 */
#include "framework/opener.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "framework/app.h"
#include "main/capability_table.h"
#include "platform/sim/sim_shell.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

using base::json::Object;
using base::json::Value;
using platform::sim::ShellOp;

// One open_url call through the App's capability check, from `window`'s local page.
std::string open_url(App& app, std::string_view window, Value args) {
  InvokeRequest r;
  r.command = "plugin:opener|open_url";
  r.window_label = r.webview_label = std::string(window);
  r.origin = main::PageOrigin::local();
  r.payload = std::move(args);
  // Stays empty until the responder is called, which may happen only once run_pending() has run
  // the queued work.
  std::optional<InvokeAnswer> out;
  app.invoke(std::move(r), Responder([&](InvokeAnswer a) { out = std::move(a); }));
  app.run_pending();
  // A throw rather than a gtest assertion, because ASSERT macros can only be used in functions
  // returning void.
  if (!out) throw std::logic_error("no answer");
  return out->ok ? "ok" : out->error;
}

TEST(Opener, LinksAreReadStrictlyCheckedAgainstTheWindowsScopesAndOpenedAsOneArgument) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  platform::sim::SimShell shell;
  register_opener_plugin(app, std::make_shared<Opener>(shell));
  auto url = [](std::string_view text) { return Value(Object{{"url", Value(text)}}); };

  struct Case {
    std::string_view window;
    std::string_view url;
    std::string expected;  // "ok" or the refusal
  };
  // The address is read before the scopes are consulted, so the file: link fails for its empty
  // host, while mailto: and javascript: read well and are refused by scope. The last row shows
  // that scopes belong to a window: an https link that "result-card" may open is refused for
  // "main". Only the first row reaches the shell.
  const std::vector<Case> cases{
      {"result-card", "HTTPS://Example.COM/Path?q=1#f", "ok"},
      {"result-card", "mailto:someone@example.com", "Not allowed to open url mailto:someone@example.com"},
      {"result-card", "https://example.com/a b", "invalid url: control characters and white space are not allowed"},
      {"result-card", "https://example.com/\x01", "invalid url: control characters and white space are not allowed"},
      {"result-card", "https://example.com/\xE3\x80\x80", "invalid url: control characters and white space are not allowed"},
      {"result-card", "https://example.com\\@evil.test/", "invalid url: backslashes are not allowed"},
      {"result-card", "https://user:pw@example.com/", "invalid url: user information is not allowed"},
      {"result-card", "https://ex%61mple.com/", "invalid url: percent-encoded host"},
      {"result-card", "https://例子.com/", "invalid url: host must be plain ASCII"},
      {"result-card", "file:///C:/Windows/notepad.exe", "invalid url: empty host"},
      {"result-card", "javascript:alert(1)", "Not allowed to open url javascript:alert(1)"},
      {"main", "https://example.com/", "Not allowed to open url https://example.com/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_url(app, c.window, url(c.url)), c.expected) << c.window << " " << c.url;
  }
  EXPECT_EQ(open_url(app, "result-card", Value(Object{})),
            "invalid args `url` for command `open_url`: a string is required");
  // Opened as it was re-serialised: scheme and host in lower case, the rest as given.
  ASSERT_EQ(shell.calls().size(), 1u);
  EXPECT_EQ(shell.calls()[0].op, ShellOp::OpenUrl);
  EXPECT_EQ(base::utf8::from_utf16(shell.calls()[0].target), "https://example.com/Path?q=1#f");

  // When the shell itself fails, its error number has to show up in the answer to the page.
  shell.set_fault(ShellOp::OpenUrl, 1155);
  EXPECT_EQ(open_url(app, "result-card", url("https://example.com/")), "the shell could not open the address (error 1155)");
}

TEST(Opener, OnlyDocumentsAndPicturesOpenAndNoPathCarriesAControlCharacter) {
  platform::sim::SimShell shell;
  Opener opener(shell);
  // Extensions are compared without regard to case, as a.HTML and a.JPEG show.
  for (const char* doc : {"a.pdf", "a.HTML", "a.htm", "a.txt", "a.md", "a.csv", "a.docx", "a.xlsx", "a.pptx", "a.png",
                          "a.jpg", "a.JPEG", "a.gif", "a.webp"}) {
    EXPECT_TRUE(is_openable_document(doc)) << doc;
    EXPECT_TRUE(opener.open_path(std::string("/d/") + doc).ok()) << doc;
  }
  // Only the part after the last dot counts, so a.pdf.exe is an exe. A name without a dot, even
  // "pdf", or with nothing after it is refused too.
  for (const char* other : {"a.exe", "a.com", "a.bat", "a.cmd", "a.ps1", "a.vbs", "a.js", "a.hta", "a.msi", "a.scr",
                            "a.lnk", "a.reg", "a.pdf.exe", "pdf", "a.", "a"}) {
    EXPECT_FALSE(is_openable_document(other)) << other;
    EXPECT_FALSE(opener.open_path(std::string("/d/") + other).ok()) << other;
  }
  EXPECT_EQ(opener.open_path("/d/a.exe").error(), "refused: only documents and pictures are opened, not .exe");
  // Revealing has no file type check, so the path just refused for opening is accepted here.
  EXPECT_TRUE(opener.reveal_path("/d/a.exe").ok());
  EXPECT_EQ(opener.open_path("/d/a\nb.pdf").error(), "refused: a path with a control character");
  // 0x7f (DEL) counts as a control character too, and revealing applies this rule just as opening
  // does.
  EXPECT_EQ(opener.reveal_path("/d/a\x7f.pdf").error(), "refused: a path with a control character");
  EXPECT_EQ(shell.calls().size(), 15u);  // 14 documents and one reveal
}

}  // namespace
}  // namespace voxella::framework
