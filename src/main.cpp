// Entry point of RovOvuConn.
#include <cstdio>
#include <cstdlib>

#include <exception>
#include <string>

#include "log_utils.h"
#include "service/startup.h"

namespace {

// Start-up itself ends with a logged line, not with std::terminate, whatever it throws.
int RunMainLogged(int argc, char** argv) {
  try {
    return RunMain(argc, argv);
  } catch (const std::exception& e) {
    LOGError("Start-up failed %s", std::string(e.what()));
  } catch (...) {
    LOGError("Start-up failed %s", std::string("unknown exception"));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = RunMainLogged(argc, argv);
  // Tasks still running (listener, connections, update) end with the process; skip
  // static destruction so that none of them touches a destroyed object.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
