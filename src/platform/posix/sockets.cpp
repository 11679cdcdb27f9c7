// POSIX sockets of the listener: address reuse, and closing a handle no socket object owns.
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

bool ListenerReusesAddress() { return true; }

void CloseSocketHandle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace platform
