// Entry point of RovOvuConn.
#include <cstdio>
#include <cstdlib>

#include "startup.h"

int main(int argc, char** argv) {
  const int status = RunMain(argc, argv);
  // Tasks still running (listener, connections, update) end with the process; skip
  // static destruction so that none of them touches a destroyed object.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
