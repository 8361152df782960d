// Addresses in the tests, written as dotted quads: the value in network
// order, as the stack's records and the DHCP messages hold it.
#pragma once
#include <arpa/inet.h>

#include <cstdint>

inline uint32_t Ip(const char* text) { return ::inet_addr(text); }
