// The update task (filled by the self-update work).
#include "hooks.h"

void StartUpdateTask() {}
