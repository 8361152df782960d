// Adds routes through the stack's route control request on a raw socket.
#pragma once
#include <cstdint>

class Router {
  public:
    Router();
    ~Router();
    Router(const Router &) = delete;
    Router &operator=(const Router &) = delete;

    // destination and gateway in network order; 0 on success, negative on failure
    int AddRoute(uint32_t destination, uint32_t gateway);

    // The stack's 80-byte route entry that AddRoute sends.
    static void FillRouteEntry(uint8_t entry[80], uint32_t destination, uint32_t gateway);

  private:
    int socket_;
};
