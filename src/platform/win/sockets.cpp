// Windows sockets of the listener: SO_REUSEADDR would allow port hijacking there, and
// a handle no socket object owns is closed with closesocket.
#include <winsock2.h>

#include "platform/platform.h"

namespace platform {

bool ListenerReusesAddress() { return false; }

void CloseSocketHandle(std::intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace platform
