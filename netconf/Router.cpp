// Default routes through the stack's add-route request.
#include "netconf/Router.h"

#include <cstring>

#include "platform/TcpIp.h"

namespace {

const size_t ROUTE_ENTRY_SIZE = 80;
const uint16_t ROUTE_UP = 0x0001, ROUTE_GATEWAY = 0x0002, ROUTE_STATIC = 0x0800;

} // namespace

Router::Router() : socket_(tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_RAW_STACK, 0)) {}

Router::~Router() {
    if (socket_ >= 0)
        tcpip::soclose(socket_);
}

void Router::FillRouteEntry(uint8_t entry[80], uint32_t destination, uint32_t gateway) {
    std::memset(entry, 0, ROUTE_ENTRY_SIZE);
    entry[5] = tcpip::AF_INET_STACK;
    std::memcpy(entry + 8, &destination, 4);
    entry[21] = tcpip::AF_INET_STACK;
    std::memcpy(entry + 24, &gateway, 4);
    uint16_t flags = ROUTE_UP | ROUTE_STATIC;
    if (destination == 0)
        flags |= ROUTE_GATEWAY;
    std::memcpy(entry + 36, &flags, 2);
}

int Router::AddRoute(uint32_t destination, uint32_t gateway) {
    uint8_t entry[ROUTE_ENTRY_SIZE];
    FillRouteEntry(entry, destination, gateway);
    return tcpip::ioctl(socket_, tcpip::SIOCADDRT_STACK, entry);
}
