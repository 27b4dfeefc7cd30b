// The page host against a hostile neighbour on this machine: another user on the ::1 side of its
// port, a flood of idle connections with few descriptors, a bridge that never answers, and links
// planted where the port is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "framework/embedded_pages.h"
#include "framework/page_host.h"
#include "framework/port_file.h"
#include "support/page_bridge_client.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr unsigned char kIndex[] = "<!doctype html><title>main</title>";
const EmbeddedFile kFiles[] = {{"index.html", kIndex, sizeof kIndex - 1}};
constexpr uid_t kNobody = 65534;

// A fresh folder for one test, removed after it.
struct TempDir {
  TempDir() : path(fs::temp_directory_path() / fmt::format("voxella-limits-{}-{}", ::getpid(), counter++)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

// The program's side: an application with a main window and its page host.
struct Program {
  explicit Program(PageHostOptions options) : host(app, store, std::move(options)) {
    WindowOptions o;
    o.label = "main";
    o.visible = false;
    EXPECT_TRUE(app.create_window(o).ok());
  }
  App app;
  FileTableStore store{kFiles};
  PageHost host;
};

// GET / of the main window over `address`; the status, 0 when nothing answered.
unsigned get_page(std::string_view address, std::uint16_t port, const std::string& host) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({net::ip::make_address(address), port}, ec);
  if (ec) return 0;
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, host);
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  return ec ? 0 : res.result_int();
}

// A child process, run as another user when this one may switch, that listens on [::1] (port 0:
// any) and holds it until told to stop; the port it holds is read back.
class OtherUsersListener {
 public:
  explicit OtherUsersListener(std::uint16_t port) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
      const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ::_exit(3);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      const std::uint16_t bound = ntohs(a.sin6_port);
      if (::write(up[1], &bound, sizeof bound) != sizeof bound) ::_exit(4);
      char stop = 0;
      (void)::read(down[0], &stop, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    stop_fd_ = down[1];
    if (::read(up[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(up[0]);
  }
  ~OtherUsersListener() {
    ::close(stop_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PageHostListening, ServesOnBothLoopbackAddressesOfOnePort) {
  Program program(PageHostOptions{});
  const auto port = program.host.start().value();
  std::thread loop([&] { program.app.run(); });
  EXPECT_EQ(get_page("127.0.0.1", port, program.host.window_host("main")), 200u);
  EXPECT_EQ(get_page("::1", port, program.host.window_host("main")), 200u);
  program.app.exit(0);
  loop.join();
}

TEST(PageHostListening, APortWhoseIpv6SideAnotherUserHoldsIsGivenUpAndTheNewOneKept) {
  TempDir dir;
  const auto file = dir.path / "page_host_port";
  OtherUsersListener other(0);
  ASSERT_NE(other.port(), 0);
  const std::string install = "abcdefghij234567klmn";
  ASSERT_TRUE(write_kept_address(file, other.port(), install).ok());

  base::CapturedLines lines;
  PageHostOptions options;
  options.port_file = file;
  Program program(options);
  const auto port = program.host.start().value();
  EXPECT_NE(port, other.port());
  EXPECT_TRUE(lines.contains_fragment(fmt::format("port {} is taken on [::1]", other.port())));
  // The install label survives the move; the new port is what the next start tries.
  EXPECT_EQ(program.host.install_label(), install);
  const auto kept = read_kept_address(file);
  EXPECT_EQ(kept.port, port);
  EXPECT_EQ(kept.install, install);

  std::thread loop([&] { program.app.run(); });
  EXPECT_EQ(get_page("::1", port, program.host.window_host("main")), 200u);
  program.app.exit(0);
  loop.join();
}

// What the flood's child does once its connections are open.
enum class FloodEnd {
  HostClosesThem,  // waits for the host to close every one; exits 0 when it did in time
  ClientLeaves,    // holds them for `within`, then closes them itself
};

// The child of the flood: opens `count` connections to the port and sends half a request on
// every other one.
[[noreturn]] void flood(std::uint16_t port, int count, std::chrono::milliseconds within, FloodEnd end) {
  rlimit raised{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &raised);
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(10);
    if (i % 2 == 1) {
      constexpr char kHalf[] = "GET / HTTP/1.1\r\nHost: main";
      (void)::send(fd, kHalf, sizeof kHalf - 1, MSG_NOSIGNAL);
    }
    fds.push_back({fd, POLLIN, 0});
  }
  if (end == FloodEnd::ClientLeaves) {
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(within).count()));
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + within;
  int open = count;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char byte;
      if (::recv(p.fd, &byte, 1, 0) <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  ::_exit(open == 0 ? 0 : 1);
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(PageHostLimits, IdleConnectionsAreClosedByTheirDeadlinesAndTheHostOutlivesAFlood) {
  constexpr int kFloodConnections = 400;
  constexpr rlim_t kDescriptorLimit = 128;
  // Far more than the flood needs even when every connection waits out its deadline in turn.
  constexpr auto kFloodBound = 20s;
  // A spinning accept loop burns a whole core; a backing-off one a sliver. Only a flood that
  // runs the host out of descriptors can make it spin; under the cap the CPU is real work.
  constexpr double kMaxCpuShare = 0.5;
  // While every descriptor is taken elsewhere, accepting keeps failing: the flood then leaves
  // after this long.
  constexpr auto kStarvedFlood = 1500ms;
  struct Case {
    std::string what;
    std::size_t max_connections;
    FloodEnd end;
    bool accept_fails;
  };
  const Case cases[] = {
      {"capped below the descriptor limit", 48, FloodEnd::HostClosesThem, false},
      {"out of descriptors before the cap", 1000, FloodEnd::HostClosesThem, true},
      {"out of descriptors taken elsewhere", 48, FloodEnd::ClientLeaves, true},
  };
  for (const auto& c : cases) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low{kDescriptorLimit, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
      PageHostOptions options;
      options.max_connections = c.max_connections;
      options.header_timeout = 300ms;
      options.idle_timeout = 600ms;
      Program program(options);
      const auto port = program.host.start().value();
      std::thread loop([&] { program.app.run(); });

      const double cpu_before = cpu_seconds();
      const auto wall_before = std::chrono::steady_clock::now();
      const pid_t child = ::fork();
      if (child == 0)
        flood(port, kFloodConnections, c.end == FloodEnd::ClientLeaves ? kStarvedFlood : kFloodBound, c.end);
      // Every descriptor left goes elsewhere; given back once the flood is over.
      std::vector<int> taken;
      if (c.end == FloodEnd::ClientLeaves) {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      for (int fd : taken) ::close(fd);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
      const double cpu = cpu_seconds() - cpu_before;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
      if (c.accept_fails) {
        EXPECT_LT(cpu, wall * kMaxCpuShare) << c.what << ": " << cpu << " s of CPU in " << wall << " s";
      }
      EXPECT_LE(program.host.open_connections(), c.max_connections) << c.what;

      EXPECT_EQ(get_page("127.0.0.1", port, program.host.window_host("main")), 200u) << c.what;
      program.app.exit(0);
      loop.join();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
}

TEST(PageHostLimits, AKeptAliveConnectionIsClosedOnceIdle) {
  PageHostOptions options;
  options.idle_timeout = 300ms;
  Program program(options);
  const auto port = program.host.start().value();
  std::thread loop([&] { program.app.run(); });
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, program.host.window_host("main"));
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_TRUE(res.keep_alive());
  // Nothing more is asked: the host hangs up by itself.
  char byte;
  beast::error_code ec;
  socket.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  program.app.exit(0);
  loop.join();
}

TEST(PageHostLimits, ABridgeThatAnswersNoPingIsClosed) {
  PageHostOptions options;
  options.bridge_idle_timeout = 400ms;
  Program program(options);
  const auto port = program.host.start().value();
  std::thread loop([&] { program.app.run(); });
  const auto cookie = test_support::launch_cookie(program.host, "main");
  auto bridge =
      test_support::open_bridge(port, program.host.window_host("main"), program.host.window_origin("main"), cookie);
  ASSERT_NE(bridge, nullptr);
  // Read beneath the WebSocket, so no ping is answered: the host pings, waits, and closes.
  auto& raw = bridge->ws.next_layer();
  std::array<char, 256> bytes{};
  beast::error_code ec;
  while (!ec) raw.read_some(net::buffer(bytes), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  program.app.exit(0);
  loop.join();
}

TEST(PortFile, IsWrittenWithoutFollowingLinksAndOnlyInAFolderOfThisUser) {
  const std::string install = "abcdefghij234567klmn";
  {
    // A link planted at the temporary's name, towards a file of someone else's.
    TempDir dir;
    const auto file = dir.path / "data" / "page_host_port";
    fs::create_directories(file.parent_path());
    const auto victim = dir.path / "victim";
    { std::ofstream(victim) << "precious\n"; }
    fs::create_symlink(victim, file.string() + std::string(kPortFileTempSuffix));
    ASSERT_TRUE(write_kept_address(file, 4310, install).ok());
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "precious\n");
    EXPECT_EQ(read_kept_address(file).port, 4310);
    EXPECT_FALSE(fs::is_symlink(file));
  }
  {
    // A link at the file's own name is replaced, not followed, and never read.
    TempDir dir;
    const auto file = dir.path / "page_host_port";
    const auto victim = dir.path / "victim";
    { std::ofstream(victim) << "4999\nabcdefghij234567zzzz\n"; }
    fs::create_symlink(victim, file);
    EXPECT_EQ(read_kept_address(file).port, std::nullopt);
    ASSERT_TRUE(write_kept_address(file, 4310, install).ok());
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "4999\nabcdefghij234567zzzz\n");
  }
  {
    // A missing folder is created private to this user.
    TempDir dir;
    const auto file = dir.path / "fresh" / "page_host_port";
    ASSERT_TRUE(write_kept_address(file, 4310, install).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_kept_address(file).install, install);
  }
  {
    // A folder that is a link, or that belongs to someone else, is refused.
    TempDir dir;
    fs::create_directories(dir.path / "real");
    fs::create_directory_symlink(dir.path / "real", dir.path / "linked");
    EXPECT_FALSE(write_kept_address(dir.path / "linked" / "page_host_port", 4310, install).ok());
    if (::geteuid() == 0) {
      fs::create_directories(dir.path / "theirs");
      ASSERT_EQ(::chown((dir.path / "theirs").c_str(), kNobody, kNobody), 0);
      auto refused = write_kept_address(dir.path / "theirs" / "page_host_port", 4310, install);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.error().find("belongs to another user"), std::string::npos) << refused.error();
    }
  }
  {
    // What a reader makes of malformed files.
    TempDir dir;
    const auto file = dir.path / "page_host_port";
    struct Case {
      std::string text;
      std::optional<std::uint16_t> port;
      std::string install;
    };
    const Case cases[] = {
        {"4310\n", 4310, ""},
        {"4310\nabcdefghij234567klmn\n", 4310, install},
        {"4310\nNOT-A-LABEL\n", 4310, ""},
        {"0\n", std::nullopt, ""},
        {"70000\n", std::nullopt, ""},
        {"43x0\n", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
      { std::ofstream(file, std::ios::trunc) << c.text; }
      const auto kept = read_kept_address(file);
      EXPECT_EQ(kept.port, c.port) << c.text;
      EXPECT_EQ(kept.install, c.install) << c.text;
    }
  }
}

}  // namespace
}  // namespace voxella::framework
