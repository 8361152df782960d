// Adds routes through the stack's route control request on a raw socket,
// each through the one interface that the Router is made for.
#pragma once
#include <cstdint>

class Router {
  public:
    explicit Router(int ifNumber);
    ~Router();
    Router(const Router &) = delete;
    Router &operator=(const Router &) = delete;

    // destination and gateway in network order; 0 on success, negative on
    // failure. The route goes through the Router's interface alone, so a
    // gateway that the interface cannot reach directly (off its subnet, a
    // loopback, multicast or broadcast address) gets none, and the route
    // goes with the interface's address.
    int AddRoute(uint32_t destination, uint32_t gateway);

    // The stack's 80-byte route entry that AddRoute sends.
    static void FillRouteEntry(uint8_t entry[80], uint32_t destination, uint32_t gateway);

  private:
    int ifNumber_;
    int socket_;
};
