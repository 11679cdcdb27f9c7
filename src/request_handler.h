// The request handler of an ECR connection: one request read, one reply written.
#pragma once
#include "connection.h"
#include "error.h"

// Reads one request (a single read of at most 1024 bytes), checks and decodes it, runs the
// "VEM" fuel operations and writes their reply frame. Never closes the connection.
Err ProcessConnection(Conn& conn);
