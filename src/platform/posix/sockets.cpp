// POSIX socket options of the listener.
#include "platform/platform.h"

namespace platform {

bool ListenerReusesAddress() { return true; }

}  // namespace platform
