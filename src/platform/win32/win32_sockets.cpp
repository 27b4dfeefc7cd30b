/*
 * Sets one option on a socket passed as a plain integer, returning Winsock's error number directly
 * so that its headers stay in here.
 */
#include "platform/win32/win32_sockets.h"

#include <winsock2.h>

namespace voxella::platform::win32 {

int set_exclusive_address_use(std::uintptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) == SOCKET_ERROR) {
    return ::WSAGetLastError();
  }
  return 0;
}

}  // namespace voxella::platform::win32
