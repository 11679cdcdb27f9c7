// Terminal key table and level-2 payloads (filled by the level-2 work).
#include "hooks.h"

void PrepareKeys() {}
