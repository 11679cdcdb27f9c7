// POSIX sockets of the listener: address reuse, and the listening socket shared by loops.
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

bool ListenerReusesAddress() { return true; }

std::intptr_t ShareListeningSocket(std::intptr_t listener) { return ::dup(static_cast<int>(listener)); }

void CloseSocketHandle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace platform
