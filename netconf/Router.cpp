// Default routes through the stack's add-route request, each through the
// interface of its lease.
#include "netconf/Router.h"

#include <cstdio>
#include <cstring>

#include "netconf/IFConfig.h"

#include "platform/tcpip/StackRecords.h"
#include "platform/tcpip/TcpIp.h"

// The socket is opened by the first route: a Router that adds none (an
// /iponly lease's) holds none.
Router::Router(int ifNumber) : ifNumber_(ifNumber), socket_(-1) {}

Router::~Router() {
    if (socket_ >= 0)
        tcpip::soclose(socket_);
}

void Router::FillRouteEntry(uint8_t entry[80], uint32_t destination, uint32_t gateway) {
    tcpip::RouteEntry route;
    std::memset(&route, 0, sizeof route);
    route.destination.family = tcpip::AF_INET_STACK;
    route.destination.address = destination;
    route.gateway.family = tcpip::AF_INET_STACK;
    route.gateway.address = gateway;
    route.flags = tcpip::ROUTE_UP | tcpip::ROUTE_STATIC;
    if (destination == 0)
        route.flags |= tcpip::ROUTE_GATEWAY;
    std::memcpy(entry, &route, sizeof route);
}

int Router::AddRoute(uint32_t destination, uint32_t gateway) {
    tcpip::InterfaceRouteRecord record;
    std::memset(&record, 0, sizeof record);
    std::snprintf(record.name, sizeof record.name, "%s", InterfaceNames[ifNumber_]);
    uint8_t entry[sizeof(tcpip::RouteEntry)];
    FillRouteEntry(entry, destination, gateway);
    std::memcpy(&record.route, entry, sizeof entry);
    if (socket_ < 0)
        socket_ = tcpip::socket(tcpip::AF_INET_STACK, tcpip::SOCK_RAW_STACK, 0);
    return tcpip::ioctl(socket_, tcpip::SIOCADDRTIF_STACK, &record);
}
