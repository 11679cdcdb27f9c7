// POSIX: the soft limit of open descriptors raised to the hard limit.
#include <sys/resource.h>

#include "platform/platform.h"

namespace platform {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // the old limit stays when the system refuses
}

}  // namespace platform
