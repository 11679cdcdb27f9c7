// Operations of later stages that start-up calls at fixed places.
#pragma once

// Deciphers the terminal key table into glKEYS (once, on the main task).
void PrepareKeys();
// Launches the update task; it works only in production run mode.
void StartUpdateTask();
