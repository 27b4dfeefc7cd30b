/*
 * Hands files and addresses to the shell port and turns its status into a result with a readable
 * error. Paths are converted to UTF-16 first; opening and revealing then refuse control
 * characters, and opening also demands a listed file type. The plugin command lets pages open
 * addresses only: it checks the arguments, then the address, then the scopes of the caller's
 * grant, and calls the shell last.
 */
#include "framework/opener.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "main/open_url.h"
#include "main/url_scope.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kOpenUrlKey = "plugin:opener|open_url";
constexpr std::array<std::string_view, 14> kDocumentTypes{"pdf",  "html", "htm", "txt", "md",  "csv", "docx",
                                                          "xlsx", "pptx", "png", "jpg", "jpeg", "gif", "webp"};
constexpr std::string_view kControlPathText = "refused: a path with a control character";
constexpr std::string_view kNotADocumentText = "refused: only documents and pictures are opened, not {}";
constexpr std::string_view kShellFailedText = "the shell could not {} (error {})";
constexpr std::string_view kBadUrlArgText = "invalid args `url` for command `open_url`: a string is required";
constexpr std::string_view kBadWithArgText = "invalid args `with` for command `open_url`: a string is required";

// The path as the shell takes it; bytes that are not valid UTF-8 become U+FFFD.
std::u16string shell_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return path.u16string();
#else
  return base::utf8::to_utf16(base::utf8::repair(path.string()));
#endif
}

bool has_control_character(std::u16string_view text) {
  // Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F.
  return std::ranges::any_of(text, [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

base::Result<void> shell_result(const platform::os::OsStatus& done, std::string_view what) {
  if (done) return {};
  return base::Err(fmt::format(fmt::runtime(kShellFailedText), what, done.error()));
}

}  // namespace

bool is_openable_document(const std::filesystem::path& path) {
  const std::string dotted = path.extension().string();
  // Refuses a name without an extension and one ending in a bare dot, whose extension is just ".".
  if (dotted.size() < 2) return false;
  // Only the last extension counts, in any letter case: "a.txt.PDF" is looked up as "pdf".
  const std::string ext = base::ascii_lower(std::string_view(dotted).substr(1));
  return std::ranges::find(kDocumentTypes, ext) != kDocumentTypes.end();
}

base::Result<void> Opener::open_path(const std::filesystem::path& path) {
  const std::u16string text = shell_text(path);
  if (has_control_character(text)) return base::Err(std::string(kControlPathText));
  if (!is_openable_document(path)) {
    const std::string ext = path.extension().string();
    return base::Err(fmt::format(fmt::runtime(kNotADocumentText), ext.empty() ? "a file without a type" : ext));
  }
  return shell_result(shell_.open_path(text), "open the file");
}

// Takes any file type, since the file is shown and not opened.
base::Result<void> Opener::reveal_path(const std::filesystem::path& path) {
  const std::u16string text = shell_text(path);
  if (has_control_character(text)) return base::Err(std::string(kControlPathText));
  return shell_result(shell_.reveal_path(text), "show the file");
}

base::Result<void> Opener::open_url(std::string_view url) {
  return shell_result(shell_.open_url(base::utf8::to_utf16(url)), "open the address");
}

base::Result<void> Opener::mark_downloaded(const std::filesystem::path& path) {
  return shell_result(shell_.mark_downloaded(shell_text(path)), "mark the file");
}

void register_opener_plugin(App& app, std::shared_ptr<Opener> opener) {
  // The command holds a share of the opener, but only a reference to the App, which must outlive
  // it.
  app.register_plugin_command(std::string(kOpenUrlKey), [&app, opener](InvokeRequest& r, Responder out) {
    const auto* url = r.payload.find("url");
    if (!url || !url->is_string()) return out.reject(std::string(kBadUrlArgText));
    std::optional<std::string> with;
    // A missing `with` and a null one mean the same; any other type than a string is rejected.
    if (const auto* app_name = r.payload.find("with"); app_name && !app_name->is_null()) {
      if (!app_name->is_string()) return out.reject(std::string(kBadWithArgText));
      with = app_name->as_string();
    }
    auto checked = main::checked_open_url(url->as_string());
    if (!checked) return out.reject(checked.error());
    const auto table = app.capabilities();
    const main::CommandScopes none;
    // Without a capability table the check still runs, against empty scopes. It gets the address
    // as checked_open_url() returned it, the same value that is opened afterwards.
    auto allowed = main::check_open_url(table ? table->command_scopes : none, r.grant.scope_ids, *checked,
                                        with ? std::optional<std::string_view>(*with) : std::nullopt);
    if (!allowed) return out.reject(allowed.error());
    auto opened = opener->open_url(*checked);
    if (!opened) return out.reject(opened.error());
    // Success carries no data, so the page's promise resolves with a default JSON value.
    out.resolve(base::json::Value());
  });
}

}  // namespace voxella::framework
