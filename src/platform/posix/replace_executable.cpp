// POSIX self-update file replacement (filled by the self-update work).
#include "platform/platform.h"

namespace platform {
Err ReplaceExecutable(const std::string&, const std::string&) { return MakeErr("not implemented"); }
}  // namespace platform
