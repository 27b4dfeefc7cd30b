/*
 * Saves, opens and reveals the agent's artifacts for the page. save_agent_artifact downloads the
 * body, renders it to PDF on request, asks for a target and writes the file, in that order;
 * rendering, dialog and writing run on the blocking pool. A step that fails ends the command with
 * a short error key, except that a failed rendering falls back to HTML. Open and reveal share
 * artifact_action, which finds an already stored file through the local index and downloads
 * nothing.
 */
#include "app/commands/artifact_commands.h"

#include <fmt/format.h>

#include <fstream>
#include <optional>

#include "base/log.h"
#include "base/utf8.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "framework/dialogs.h"
#include "framework/opener.h"
#include "model/command_answers.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kInvalidId = "invalid_artifact_id";
constexpr std::string_view kDownloadFailed = "download_failed";
constexpr std::string_view kRenderFailed = "render_failed";
constexpr std::string_view kSaveFailed = "save_failed";
constexpr std::string_view kNotFound = "not_found";
constexpr std::string_view kOpenFailed = "open_failed";
constexpr std::string_view kDefaultName = "document";
constexpr std::string_view kArtifactsPath = "/agent/artifacts/";
constexpr std::string_view kOpenAfterSave = "open";
constexpr std::string_view kRevealAfterSave = "reveal";
// The characters Windows refuses in a file name; control characters are handled apart by
// is_control.
constexpr std::string_view kNameRefused = "<>:\"/\\|?*";

constexpr auto kDownloadLimit = std::chrono::seconds{30};
// Held in memory whole; a body beyond this is refused rather than exhaust the process.
constexpr std::size_t kMaxArtifactBytes = std::size_t{100} << 20;

constexpr std::string_view kDownloadFailedLine = "[artifact] download of {} failed: {}";
constexpr std::string_view kMarkFailedLine = "[artifact] downloaded-file mark not written for {}: {}";
constexpr std::string_view kAfterSaveFailedLine = "[artifact] {} after saving failed: {}";
constexpr std::string_view kRevealedInsteadLine = "[artifact] {} is not a document; shown in its folder instead";
constexpr std::string_view kActionFailedLine = "[artifact] {} of {} failed: {}";

// The characters a URL may carry unescaped. The ranges are spelled out so that the result does not
// depend on the locale.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Covers the C0 controls, then DEL and the C1 controls, 0x7F to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

Answer save_answer(const std::string& id, bool saved, bool rendered_pdf) {
  return model::artifact_save_result_to_json(model::ArtifactSaveResult{id, saved, rendered_pdf});
}

Answer action_answer(const std::string& id) {
  return model::artifact_action_result_to_json(model::ArtifactActionResult{id, true});
}

// The download, or why it failed (for the log; the command answers download_failed).
boost::asio::awaitable<base::Result<std::string>> download(std::string url) {
  core::HttpRequest request;
  request.url = std::move(url);
  request.timeout = kDownloadLimit;
  request.max_response_bytes = kMaxArtifactBytes;
  // Either token may be missing; the request is then sent without that header and the server's
  // status decides.
  if (const auto agent = core::backend_access().agent_proxy_token()) request.header("X-Agent-Token", std::string(*agent));
  if (const auto user = core::proxy_user_token_store().get()) request.header("Authorization", "Bearer " + *user);
  core::HttpResult result = co_await core::shared_http_client().send(std::move(request));
  if (!result.ok()) co_return base::Err(result.error().message);
  const int status = result.response().status;
  // The body of an error page must not be saved as the document, so a 404 becomes the error
  // "status 404".
  if (status < 200 || status > 299) co_return base::Err(fmt::format("status {}", status));
  co_return std::move(result.response().body);
}

base::Result<void> write_file(const std::filesystem::path& path, const std::string& content) {
  // Binary mode keeps Windows from rewriting line ends, which would damage a PDF; trunc replaces
  // what a chosen existing file held.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Err("cannot create the file");
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffered bytes, so the check below also catches a disk that fills up at
  // the last moment.
  out.close();
  if (!out) return base::Err("cannot write the file");
  return {};
}

// Opening a saved download: documents open; anything else is shown in its folder, since opening
// it could run it. The outcome does not change the answer.
void act_after_save(framework::Opener& opener, const std::filesystem::path& path, std::string_view after) {
  base::Result<void> done;
  if (after == kOpenAfterSave && framework::is_openable_document(path)) {
    done = opener.open_path(path);
  } else if (after == kOpenAfterSave || after == kRevealAfterSave) {
    // Only a refused open is logged here; a plain reveal request takes the same branch in silence.
    if (after == kOpenAfterSave) base::log_linef(kRevealedInsteadLine, base::utf8::repair(path.filename().string()));
    done = opener.reveal_path(path);
  } else {
    // An empty or unknown `after` means that nothing more is to be done with the saved file.
    return;
  }
  if (!done) base::log_linef(kAfterSaveFailedLine, after, done.error());
}

enum class FileAction { Open, Reveal };

// Missing services, artifact host or folder paths all answer not_found, while an error from
// resolve_artifact_file passes to the page unchanged. open_failed covers a missing opener and a
// failed shell call, and only the latter is logged.
Answer artifact_action(Call& call, FileAction action) {
  const std::string& id = call.text("artifactId");
  const auto services = call.app.try_state<AppServices>();
  const auto host = services ? services->artifacts : nullptr;
  if (!host) return base::Err(std::string(kNotFound));
  const auto index = core::agent_artifacts_index_path(host->known_folders);
  const auto folder = core::agent_artifacts_dir(host->known_folders);
  if (!index || !folder) return base::Err(std::string(kNotFound));
  auto file = core::resolve_artifact_file(*index, *folder, id);
  if (!file) return std::move(file).take_error();
  const auto opener = services->opener;
  if (!opener) return base::Err(std::string(kOpenFailed));
  auto done = action == FileAction::Open ? opener->open_path(*file) : opener->reveal_path(*file);
  if (!done) {
    base::log_linef(kActionFailedLine, action == FileAction::Open ? "open" : "reveal",
                    base::utf8::repair(file->filename().string()), done.error());
    return base::Err(std::string(kOpenFailed));
  }
  return action_answer(id);
}

}  // namespace

// Trailing slashes go because the path brings its own. Each byte of the id outside the unreserved
// set is escaped, so an id stays one path segment: base "host//" with id "a b/c" gives
// "host/agent/artifacts/a%20b%2Fc".
std::string artifact_download_url(std::string_view base, std::string_view artifact_id) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += kArtifactsPath;
  for (const char c : artifact_id) {
    // Escaping works on UTF-8 bytes, not characters: "é" becomes %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) url.push_back(c);
    else url += fmt::format("%{:02X}", byte);
  }
  return url;
}

// Reduces a suggested name to a bare file name. From "C:\tmp\a:b?.pdf" the part after the last
// separator is "a:b?.pdf", and dropping the refused characters leaves "ab.pdf". A name such as
// "dir/" leaves nothing and becomes "document".
std::string proposed_artifact_name(std::string_view suggested) {
  const std::size_t cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string kept;
  for (const char32_t c : base::utf8::decode(suggested)) {
    // The ASCII test must come before the cast: U+013C cut down to one byte would be 0x3C, "<",
    // and a valid letter would be lost.
    if (is_control(c) || (c < 0x80 && kNameRefused.find(static_cast<char>(c)) != std::string_view::npos)) continue;
    base::utf8::append(kept, c);
  }
  const std::string_view trimmed = base::utf8::trim(kept);
  return trimmed.empty() ? std::string(kDefaultName) : std::string(trimmed);
}

// Only the last extension is replaced: "report.v2.pdf" gives "report.v2.html", and "report" gives
// "report.html".
std::string html_fallback_filename(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot)) + ".html";
}

boost::asio::awaitable<Answer> save_agent_artifact(Call& call) {
  const std::string id(base::utf8::trim(call.text("artifactId")));
  // Dots are unreserved, so escaping would leave "." and ".." as they are, and URL normalisation
  // would then turn them into a different path.
  if (id.empty() || id == "." || id == "..") co_return base::Err(std::string(kInvalidId));
  const std::string url = artifact_download_url(core::backend_access().agent_api_base_url(), id);
  auto body = co_await download(url);
  if (!body) {
    base::log_linef(kDownloadFailedLine, id, body.error());
    co_return base::Err(std::string(kDownloadFailed));
  }
  const auto services = call.app.try_state<AppServices>();
  std::string content = std::move(*body);
  std::string name = proposed_artifact_name(call.text("suggestedFilename"));
  bool rendered_pdf = false;
  if (call.flag("renderPdf")) {
    auto host = services ? services->artifacts : nullptr;
    // The HTML is copied into the job, not moved, because `content` is still what gets saved when
    // no PDF comes back.
    auto handle = call.runtime.spawn_blocking([host, html = content]() -> base::Result<std::string> {
      if (!host) return base::Err(std::string(core::kRenderNoBrowser));
      return core::render_artifact_pdf(*host, html);
    });
    auto joined = co_await handle.wait();
    // Two levels of failure: a job that did not complete ends the command, while a renderer that
    // returned an error, a missing host included, goes on with the HTML.
    if (!joined) co_return base::Err(std::string(kRenderFailed));
    if (*joined) {
      content = std::move(**joined);
      rendered_pdf = true;
    } else {
      // The content is still HTML, so the proposed extension has to match it; rendered_pdf stays
      // false and tells the page so.
      name = html_fallback_filename(name);
    }
  }
  auto dialogs = services ? services->dialogs : nullptr;
  if (!dialogs) co_return base::Err(std::string(kSaveFailed));
  auto dialog_job = call.runtime.spawn_blocking([dialogs, name] { return dialogs->save_file(name); });
  auto chosen = co_await dialog_job.wait();
  if (!chosen) co_return base::Err(std::string(kSaveFailed));
  // Cancelling is a normal answer with saved false, not an error, and nothing has been written.
  if (chosen->cancelled) co_return save_answer(id, false, rendered_pdf);
  const std::vector<framework::DialogEntry>& entries = chosen->entries;
  if (entries.empty() || !entries.front().local_path) co_return base::Err(std::string(kSaveFailed));
  const std::filesystem::path path = std::filesystem::path(entries.front().text);
  // `services` cannot be null here, since a non-null `dialogs` came from it.
  auto opener = services->opener;
  auto write_job = call.runtime.spawn_blocking([path, opener, content = std::move(content)]() -> base::Result<void> {
    auto done = write_file(path, content);
    if (!done) return done;
    if (opener) {
      // A mark that cannot be written is only logged; the file is already complete and the save
      // still counts.
      if (auto marked = opener->mark_downloaded(path); !marked) {
        base::log_linef(kMarkFailedLine, base::utf8::repair(path.filename().string()), marked.error());
      }
    }
    return {};
  });
  auto written = co_await write_job.wait();
  // The first test catches a job that did not complete, the second a write that reported an error.
  if (!written || !*written) co_return base::Err(std::string(kSaveFailed));
  // Follows the write job, so the downloaded-file mark has been attempted before the shell is
  // asked to open the file.
  if (opener) act_after_save(*opener, path, call.text("afterSave"));
  co_return save_answer(id, true, rendered_pdf);
}

Answer open_agent_artifact(Call& call) { return artifact_action(call, FileAction::Open); }

Answer reveal_agent_artifact(Call& call) { return artifact_action(call, FileAction::Reveal); }

}  // namespace voxella::app::commands
