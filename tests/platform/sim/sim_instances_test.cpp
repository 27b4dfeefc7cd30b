// The simulated desktop's instance port, between real sockets and lock files of this machine
// (Linux only: the Windows build has the named-mutex port instead).

#if !defined(_WIN32)

#include "platform/sim/sim_instances.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/platform_test_support.h"

namespace voxella::platform::sim {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kName = "com.example.test-instance";
// Bounds each wait for an acknowledgement; raw_send polls for the same 5000 ms.
constexpr auto kAckWait = std::chrono::milliseconds{5000};

// What the holder was handed and what it refused.
struct Received {
  // Guards both lists, which the callbacks fill on the holder's side while the test body reads
  // them.
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::string> refusals;
  os::HandOverVerdict verdict = os::HandOverVerdict::Accept;

  // Both callbacks capture `this`, so a Received must outlive the guard it is given to. The tests
  // declare it before `hold`, which is therefore destroyed first.
  os::HandOverReceiver receiver() {
    return [this](std::string m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      return verdict;
    };
  }
  os::HandOverRefusal refusal() {
    return [this](std::string r) {
      std::lock_guard lock(mutex);
      refusals.push_back(std::move(r));
    };
  }
  // Takes the lock itself, so never call it with `mutex` held: std::mutex is not recursive. It
  // lets wait_until poll without touching the list directly.
  std::size_t refused_count() {
    std::lock_guard lock(mutex);
    return refusals.size();
  }
};

// A raw client that writes `bytes` to the holder's socket and says whether an ack byte came back.
bool raw_send(const std::string& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The + 1 copies the terminating NUL too; sun_path has 108 bytes on Linux, so the path may have
  // at most 107 characters.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    // A failed connect gives the same false as a missing ack, so the tests that expect false also
    // check which refusals were recorded.
    return false;
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The write side is already shut down here, so a holder still expecting bytes sees the end of
  // the stream at once instead of waiting for more.
  pollfd p{fd, POLLIN, 0};
  char ack = 0;
  // poll also reports a closed connection as readable; only recv returning 1 tells an ack byte
  // from a plain close, where it returns 0.
  const bool acked = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &ack, 1, 0) == 1;
  ::close(fd);
  return acked;
}

// Has to match the path the port binds, or raw_send could not connect.
std::string socket_of(const fs::path& data) {
  return (instance_folder(data) / (std::string(kName) + ".sock")).string();
}

// Builds a message as the holder reads it: a four-byte length, lowest byte first, then the body.
// Size 10 gives 0A 00 00 00 and 66560 (0x10400) gives 00 04 01 00. `size` is not checked against
// the body, so a test can announce more than it sends.
std::string frame(std::uint32_t size, std::string_view body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + std::string(body);
}

TEST(SimInstances, TheFirstHoldsTheGuardAndALaterOneHandsOverUntilItIsReleased) {
  TempDir data("voxella-instance");
  auto port = make_sim_instances(data.path());
  Received received;
  auto hold = port->create_instance_guard(kName, received.receiver(), received.refusal());
  ASSERT_TRUE(hold) << os::system_error_text(hold.error());

  // lstat does not follow links, so a symbolic link in the folder's place would fail the directory
  // check.
  struct stat st {};
  ASSERT_EQ(::lstat(instance_folder(data.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "only this user may reach the socket";

  // A second port object on the same data folder plays a later process: the guard belongs to the
  // folder and name, not to the port that made it.
  auto later = make_sim_instances(data.path());
  auto second = later->create_instance_guard(kName, received.receiver(), received.refusal());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), os::kErrorAlreadyExists);
  ASSERT_TRUE(later->hand_over(kName, R"({"args":["a"],"cwd":"/"})", kAckWait));
  ASSERT_TRUE(later->hand_over(kName, std::string(os::kMaxHandOverBytes, 'x'), kAckWait)) << "64 KiB exactly";
  {
    // No waiting is needed: the acknowledgement depends on the receiver's verdict, so both
    // messages were stored before hand_over reported success.
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.messages.size(), 2u);
    EXPECT_EQ(received.messages[0], R"({"args":["a"],"cwd":"/"})");
    EXPECT_EQ(received.messages[1].size(), os::kMaxHandOverBytes);
  }
  EXPECT_EQ(later->hand_over(kName, std::string(os::kMaxHandOverBytes + 1, 'x'), kAckWait).error(),
            os::kErrorInvalidParameter)
      << "the sender never sends more";

  received.verdict = os::HandOverVerdict::Refuse;
  EXPECT_EQ(later->hand_over(kName, "refused", kAckWait).error(), os::kErrorAccessDenied) << "no acknowledgement";

  // Releases the guard early, inside the result that still holds it, so the rest of the test runs
  // without a holder.
  hold->reset();
  EXPECT_EQ(later->hand_over(kName, "anyone?", kAckWait).error(), os::kErrorFileNotFound) << "nobody holds it";
  auto retaken = later->create_instance_guard(kName, received.receiver(), received.refusal());
  EXPECT_TRUE(retaken);
}

TEST(SimInstances, OversizedAndCutShortMessagesAreDroppedWithoutHarm) {
  TempDir data("voxella-instance");
  auto port = make_sim_instances(data.path());
  Received received;
  auto hold = port->create_instance_guard(kName, received.receiver(), received.refusal());
  ASSERT_TRUE(hold);
  const std::string socket = socket_of(data.path());

  // 65 * 1024 is 66560, 1024 bytes over the limit, and the body really has that length, so only
  // the size can be the reason for the refusal.
  EXPECT_FALSE(raw_send(socket, frame(65 * 1024, std::string(65 * 1024, 'x'))));
  // Announces 10 bytes but delivers 5 before the stream ends.
  EXPECT_FALSE(raw_send(socket, frame(10, "short")));
  // As a C string the literal ends at its NUL, so one byte is sent, fewer than the four of the
  // length.
  EXPECT_FALSE(raw_send(socket, "\x01\x00"));
  // raw_send returning does not prove that the holder has recorded its refusal yet, hence the wait
  // before the list is read.
  ASSERT_TRUE(testing::wait_until([&] { return received.refused_count() == 3; }));
  {
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.refusals[0], "a message of 66560 bytes is over the 65536 byte limit");
    EXPECT_EQ(received.refusals[1], "the message was cut short");
    EXPECT_EQ(received.refusals[2], "the message's length did not arrive");
    EXPECT_TRUE(received.messages.empty());
  }
  EXPECT_TRUE(raw_send(socket, frame(2, "ok"))) << "the holder still serves";
}

TEST(SimInstances, AKilledHoldersStaleSocketDoesNotKeepTheNextOneOut) {
  TempDir data("voxella-instance");
  // The child reports through this pipe once it has tried for the guard, so the parent does not
  // race it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The port is made after the fork, so the guard belongs to the child alone and ends with it.
    auto port = make_sim_instances(data.path());
    auto hold = port->create_instance_guard(
        kName, [](std::string) { return os::HandOverVerdict::Accept; }, [](std::string) {});
    const char state = hold ? 'F' : 'N';
    (void)!::write(ready[1], &state, 1);
    ::pause();
    // _Exit runs no destructors, so the child never cleans up the TempDir it shares with the
    // parent.
    std::_Exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  // The parent closed its own write end first; if the child died before writing, read would return
  // 0 here instead of blocking forever.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, 'F');
  auto port = make_sim_instances(data.path());
  Received received;
  EXPECT_EQ(port->create_instance_guard(kName, received.receiver(), received.refusal()).error(),
            os::kErrorAlreadyExists);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has confirmed the death, so the kernel has closed the child's descriptors, but the
  // file of a bound socket stays until someone unlinks it.
  EXPECT_TRUE(fs::exists(instance_folder(data.path()) / (std::string(kName) + ".sock"))) << "left behind";
  auto hold = port->create_instance_guard(kName, received.receiver(), received.refusal());
  ASSERT_TRUE(hold) << os::system_error_text(hold.error());
  EXPECT_TRUE(port->hand_over(kName, "after", kAckWait));
}

// Even with the folder opened up, a peer running as another user is refused by its credentials.
TEST(SimInstances, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TempDir data("voxella-instance");
  auto port = make_sim_instances(data.path());
  Received received;
  auto hold = port->create_instance_guard(kName, received.receiver(), received.refusal());
  ASSERT_TRUE(hold);
  // The modes below let another user pass through both folders and connect, which needs write
  // permission on the socket. Without them connect itself would fail and the holder would never
  // get to see the peer's credentials.
  const fs::path folder = instance_folder(data.path());
  const std::string socket = socket_of(data.path());
  const std::string message = frame(2, "{}");
  ::chmod(data.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0711);
  ::chmod((folder / (std::string(kName) + ".sock")).c_str(), 0777);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group goes first: once setuid has given up root, setgid would no longer be allowed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(2);
    std::_Exit(raw_send(socket, message) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acknowledged, 2: could not drop privileges";
  // The child's exit code 0 could also mean that it never connected; the recorded refusal proves
  // it reached the holder.
  ASSERT_TRUE(testing::wait_until([&] { return received.refused_count() == 1; }));
  {
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.refusals[0], "a process of another user connected");
    EXPECT_TRUE(received.messages.empty());
  }
  EXPECT_TRUE(port->hand_over(kName, "same user", kAckWait)) << "the holder still serves";
}

TEST(SimInstances, AFolderOfAnotherKindIsNoGuard) {
  TempDir data("voxella-instance");
  // The temporary stream closes at the end of the statement, so the plain file is in place before
  // the guard is tried.
  std::ofstream(instance_folder(data.path())) << "a file where the folder goes";
  auto port = make_sim_instances(data.path());
  Received received;
  auto hold = port->create_instance_guard(kName, received.receiver(), received.refusal());
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error(), os::kErrorAccessDenied);
}

}  // namespace
}  // namespace voxella::platform::sim

#endif  // !defined(_WIN32)
