// Start-up: the program's entry sequence; returns the process exit status.
#pragma once

int RunMain(int argc, char** argv);
