#include "core/assistant/agent_artifacts.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/c_file.h"
#include "base/runtime/clock.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/assistant/print_page_server.h"
#include "model/backend_answers.h"

namespace voxella::core {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;

// Locations.
constexpr std::string_view kDocumentsFolder = "Documents";
constexpr std::string_view kArtifactsFolder = "Tarn";
constexpr std::string_view kIndexFile = ".agent-artifacts.jsonl";

// The index.
constexpr std::uint32_t kIndexVersion = 1;
constexpr std::size_t kMaxArtifactIdBytes = 200;

// Temporary files of a rendering: "{base}.pdf" and the browser's "{base}-profile". The page itself
// is served from memory.
constexpr std::string_view kTempBase = "voxella-artifact-{}-{}-{}";
constexpr std::string_view kPdfSuffix = ".pdf";
constexpr std::string_view kProfileSuffix = "-profile";

// A downloaded page is laid out from itself alone: none of its code runs and it loads nothing,
// neither from the network nor from local files; only its inline styles and data: images and
// fonts are used. Sent both as the page's header and as its first meta tag.
constexpr std::string_view kPrintPolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:";
constexpr std::string_view kPolicyMeta = "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">";
// The one http-equiv a page keeps: its character set. Any other (a refresh that would navigate
// the print to a local file, a policy of its own) goes.
constexpr std::string_view kMetaTag = "<meta";
constexpr std::string_view kHttpEquiv = "http-equiv";
constexpr std::string_view kKeptHttpEquiv = "content-type";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kDoctypeOpen = "<!doctype";

// Browser candidates: the folders in this order, Edge before Chrome within each.
constexpr std::array<std::string_view, 3> kBrowserFolderVars = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
constexpr std::array<std::array<std::string_view, 4>, 2> kBrowserPaths = {{
    {"Microsoft", "Edge", "Application", "msedge.exe"},
    {"Google", "Chrome", "Application", "chrome.exe"},
}};

// The print: the browser's own arguments first, then the ones that keep the page away from the
// user's browser (a fresh profile of its own, which also keeps the job from being handed to a
// browser the user has open), then the page.
constexpr std::array<std::string_view, 3> kPrintArgs = {"--headless=new", "--disable-gpu", "--no-pdf-header-footer"};
constexpr std::string_view kPrintToPdfArg = "--print-to-pdf=";
constexpr std::string_view kUserDataDirArg = "--user-data-dir=";
constexpr std::array<std::string_view, 3> kIsolationArgs = {"--no-first-run", "--disable-extensions",
                                                            "--disable-background-networking"};
// No network either: every request goes to a loopback port that refuses connections, and
// loopback addresses are not exempt from the proxy, but for the one port that serves the page.
constexpr std::string_view kProxyServerArg = "--proxy-server=http://127.0.0.1:{}";
constexpr std::string_view kProxyBypassArg = "--proxy-bypass-list=<-loopback>;127.0.0.1:{}";

constexpr auto kPollInterval = std::chrono::milliseconds{50};
constexpr auto kRenderLimit = std::chrono::seconds{30};
constexpr std::uint32_t kKilledExitCode = 1;

// Two renderings within one clock tick still get their own files.
std::atomic<std::uint64_t> g_render_counter{0};

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

base::Error error_of(std::string_view code) { return base::Err(std::string(code)); }

// --- the index --------------------------------------------------------------------------------

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) {
  for (char32_t c : base::utf8::decode(text)) {
    if (is_control(c)) return true;
  }
  return false;
}

bool valid_artifact_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxArtifactIdBytes && !has_control_character(id);
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(base::open_c_file(path, "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    text.append(buffer.data(), n);
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

// The file path of the last usable-version entry of `id`, in file order.
std::optional<std::string> last_entry_path(std::string_view index, std::string_view id) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= index.size()) {
    std::size_t end = index.find('\n', start);
    if (end == std::string_view::npos) end = index.size();
    std::string_view line = index.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::utf8::trim(line);
    if (line.empty()) continue;
    auto entry = model::deserialize_artifact_entry(line);
    if (!entry || entry->v != kIndexVersion || entry->artifact_id != id) continue;
    found = std::move(entry->file_path);
  }
  return found;
}

bool has_dot_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

// True when `path` lies below `folder`, compared component by component with letter case
// significant; empty components (a trailing separator) do not count.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path::string_type> out;
    for (const fs::path& part : p) {
      if (!part.empty()) out.push_back(part.native());
    }
    return out;
  };
  const auto inner = parts(path);
  const auto outer = parts(folder);
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

// Both as written and with links and junctions resolved: a link inside the folder must not lead
// out of it.
bool contained(const fs::path& path, const fs::path& folder) {
  if (!lies_inside(path, folder)) return false;
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path real_path = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return lies_inside(real_path, real_folder);
}

// --- the rendering ----------------------------------------------------------------------------

struct RenderFiles {
  fs::path pdf;
  fs::path profile;
};

RenderFiles render_files(const fs::path& temp, os::ProcessId pid) {
  const auto since_epoch = base::wall_now().time_since_epoch();
  const std::int64_t ns = since_epoch.count() < 0 ? 0 : since_epoch.count();
  const std::string base = fmt::format(fmt::runtime(kTempBase), pid, ns, g_render_counter.fetch_add(1));
  return RenderFiles{temp / (base + std::string(kPdfSuffix)), temp / (base + std::string(kProfileSuffix))};
}

// Removes the rendering's files on every way out, errors ignored.
class RenderCleanup {
 public:
  explicit RenderCleanup(const RenderFiles& files) : files_(files) {}
  ~RenderCleanup() {
    std::error_code ignored;
    fs::remove(files_.pdf, ignored);
    fs::remove_all(files_.profile, ignored);
  }
  RenderCleanup(const RenderCleanup&) = delete;
  RenderCleanup& operator=(const RenderCleanup&) = delete;

 private:
  const RenderFiles& files_;
};

std::optional<fs::path> find_browser(const EnvLookup& env) {
  for (std::string_view var : kBrowserFolderVars) {
    const std::optional<std::string> folder = read_switch(env, var);
    // A blank or relative folder would name a program in whatever the current directory is.
    if (!folder) continue;
    const fs::path root = path_from_utf8(*folder);
    if (!root.is_absolute()) continue;
    for (const auto& parts : kBrowserPaths) {
      fs::path candidate = root;
      for (std::string_view part : parts) candidate /= path_from_utf8(part);
      std::error_code ec;
      const fs::file_status status = fs::status(candidate, ec);
      if (!ec && fs::exists(status)) return candidate;
    }
  }
  return std::nullopt;
}

std::vector<std::u16string> print_arguments(const RenderFiles& files, std::uint16_t closed_port,
                                            const PrintPageServer& page) {
  std::vector<std::u16string> args;
  auto add = [&args](std::string_view text) { args.push_back(base::utf8::to_utf16(text)); };
  for (std::string_view arg : kPrintArgs) add(arg);
  add(std::string(kPrintToPdfArg) + utf8_of(files.pdf));
  add(std::string(kUserDataDirArg) + utf8_of(files.profile));
  for (std::string_view arg : kIsolationArgs) add(arg);
  add(fmt::format(fmt::runtime(kProxyServerArg), closed_port));
  add(fmt::format(fmt::runtime(kProxyBypassArg), page.port()));
  add(page.url());
  return args;
}

// A loopback port held bound but never listening while the browser runs: a connection to it is
// refused at once, and no other program can take the port meanwhile.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort() : socket_(io_) {
    boost::system::error_code ec;
    socket_.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) socket_.bind({boost::asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) {
      const auto endpoint = socket_.local_endpoint(ec);
      if (!ec) port_ = endpoint.port();
    }
  }
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  // None when no port could be held.
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::optional<std::uint16_t> port_;
};

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The end (one past the ">") of the tag opened at `at`, and whether it carries an http-equiv
// other than the kept one, read as a browser tokenises attributes.
struct MetaTag {
  std::size_t end = std::string_view::npos;
  bool refused = false;
};

MetaTag read_meta_tag(std::string_view html, std::size_t at) {
  MetaTag tag;
  std::size_t i = at + kMetaTag.size();
  for (;;) {
    while (i < html.size() && (is_html_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) return tag;  // an unclosed tag: the rest is dropped with it
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    const std::size_t name_start = i;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' &&
           (html[i] != '=' || i == name_start)) {
      ++i;
    }
    const std::string_view name = html.substr(name_start, i - name_start);
    while (i < html.size() && is_html_space(html[i])) ++i;
    std::string_view value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        const std::size_t close = html.find(quote, i);
        if (close == std::string_view::npos) return tag;
        value = html.substr(i, close - i);
        i = close + 1;
      } else {
        const std::size_t value_start = i;
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
        value = html.substr(value_start, i - value_start);
      }
    }
    // A value spelled with character references is not the plain kept one, so it goes too.
    if (base::ascii_iequals(name, kHttpEquiv) && !base::ascii_iequals(base::utf8::trim(value), kKeptHttpEquiv)) {
      tag.refused = true;
    }
  }
}

bool meta_tag_starts(std::string_view html, std::size_t at) {
  if (!base::ascii_iequals(html.substr(at, kMetaTag.size()), kMetaTag)) return false;
  const std::size_t after = at + kMetaTag.size();
  return after >= html.size() || is_html_space(html[after]) || html[after] == '/' || html[after] == '>';
}

// One pass: every refused meta tag cut out. Cutting can join the text around it into a new tag,
// so the caller repeats until nothing changes.
bool cut_refused_meta_tags(std::string& html) {
  std::string out;
  out.reserve(html.size());
  bool cut = false;
  std::size_t copied = 0;
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    if (!meta_tag_starts(html, at)) continue;
    const MetaTag tag = read_meta_tag(html, at);
    if (!tag.refused) continue;
    out.append(html, copied, at - copied);
    cut = true;
    if (tag.end == std::string::npos) {  // unclosed: it ran to the end of the page
      copied = html.size();
      break;
    }
    copied = tag.end;
    at = tag.end - 1;
  }
  if (!cut) return false;
  out.append(html, copied, std::string::npos);
  html = std::move(out);
  return true;
}

// Polls the browser until it ends, killing it once 30 whole seconds have passed.
base::Result<void> await_exit(os::ChildProcess& child) {
  const base::Clock::time_point start = base::Clock::now();
  for (;;) {
    auto status = child.try_wait();
    if (!status) return error_of(kRenderFailed);
    if (status->has_value()) return base::Ok();
    if (std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - start) >= kRenderLimit) {
      (void)child.kill(kKilledExitCode);  // the port waits for the end
      return error_of(kRenderTimeout);
    }
    base::block_for(kPollInterval);
  }
}

}  // namespace

std::optional<fs::path> agent_artifacts_dir(os::KnownFolderPort& known_folders) {
  auto profile = known_folders.sh_get_known_folder_path(os::KnownFolder::Profile);
  if (!profile) return std::nullopt;
  return *profile / path_from_utf8(kDocumentsFolder) / path_from_utf8(kArtifactsFolder);
}

std::optional<fs::path> agent_artifacts_index_path(os::KnownFolderPort& known_folders) {
  auto dir = agent_artifacts_dir(known_folders);
  if (!dir) return std::nullopt;
  return *dir / path_from_utf8(kIndexFile);
}

base::Result<fs::path> resolve_artifact_file(const fs::path& index_path, const fs::path& artifact_dir,
                                             std::string_view artifact_id) {
  if (!valid_artifact_id(artifact_id)) return error_of(kArtifactInvalidId);
  const std::optional<std::string> index = read_whole_file(index_path);
  if (!index || !base::utf8::is_valid(*index)) return error_of(kArtifactNotFound);
  const std::optional<std::string> file_path = last_entry_path(*index, artifact_id);
  if (!file_path) return error_of(kArtifactNotFound);

  // A NUL would cut the path short at the OS ("ok.pdf\0.exe" opens ok.pdf, shown as an .exe),
  // and no saved file's name holds a control character.
  if (has_control_character(*file_path)) return error_of(kArtifactPathEscape);
  const fs::path path = path_from_utf8(*file_path);
  if (!path.is_absolute() || has_dot_component(path) || !contained(path, artifact_dir)) {
    return error_of(kArtifactPathEscape);
  }
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return error_of(kArtifactFileMissing);
  return path;
}

std::string printable_artifact_html(std::string_view html) {
  std::size_t at = html.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  std::size_t lead = at;
  while (lead < html.size() && is_html_space(html[lead])) ++lead;
  if (base::ascii_iequals(html.substr(lead, kDoctypeOpen.size()), kDoctypeOpen)) {
    const std::size_t close = html.find('>', lead);
    if (close != std::string_view::npos) at = close + 1;
  }
  std::string out;
  const std::string policy_meta = fmt::format(fmt::runtime(kPolicyMeta), kPrintPolicy);
  out.reserve(html.size() + policy_meta.size());
  out.append(html.substr(0, at));
  out.append(policy_meta);
  std::string rest(html.substr(at));
  while (cut_refused_meta_tags(rest)) {
  }
  out.append(rest);
  return out;
}

base::Result<std::string> render_artifact_pdf(ArtifactHost& host, std::string_view html) {
  auto temp = host.known_folders.get_temp_path();
  if (!temp) return error_of(kRenderFailed);
  const RenderFiles files = render_files(*temp, host.processes.get_current_process_id());
  RenderCleanup cleanup(files);

  const std::optional<fs::path> browser = find_browser(host.env);
  if (!browser) return error_of(kRenderNoBrowser);
  const ClosedLoopbackPort closed_port;
  if (!closed_port.port()) return error_of(kRenderFailed);
  // Printed from a loopback origin, not from a file: a page from a file may reach other files.
  const std::unique_ptr<PrintPageServer> page = PrintPageServer::start(printable_artifact_html(html), kPrintPolicy);
  if (!page) return error_of(kRenderFailed);
  // Declared after the cleanup and the page: the child's handles close before the files go.
  auto child = host.processes.spawn(base::utf8::to_utf16(utf8_of(*browser)),
                                    print_arguments(files, *closed_port.port(), *page));
  if (!child) return error_of(kRenderFailed);
  if (auto exited = await_exit(**child); !exited) return std::move(exited).take_error();

  // Whatever the exit status: only the PDF on disk counts.
  std::optional<std::string> pdf = read_whole_file(files.pdf);
  if (!pdf) return error_of(kRenderFailed);
  return std::move(*pdf);
}

}  // namespace voxella::core
