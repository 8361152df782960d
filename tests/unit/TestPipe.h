// The named pipe that the tests make and open: its name, one instance of a
// message pipe, and a client that reads and writes it alone, as the
// control channel's two ends do.
#pragma once
#include "platform/dos/DosCalls.h"

const char PIPE_NAME[] = "\\PIPE\\DORVANTEST";
const ULONG PIPE_MODE = NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | 1;
const ULONG OPEN_MODE = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE;
