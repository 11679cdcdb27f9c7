// Windows sockets of the listener: SO_REUSEADDR would allow port hijacking there, and a
// listening socket serves the one completion port it is bound to.
#include <winsock2.h>

#include "platform/platform.h"

namespace platform {

bool ListenerReusesAddress() { return false; }

std::intptr_t ShareListeningSocket(std::intptr_t) { return -1; }

void CloseSocketHandle(std::intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace platform
