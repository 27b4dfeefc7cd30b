/*
 * Lets the user choose or drop files and later hands their contents to a page as base64, using a
 * shared set of approved canonical paths as the gate. Picking and dropping both add to that set
 * under its mutex, and reading accepts a path only when its canonical form is in it, so approval
 * has to come first. The dialog and the file reads run as blocking jobs that the coroutines await.
 * Reading works on a copy of the set taken before its job starts.
 */
#include "app/commands/context_file_commands.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <variant>

#include "base/base64.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/utf8.h"
#include "framework/dialogs.h"
#include "model/command_answers.h"
#include "model/help_me_do_records.h"

namespace voxella::app::commands {
namespace {

constexpr std::size_t kMaxFiles = 5;
// 10 MiB per file and 25 MiB together, so the total can bind before the count does: after two full
// files (20 MiB) a third may add at most 5 MiB.
constexpr std::uint64_t kMaxFileBytes = 10'485'760;
constexpr std::uint64_t kMaxTotalBytes = 26'214'400;
constexpr std::string_view kFilterName = "VOXELLA 支持的文件";
constexpr std::string_view kTruncatedLine = "pick_files: user selected {} files; truncating to cap {} (GOALS §8 Q4-1)";

// These texts go back to the caller as they are, and none says which file failed.
constexpr std::string_view kNotAvailable = "read_context_files: an attached file is not available";
constexpr std::string_view kNotApproved = "read_context_files: an attached file was not approved by the user";
constexpr std::string_view kStatFailed = "read_context_files: failed to stat an attached file";
constexpr std::string_view kFileTooLarge = "read_context_files: an attached file exceeds the per-file size cap";
constexpr std::string_view kTotalTooLarge = "read_context_files: attached files exceed the total size cap";
constexpr std::string_view kReadFailed = "read_context_files: failed to read an attached file";

using PathSet = std::set<std::filesystem::path>;

// The set answers lookups and the deque remembers insertion order, so both must change together
// under the lock. A path that cannot be resolved is skipped silently, and one already present
// keeps its old place in the queue.
void approve(ApprovedAttachments& approved, const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(approved.mutex);
  for (const auto& path : paths) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error || approved.paths.contains(canonical)) continue;
    approved.paths.insert(canonical);
    approved.order.push_back(std::move(canonical));
    // Past capacity the oldest approval is dropped from both containers, and reading that file
    // then fails as not approved.
    while (approved.order.size() > ApprovedAttachments::kCapacity) {
      approved.paths.erase(approved.order.front());
      approved.order.pop_front();
    }
  }
}

// A page's path text (UTF-8) as a path on every platform.
std::filesystem::path path_of(const std::string& text) { return std::filesystem::path(base::utf8::to_utf16(text)); }

base::Error fail(std::string_view text) { return base::Err(std::string(text)); }

// The last component as text, or nothing when it is none or not valid Unicode.
std::optional<std::string> file_name_text(const std::filesystem::path& canonical) {
  const std::filesystem::path name = canonical.filename();
  if (name.empty()) return std::nullopt;
#ifdef _WIN32
  const std::u16string wide = name.u16string();
  std::string text = base::utf8::from_utf16(wide);
  // The round trip detects what the conversion to UTF-8 could not carry over.
  if (base::utf8::to_utf16(text) != wide) return std::nullopt;  // an unpaired surrogate
  return text;
#else
  std::string text = name.string();
  if (!base::utf8::is_valid(text)) return std::nullopt;
  return text;
#endif
}

Answer texts_answer(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ",";
    base::json::write_string(out, texts[i]);
  }
  return out + "]";
}

}  // namespace

// All or nothing: the first failure discards the files already read. A file without a usable name
// is left out instead, though it still uses one of the five places. A path listed twice is read
// and counted twice.
base::Result<std::vector<model::ContextFileContent>> read_approved_files(
    const std::vector<std::string>& paths, const PathSet& approved,
    const std::function<void(const std::filesystem::path&)>& after_open) {
  std::vector<model::ContextFileContent> out;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < paths.size() && i < kMaxFiles; ++i) {
    std::error_code error;
    // Links and ".." are resolved here just as at approval, so different spellings of one file
    // match the same entry.
    const std::filesystem::path canonical = std::filesystem::canonical(path_of(paths[i]), error);
    if (error) return fail(kNotAvailable);
    if (!approved.contains(canonical)) return fail(kNotApproved);
    std::optional<std::string> name = file_name_text(canonical);
    if (!name) continue;
    auto opened = base::RegularFile::open(canonical);
    if (auto* failure = std::get_if<base::RegularFile::Failure>(&opened)) {
      switch (*failure) {
        case base::RegularFile::Failure::Open:
          return fail(kStatFailed);
        case base::RegularFile::Failure::NotRegular:
          return fail(kReadFailed);
        case base::RegularFile::Failure::Elsewhere:
          return fail(kNotApproved);  // the handle reached a file nobody approved
      }
    }
    auto& file = std::get<base::RegularFile>(opened);
    if (file.size() > kMaxFileBytes) return fail(kFileTooLarge);
    // The sum saturates instead of wrapping, so a huge size cannot come out small and pass the
    // cap. With 20,971,520 counted, a file of 6,000,000 gives 26,971,520 and is refused before it
    // is read.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
    const std::uint64_t sum = file.size() > room ? std::numeric_limits<std::uint64_t>::max() : total + file.size();
    if (sum > kMaxTotalBytes) return fail(kTotalTooLarge);
    if (after_open) after_open(canonical);
    std::optional<std::string> bytes = file.read_at_most(kMaxFileBytes);
    if (!bytes) return fail(kReadFailed);
    // Grown since it was measured: the caps hold for what was read.
    if (bytes->size() > kMaxFileBytes) return fail(kFileTooLarge);
    // Counts the larger of measured and read size: a file measured at 100 bytes adds 150 if 150
    // were read, and still 100 if only 60 were.
    total = std::max<std::uint64_t>(sum, total + bytes->size());
    if (total > kMaxTotalBytes) return fail(kTotalTooLarge);
    out.push_back(model::ContextFileContent{std::move(*name), base::base64_encode(*bytes)});
  }
  return out;
}

void approve_picked_files(ApprovedAttachments& approved, const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> as_paths;
  as_paths.reserve(paths.size());
  for (const auto& path : paths) as_paths.push_back(path_of(path));
  approve(approved, as_paths);
}

void approve_dropped_files(ApprovedAttachments& approved, const std::vector<std::filesystem::path>& paths) {
  approve(approved, paths);
}

// Without a dialog service the job reports a cancel, and a cancel is answered with an empty list,
// not an error.
boost::asio::awaitable<Answer> pick_files(Call& call) {
  const auto services = call.app.try_state<AppServices>();
  const auto dialogs = services ? services->dialogs : nullptr;
  auto job = call.runtime.spawn_blocking([dialogs]() -> framework::DialogAnswer {
    if (!dialogs) return framework::DialogAnswer::cancel();
    return dialogs->pick_files(
        true, {framework::DialogFilter{std::string(kFilterName), {"md", "txt", "pdf", "xlsx", "pptx", "docx"}}});
  });
  auto picked = co_await job.wait();
  if (!picked) co_return base::Err(join_failure_text(call.row, picked.error()));
  std::vector<std::string> kept;
  if (!picked->cancelled) {
    for (const auto& entry : picked->entries) {
      if (entry.local_path && base::utf8::is_valid(entry.text)) kept.push_back(entry.text);
    }
  }
  // The cut comes after unusable entries are dropped and before approval, so of seven usable picks
  // the first five are approved and returned, and the other two are neither.
  if (kept.size() > kMaxFiles) {
    base::log_linef(kTruncatedLine, kept.size(), kMaxFiles);
    kept.resize(kMaxFiles);
  }
  // Approval precedes the answer, so a page can ask for these paths as soon as it has them.
  approve_picked_files(*call.approved, kept);
  co_return texts_answer(kept);
}

boost::asio::awaitable<Answer> read_context_files(Call& call) {
  PathSet approved;
  {
    // The lock ends with this block, so it is not held across the co_await or during file reads.
    // Approvals added later do not affect this call.
    std::lock_guard lock(call.approved->mutex);
    approved = call.approved->paths;
  }
  auto job = call.runtime.spawn_blocking(
      [paths = call.texts("paths"), approved = std::move(approved)] { return read_approved_files(paths, approved); });
  auto read = co_await job.wait();
  // Two layers can fail: the outer result says whether the job could be joined, the inner one
  // carries the read's own error text.
  if (!read) co_return base::Err(join_failure_text(call.row, read.error()));
  if (!*read) co_return std::move(*read).take_error();
  co_return model::context_files_to_json(**read);
}

}  // namespace voxella::app::commands
