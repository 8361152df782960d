// The lease file "lanN.lease" beside the resolver file (in the directory
// named by ETC): what the daemon holds for one interface, as KEY=value
// lines that a shell can source.
#pragma once
#include <cstdint>
#include <string>

class DHCPOptionParser;

// The lease and its times (lease clock seconds), as the daemon keeps it.
struct LeaseRecord {
    uint32_t address;    // network order
    uint32_t subnetMask; // network order
    uint32_t obtained, renewal, rebinding, expiry;
    uint32_t ipOnly; // 1: requested with /iponly (no routes, no resolver file)
};

// The file's text: ADDRESS, MASK, ROUTERS, DNS, DOMAIN, SERVER, the times
// OBTAINED, T1, T2, EXPIRY in seconds since the epoch of the wall clock
// (`wallNow` at `leaseClockNow`), and IPONLY (yes or no: whether the
// routers and name servers were left unused). Lists are separated by spaces and
// quoted; the domain name, which the server chooses, is quoted with every
// byte but printable ASCII and the quote written as '?'.
std::string LeaseFileText(const LeaseRecord &lease, const DHCPOptionParser &options, uint32_t leaseClockNow,
                          long long wallNow);

// The wall clock's time (seconds since the epoch) of a lease clock time.
long long WallClockOf(uint32_t leaseClockTime);

// Writes lanN.lease whole (readable by all), or removes it. Failures are
// not reported: the file only shows what the log says as well.
void WriteLeaseFile(int ifNumber, const LeaseRecord &lease, const DHCPOptionParser &options);
void RemoveLeaseFile(int ifNumber);
