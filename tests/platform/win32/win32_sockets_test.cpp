// The exclusive listening address under the Win32 build: a second socket cannot bind a port that
// one claimed exclusively, even asking for SO_REUSEADDR. Only the Win32 build compiles this.
#if defined(_WIN32)

#include "platform/win32/win32_sockets.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace voxella::platform::win32 {
namespace VOXELLA_FILE_LOCAL {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);

// Declare it before any Socket in a test: locals are destroyed in reverse, so the sockets close
// before WSACleanup runs.
struct Winsock {
  Winsock() { ::WSAStartup(kWinsockVersion, &data); }
  ~Winsock() { ::WSACleanup(); }
  WSADATA data{};
};

struct Socket {
  Socket() : s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  // A copy would own the same handle and close it twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET s;
};

// Port and address go in network byte order. Port 0 asks the system for a free port.
sockaddr_in loopback(u_short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(Win32Sockets, AnExclusiveListenerKeepsItsPortFromASocketAskingToReuseIt) {
  Winsock winsock;
  Socket first;
  ASSERT_NE(first.s, INVALID_SOCKET);
  // Has to come before bind, as the option governs how the address is claimed.
  ASSERT_EQ(set_exclusive_address_use(static_cast<std::uintptr_t>(first.s)), 0);
  auto any = loopback(0);
  ASSERT_EQ(::bind(first.s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(first.s, SOMAXCONN), 0);
  // The bind asked for port 0, so getsockname is the way to learn which port was given.
  sockaddr_in bound{};
  int len = sizeof bound;
  ASSERT_EQ(::getsockname(first.s, reinterpret_cast<sockaddr*>(&bound), &len), 0);

  Socket second;
  const BOOL on = TRUE;
  ASSERT_EQ(::setsockopt(second.s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
  auto same = loopback(ntohs(bound.sin_port));
  EXPECT_EQ(::bind(second.s, reinterpret_cast<sockaddr*>(&same), sizeof same), SOCKET_ERROR);
  // Read before any further Winsock call can replace the error of the failed bind.
  const int err = ::WSAGetLastError();
  // Either error means that the port was denied.
  EXPECT_TRUE(err == WSAEADDRINUSE || err == WSAEACCES) << err;
}

TEST(Win32Sockets, ABadSocketGivesItsErrorNumber) {
  Winsock winsock;
  // Winsock has to be started even for this call; otherwise the error would be WSANOTINITIALISED,
  // not WSAENOTSOCK.
  EXPECT_EQ(set_exclusive_address_use(static_cast<std::uintptr_t>(INVALID_SOCKET)), WSAENOTSOCK);
}

}  // namespace
}  // namespace voxella::platform::win32

#endif  // _WIN32
