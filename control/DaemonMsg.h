// The one record that crosses the control pipe: a request, its reply and
// the acknowledgement are all 16 bytes in the host's byte order.
#pragma once
#include <cstdint>

enum : uint32_t {
    CMD_NOP = 1,
    CMD_REQUEST = 2,
    CMD_RELEASE = 3,
    CMD_QUIT = 999,
};

enum : uint32_t {
    ST_OK = 0,
    ST_BAD_COMMAND = 1,
    ST_PIPE_ERROR = 2,
    ST_BAD_INTERFACE = 3,
    ST_ALREADY_BOUND = 4,
    ST_NOT_CONTROLLED = 5,
    ST_CONFIGURING = 6,
    ST_NO_THREAD = 7, // request: the interface's lease thread could not be started
};

struct DaemonMsg {
    uint32_t code;       // command in a request, status in a reply
    int32_t value;       // interface number N of lanN (or the pipe open's code)
    uint32_t ipOnly;     // 1: address and mask only
    int32_t waitSeconds; // 0, or 1..60 seconds the front end will wait
};
static_assert(sizeof(DaemonMsg) == 16, "DaemonMsg is 16 bytes on the wire");
