// A TCP/IP stack without a network, for running the DHCP sockets and
// exchanges of dhcp/ in one process on given datagrams: the stack's calls,
// the activity log and the loopback interface's configuration, as far as
// dhcp/ uses them. Linked instead of platform/, log/ and netconf/.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fakestack {

struct Datagram {
    std::vector<uint8_t> bytes; // as sent: may be shorter or longer than 1472
    uint32_t sender;            // network order
    uint32_t arrival;           // address of the interface it arrived on
};

// What the stack holds and what it was given. Reset() before each run.
struct State {
    uint32_t interfaceAddress = 0;          // of every lanN
    std::vector<Datagram> waiting;          // read in order by recvfrom
    size_t stale = 0;                       // of them, there before anything is sent; the rest come after
    size_t read = 0;                        // how many have been read
    bool echoXid = false;                   // a datagram of 8 bytes or more gets the xid last sent
    std::vector<std::vector<uint8_t>> sent; // every message sent
    std::vector<std::string> log;           // every LogPrintf call's text
};
State& Stack();
void Reset();

// The hardware address that the stack gives lanN: 02:00:5e:00:00:0N.
void HardwareAddress(int ifNumber, uint8_t out[6]);

} // namespace fakestack
