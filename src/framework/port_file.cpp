/*
 * Keeps a port and an install label in a small text file, and writes private files so that another
 * process never sees one half written under its final name. Reading is forgiving: a missing,
 * unreadable or malformed file yields an empty or partial result instead of an error. Writing is
 * strict: on POSIX it first checks who owns the folder, then fills a fresh temporary file beside
 * the target, and only a complete one is renamed over it. Both directions share one format, the
 * port on the first line and the label on the second.
 */
#include "framework/port_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "framework/page_access.h"

namespace voxella::framework {
namespace {

constexpr std::uint16_t kNoPort = 0;
// Upper bound on what is read back; anything past it is ignored, so an oversized file cannot make
// the read grow.
constexpr std::size_t kMaxFileBytes = 256;
#ifndef _WIN32
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
#endif

#ifndef _WIN32
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file, read without following a link at its name.
std::optional<std::string> read_no_follow(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kMaxFileBytes, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The folder exists (created private when missing), is not a link and belongs to this user.
base::Result<void> own_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link counts as existing and is left for
  // the lstat check below to refuse.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST is no failure here: another process may have made the folder since the check, and the
    // tests below judge whatever is there now.
    if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return base::Err(fmt::format("cannot create {}: {}", folder.string(), errno_text(errno)));
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return base::Err(fmt::format("cannot read {}: {}", folder.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return base::Err(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) return base::Err(fmt::format("{} belongs to another user", folder.string()));
  return {};
}
#else
std::optional<std::string> read_no_follow(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}
#endif

}  // namespace

KeptAddress read_kept_address(const std::filesystem::path& file) {
  KeptAddress kept;
  if (file.empty()) return kept;
  auto text = read_no_follow(file);
  if (!text) return kept;
  const auto newline = text->find('\n');
  const std::string port_text = text->substr(0, newline);
  unsigned port = 0;
  std::size_t used = 0;
  try {
    port = static_cast<unsigned>(std::stoul(port_text, &used));
  } catch (const std::exception&) {
    return kept;
  }
  // The whole first line must be the number: "8080x" parses as 8080 but uses 4 of 5 characters, so
  // it is refused, as are 0 and 70000.
  if (used != port_text.size() || port == kNoPort || port > UINT16_MAX) return kept;
  kept.port = static_cast<std::uint16_t>(port);
  if (newline == std::string::npos) return kept;
  std::string install = text->substr(newline + 1);
  if (auto end = install.find('\n'); end != std::string::npos) install.resize(end);
  // The port is already set at this point, so a bad label costs only the label and the port is
  // still reused.
  if (valid_install_label(install)) kept.install = std::move(install);
  return kept;
}

base::Result<void> write_kept_address(const std::filesystem::path& file, std::uint16_t port, std::string_view install) {
  // Port 8080 and label "abc" become "8080\nabc\n", which read_kept_address splits at the
  // newlines.
  return write_private_file(file, fmt::format("{}\n{}\n", port, install));
}

base::Result<void> write_private_file(const std::filesystem::path& file, std::string_view text) {
  const std::string tmp = file.string() + std::string(kPortFileTempSuffix);
#ifndef _WIN32
  if (auto owned = own_folder(file.parent_path()); !owned) return owned;
  // O_EXCL makes the open fail on anything already at the name, a planted link included (it is
  // never followed); what is there is a leftover of ours or a plant, and goes.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  }
  if (fd < 0) return base::Err(fmt::format("cannot create {}: {}", tmp, errno_text(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close and unlink, either of which may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return base::Err(fmt::format("cannot write {}: {}", tmp, errno_text(write_errno)));
  }
#else
  std::error_code dir_ec;
  std::filesystem::create_directories(file.parent_path(), dir_ec);
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return base::Err(fmt::format("cannot write {}", tmp));
  }
#endif
  // A rename replaces whatever is at the final name, a link included, without following it.
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return base::Err(fmt::format("cannot replace {}: {}", file.string(), ec.message()));
  return {};
}

}  // namespace voxella::framework
