// Windows socket options of the listener: SO_REUSEADDR would allow port hijacking there.
#include "platform/platform.h"

namespace platform {

bool ListenerReusesAddress() { return false; }

}  // namespace platform
