/*
 * Lets one process hold a named guard and others hand it a message. The guard is an exclusive lock
 * on a file; once it is held, a socket beside it is opened and a thread serves one peer at a time
 * until the hold is destroyed. A sender connects, sends a length and the message, and waits for
 * one acknowledgement byte; when nobody listens, it asks the lock whether a holder exists and so
 * whether retrying makes sense. Both ends check the peer's user before any message bytes pass.
 */
#include "platform/sim/sim_instances.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace voxella::platform::sim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFolderName = "instance";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr int kBacklog = 16;
constexpr std::size_t kLengthBytes = 4;
constexpr char kAck = '\x06';
// How long the holder waits for one peer's message: a stalled peer must not keep the next one out.
constexpr auto kPeerReadDeadline = std::chrono::seconds{2};
// The pause between connection attempts while the holder is still opening its socket.
constexpr auto kConnectRetry = std::chrono::milliseconds{10};

// Sole owner of a descriptor; -1 stands for none. A move leaves the source at -1, so each
// descriptor is closed once, and every early return below closes what was opened so far.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A missing socket file and a file that nobody listens on get the same code: in both cases there
// is no holder to talk to.
std::uint32_t os_code(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
      return os::kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return os::kErrorAccessDenied;
    case ENAMETOOLONG:
      return os::kErrorInvalidParameter;
    case ETIMEDOUT:
      return os::kWaitTimeout;
    default:
      return os::kEFail;
  }
}

// The 0700 folder, made when missing; refused when it is a link, not a folder or another user's.
os::OsResult<fs::path> private_folder(const fs::path& data_folder) {
  std::error_code ec;
  // An error here isn't reported by itself: if the data folder is still missing, the mkdir below
  // fails and gives the code.
  fs::create_directories(data_folder, ec);
  const fs::path folder = instance_folder(data_folder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os::os_error(os_code(errno));
  struct stat st {};
  // lstat looks at the entry itself. mkdir also answers EEXIST for a link or a plain file, so this
  // check is what tells them from a real folder.
  if (::lstat(folder.c_str(), &st) != 0) return os::os_error(os_code(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return os::os_error(os::kErrorAccessDenied);
  // An existing folder with wider rights is narrowed: 0755 & 0077 leaves 0055, so it is set to
  // 0700, while 0700 leaves 0 and needs no change.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return os::os_error(os_code(errno));
  return folder;
}

os::OsResult<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The comparison is >= because the terminating zero needs a place too: a path that fills
  // sun_path exactly is refused, not cut.
  if (text.size() >= sizeof(address.sun_path)) return os::os_error(os::kErrorInvalidParameter);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

// Waits until `fd` is readable (or writable) or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each round, so a signal that interrupts poll doesn't lengthen the wait.
    // The cast drops fractions: with less than one millisecond left, the deadline counts as
    // passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // poll also returns above zero for a hang-up or an error on the descriptor; the recv or send
    // that follows finds out which.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads exactly `size` bytes before the deadline.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    // Zero bytes means the peer closed before all had arrived. A request for zero bytes never gets
    // here, so an empty message is complete once its length has been read.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which ends the
    // process by default; this way it is an ordinary error. A partial send is normal, and the loop
    // goes on with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Owns the lock, the listening socket and the serving thread for as long as the guard is held. The
// receiver and the refusal callback run on that thread, so they must not destroy the hold: the
// destructor would then join its own thread.
class SimInstanceHold final : public os::InstanceHold {
 public:
  SimInstanceHold(Fd lock, Fd listener, Fd wake, fs::path socket_path, os::HandOverReceiver receiver,
                  os::HandOverRefusal refused)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        socket_path_(std::move(socket_path)),
        receiver_(std::move(receiver)),
        refused_(std::move(refused)) {
    // Started in the body, when all members the thread uses have been initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~SimInstanceHold() override {
    // Makes the eventfd readable, which wakes the poll in serve that otherwise has no time-out.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    // Waits for a peer being served to finish, its callback included. The descriptors may be
    // closed only after this, since the thread uses them until it returns.
    thread_.join();
    // The socket goes before the lock, so the next holder never finds this one's socket live.
    listener_.reset();
    ::unlink(socket_path_.c_str());
    lock_.reset();
  }

 private:
  void serve() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listener_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop wins even when more peers are waiting to be
      // accepted.
      if (fds[1].revents != 0) return;
      // The peer is non-blocking: a read that finds nothing returns EAGAIN and goes back to the
      // wait with its deadline instead of hanging the thread. Leaving the loop body closes the
      // peer.
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer) take_one(peer.get());
    }
  }

  void take_one(int fd) {
    if (!peer_is_this_user(fd)) return refused_("a process of another user connected");
    // One deadline covers the length, the message and the acknowledgement together, so a peer that
    // sends a byte now and then gains no extra time.
    const auto deadline = Clock::now() + kPeerReadDeadline;
    std::array<unsigned char, kLengthBytes> prefix{};
    if (!read_exact(fd, reinterpret_cast<char*>(prefix.data()), prefix.size(), deadline)) {
      return refused_("the message's length did not arrive");
    }
    std::uint32_t size = 0;
    // Lowest byte first: 2C 01 00 00 gives 0x2C + 1 * 256 = 300.
    for (std::size_t i = 0; i < kLengthBytes; ++i) size |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
    // Tested before the string is made, so a false length can't cause a huge allocation.
    if (size > os::kMaxHandOverBytes) {
      return refused_(fmt::format("a message of {} bytes is over the {} byte limit", size, os::kMaxHandOverBytes));
    }
    std::string message(size, '\0');
    if (!read_exact(fd, message.data(), message.size(), deadline)) return refused_("the message was cut short");
    // Any other verdict returns without a byte; the peer is then closed, which the sender reads as
    // a refusal.
    if (receiver_(std::move(message)) != os::HandOverVerdict::Accept) return;
    (void)write_all(fd, std::string_view(&kAck, 1), deadline);
  }

  Fd lock_;
  Fd listener_;
  Fd wake_;
  fs::path socket_path_;
  os::HandOverReceiver receiver_;
  os::HandOverRefusal refused_;
  std::thread thread_;
};

class SimInstances final : public os::InstancePort {
 public:
  explicit SimInstances(fs::path data_folder) : data_folder_(std::move(data_folder)) {}

  // The lock comes first, because only its owner may remove and rebind the socket. If a later step
  // fails, the Fd objects close and the lock is free again.
  os::OsResult<std::unique_ptr<os::InstanceHold>> create_instance_guard(std::string_view name,
                                                                        os::HandOverReceiver receiver,
                                                                        os::HandOverRefusal refused) override {
    auto folder = private_folder(data_folder_);
    if (!folder) return os::os_error(folder.error());
    const fs::path lock_path = *folder / (std::string(name) + std::string(kLockSuffix));
    // Close-on-exec matters for the lock: an flock belongs to the open file, so a started program
    // that inherited the descriptor would keep the guard held after this process ended.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return os::os_error(os_code(errno));
    // Without waiting. Each open has a lock of its own, so a second guard of the same name is
    // refused within one process too.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return os::os_error(os::kErrorAlreadyExists);
      return os::os_error(os_code(errno));
    }
    // A socket file left by a holder that was killed is stale: the lock says nobody serves it.
    const fs::path socket_path = *folder / (std::string(name) + std::string(kSocketSuffix));
    auto address = socket_address(socket_path);
    if (!address) return os::os_error(address.error());
    ::unlink(socket_path.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return os::os_error(os_code(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener.get(), kBacklog) != 0) {
      return os::os_error(os_code(errno));
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake) return os::os_error(os_code(errno));
    return std::unique_ptr<os::InstanceHold>(std::make_unique<SimInstanceHold>(
        std::move(lock), std::move(listener), std::move(wake), socket_path, std::move(receiver), std::move(refused)));
  }

  // Retries only while some process holds the lock but its socket isn't open yet. Each attempt
  // uses a new socket; once connected, the outcome of send_and_wait is final.
  os::OsStatus hand_over(std::string_view name, std::string_view message, std::chrono::milliseconds timeout) override {
    if (message.size() > os::kMaxHandOverBytes) return os::os_error(os::kErrorInvalidParameter);
    const auto deadline = Clock::now() + timeout;
    const fs::path folder = instance_folder(data_folder_);
    const fs::path lock_path = folder / (std::string(name) + std::string(kLockSuffix));
    auto address = socket_address(folder / (std::string(name) + std::string(kSocketSuffix)));
    if (!address) return os::os_error(address.error());
    for (;;) {
      Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!peer) return os::os_error(os_code(errno));
      if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
        return send_and_wait(peer.get(), message, deadline);
      }
      const int connect_error = errno;
      if (connect_error != ENOENT && connect_error != ECONNREFUSED) return os::os_error(os_code(connect_error));
      // Nobody listens: either the holder is still opening its socket, or it is gone.
      if (!guard_held(lock_path)) return os::os_error(os::kErrorFileNotFound);
      // Gives up when the next pause would reach the deadline: with 25 ms, attempts come at about
      // 0, 10 and 20 ms, and the last one returns the time-out since 20 + 10 >= 25.
      if (Clock::now() + kConnectRetry >= deadline) return os::os_error(os::kWaitTimeout);
      ::poll(nullptr, 0, static_cast<int>(kConnectRetry.count()));
    }
  }

 private:
  // Whether a process holds the lock file's lock now.
  static bool guard_held(const fs::path& lock_path) {
    // Opened without O_CREAT, so asking about a guard never leaves a lock file behind.
    Fd lock(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock) return false;
    // A shared lock fails against the holder's exclusive one but not against another asker's. If
    // it is granted, there is no holder, and it is released when the descriptor closes on return.
    if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
  }

  static os::OsStatus send_and_wait(int fd, std::string_view message, Clock::time_point deadline) {
    // The message may carry a sign-in code: it goes only to a listener of this user.
    if (!peer_is_this_user(fd)) return os::os_error(os::kErrorAccessDenied);
    std::string frame(kLengthBytes, '\0');
    // The counterpart of the decoding in take_one: a size of 300 becomes 2C 01 00 00.
    for (std::size_t i = 0; i < kLengthBytes; ++i) frame[i] = static_cast<char>((message.size() >> (8 * i)) & 0xFF);
    frame.append(message);
    // From here on a full send buffer leads back to the wait with its deadline, where a blocking
    // send could outlast it.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (!write_all(fd, frame, deadline)) return os::os_error(os::kWaitTimeout);
    char ack = 0;
    if (!wait_ready(fd, POLLIN, deadline)) return os::os_error(os::kWaitTimeout);
    const ssize_t n = ::recv(fd, &ack, 1, 0);
    if (n == 1 && ack == kAck) return os::os_ok();
    return os::os_error(os::kErrorAccessDenied);  // closed without an acknowledgement: refused
  }

  fs::path data_folder_;
};

}  // namespace

fs::path instance_folder(const fs::path& data_folder) { return data_folder / std::string(kFolderName); }

std::unique_ptr<os::InstancePort> make_sim_instances(const fs::path& data_folder) {
  return std::make_unique<SimInstances>(data_folder);
}

}  // namespace voxella::platform::sim
