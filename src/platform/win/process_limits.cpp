// Windows: sockets are not counted against a descriptor limit; nothing to raise.
#include "platform/platform.h"

namespace platform {

void RaiseOpenFileLimit() {}

}  // namespace platform
