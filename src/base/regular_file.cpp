/*
 * Opens a file, checks through the handle that it is the approved one, and reads its bytes. open
 * wraps the raw handle before the later checks, so an early return closes it through the
 * destructor, and it fills in the size only after the type and path checks pass. read_at_most
 * takes that size as a first guess and lets the read calls decide where the file ends. It reads
 * from the handle's current position, so a second call carries on where the first stopped.
 */
#include "base/regular_file.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace voxella::base {
namespace {

constexpr std::size_t kChunk = 1 << 16;

#ifdef _WIN32
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The handle's final path without the "\\?\" prefix GetFinalPathNameByHandleW puts before it.
std::optional<std::wstring> final_path(HANDLE file) {
  std::wstring out(MAX_PATH, L'\0');
  // When the buffer is too short the call returns the length it needs, so grow the buffer and ask
  // again.
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  // Tested before the shorter prefix, which also matches here and would leave "UNC\server\share"
  // instead of "\\server\share".
  if (out.starts_with(kUnc)) return L"\\\\" + out.substr(kUnc.size());
  if (out.starts_with(kLocal)) return out.substr(kLocal.size());
  return out;
}

std::wstring without_prefix(std::wstring path) {
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  if (path.starts_with(kLocal)) path.erase(0, kLocal.size());
  return path;
}
#endif

}  // namespace

std::variant<RegularFile, RegularFile::Failure> RegularFile::open(const std::filesystem::path& canonical) {
#ifdef _WIN32
  HANDLE file = CreateFileW(canonical.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure::Open;
  RegularFile opened(reinterpret_cast<std::intptr_t>(file), 0);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return Failure::NotRegular;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Failure::Open;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Failure::NotRegular;
  const auto seen = final_path(file);
  if (!seen || CompareStringOrdinal(seen->c_str(), -1, without_prefix(canonical.wstring()).c_str(), -1, TRUE) !=
                   CSTR_EQUAL) {
    return Failure::Elsewhere;
  }
  opened.size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return opened;
#else
  // Non-blocking, so a FIFO without a writer does not hold the open itself.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Failure::Open;
  RegularFile opened(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return Failure::NotRegular;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string seen(4096, '\0');
  const ssize_t n = ::readlink(proc.c_str(), seen.data(), seen.size());
  // readlink cuts a long target silently, so a result that fills the whole buffer counts as cut
  // and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= seen.size()) return Failure::Elsewhere;
  seen.resize(static_cast<std::size_t>(n));
  // Linux appends " (deleted)" to the link target of an unlinked file, so that case fails here
  // too.
  if (seen != canonical.string()) return Failure::Elsewhere;
  opened.size_ = static_cast<std::uint64_t>(info.st_size);
  return opened;
#endif
}

RegularFile::~RegularFile() {
  // A moved-from object holds -1, which keeps the handle from being closed twice.
  if (handle_ == -1) return;
#ifdef _WIN32
  CloseHandle(as_handle(handle_));
#else
  ::close(static_cast<int>(handle_));
#endif
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

std::optional<std::string> RegularFile::read_at_most(std::uint64_t limit) {
  // Read straight into the answer: the measured size first, then room for one more chunk to see
  // whether the file grew.
  const std::uint64_t most = limit + 1;
  std::string out;
  std::size_t filled = 0;
  for (;;) {
    if (filled >= most) break;
    if (filled == out.size()) {
      // With size_ 100000 and a large limit, the buffer starts at 100000 bytes, grows to 165536
      // once full, and is cut back to 100000 if the next read returns 0. With limit 10 it stops at
      // 11 bytes.
      const std::uint64_t want = filled == 0 ? std::max<std::uint64_t>(size_, 1) : filled + kChunk;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, most)));
    }
    const std::size_t room = out.size() - filled;
#ifdef _WIN32
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger room is read in pieces of at most 1 GiB.
    if (!ReadFile(as_handle(handle_), out.data() + filled, static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)),
                  &got, nullptr)) {
      return std::nullopt;
    }
#else
    const ssize_t got = ::read(static_cast<int>(handle_), out.data() + filled, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
#endif
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return out;
}

}  // namespace voxella::base
