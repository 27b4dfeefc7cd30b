#pragma once
// Test helpers that run a piece of a test in a forked child: as an unprivileged user, so checks
// of file permissions mean what they say even when the suites run as root (root writes into
// read-only files and folders), and several children released at one moment, so two "processes
// starting together" really are two processes with their own connections and file locks.
//
// The child's answer is a text handed back through a pipe; it must not touch gtest (its
// assertions would be counted in the child's copy of the test state), only return what the parent
// then checks.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace voxella::test_support {

#if defined(_WIN32)
// Windows has no fork and no root: the tests that need forked children skip there.
inline constexpr bool kForkedChildren = false;
#else
inline constexpr bool kForkedChildren = true;
// The account the children switch to when the tests run as root ("nobody" on Debian).
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// What a child said and how it ended.
struct ChildOutcome {
  bool exited_cleanly = false;  // ran to the end of its body and exited 0
  std::string answer;
};

// Whether children run as another user than the test itself.
inline bool drops_privileges() { return ::geteuid() == 0; }

// Hands `path` (a file or a folder, not its contents) to the unprivileged account, so only its
// mode bits decide what a child may do with it. Nothing happens when not running as root.
inline bool give_to_unprivileged_user(const std::filesystem::path& path) {
  if (!drops_privileges()) return true;
  return ::chown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid) == 0;
}

namespace detail {

constexpr int kDropFailedExit = 97;
constexpr int kGateFailedExit = 98;

inline void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

inline bool drop_privileges() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedGid) == 0 && ::setuid(kUnprivilegedUid) == 0 &&
         ::geteuid() == kUnprivilegedUid;
}

}  // namespace detail

// How the children run.
enum class ChildUser { Same, Unprivileged };

// Forks one child per body; each waits at a gate that opens for all of them at once, runs its
// body (after dropping to the unprivileged account when asked and running as root) and exits.
// Returns every child's outcome, in the order of `bodies`.
inline std::vector<ChildOutcome> run_children_together(const std::vector<std::function<std::string()>>& bodies,
                                                       ChildUser user = ChildUser::Same) {
  int gate[2];
  if (::pipe(gate) != 0) return std::vector<ChildOutcome>(bodies.size());
  struct Running {
    pid_t pid = -1;
    int answer_fd = -1;
  };
  std::vector<Running> running;
  for (const auto& body : bodies) {
    int answer[2];
    if (::pipe(answer) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(answer[0]);
      if (user == ChildUser::Unprivileged && drops_privileges() && !detail::drop_privileges()) {
        ::_exit(detail::kDropFailedExit);
      }
      char byte = 0;
      if (::read(gate[0], &byte, 1) != 0) ::_exit(detail::kGateFailedExit);  // EOF is the signal
      detail::write_all(answer[1], body());
      ::close(answer[1]);
      ::_exit(0);
    }
    ::close(answer[1]);
    if (pid < 0) {
      ::close(answer[0]);
      break;
    }
    running.push_back({pid, answer[0]});
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child's read now ends at once

  std::vector<ChildOutcome> outcomes(bodies.size());
  for (std::size_t i = 0; i < running.size(); ++i) {
    outcomes[i].answer = detail::read_all(running[i].answer_fd);
    ::close(running[i].answer_fd);
    int status = 0;
    if (::waitpid(running[i].pid, &status, 0) == running[i].pid) {
      outcomes[i].exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  return outcomes;
}

// Every entry below `folder` with its size, mode and modification time, sorted: equal before and
// after a child ran means the child changed nothing on disk there.
inline std::vector<std::string> describe_folder(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    entries.push_back(std::filesystem::relative(it->path(), folder).string() + " size=" + std::to_string(info.st_size) +
                      " mode=" + std::to_string(info.st_mode) + " mtime=" + std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// One body in a child running as the unprivileged account (when the tests run as root).
inline ChildOutcome run_unprivileged(const std::function<std::string()>& body) {
  return run_children_together({body}, ChildUser::Unprivileged).front();
}

#endif  // !_WIN32

}  // namespace voxella::test_support
