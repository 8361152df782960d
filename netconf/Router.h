// Adds routes through the stack's route control request on a raw socket.
#pragma once
#include <cstdint>

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // destination and gateway in network order; 0 on success, negative on failure
    int AddRoute(uint32_t destination, uint32_t gateway);

private:
    int socket_;
};
